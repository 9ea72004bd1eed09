"""Reads a program's windows through the desktop's accessibility bus, as a
screen reader does: it listens for state changes and answers each line
"read" on its standard input with one JSON line, the buttons of the
program's windows (window number and title, name, whether enabled and sensitive, how
many actions) and the enabled-state changes announced since the last read.
A line "press NAME" asks the first button of that name for its first action,
whether it offers one or not, and answers whether the program took it.

Runs as its own process, with the display and session bus of the program
under test in its environment: /usr/bin/python3 atspi_reader.py PROGRAM"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

BUTTONS = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON)
PROGRAM = sys.argv[1]
announced = []


def on_state_changed(event):
    if event.type in ("object:state-changed:enabled", "object:state-changed:sensitive"):
        try:
            announced.append([event.type.rsplit(":", 1)[1], event.source.name, bool(event.detail1)])
        except Exception:  # the source went away meanwhile
            pass


def actions(element):
    try:
        return element.queryAction().nActions
    except NotImplementedError:
        return 0


def buttons(element, title, found):
    if element is None:
        return
    if element.getRole() in BUTTONS:
        states = element.getState()
        found.append({"window": title, "name": element.name, "enabled": states.contains(pyatspi.STATE_ENABLED),
                      "sensitive": states.contains(pyatspi.STATE_SENSITIVE), "actions": actions(element)})
    for child in element:
        buttons(child, title, found)


def windows():
    """The program's windows, each with a number (windows may share a title) and its title."""
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name == PROGRAM:
            for number, window in enumerate(application):
                if window is not None:
                    yield window, f"{number} {window.name}"


def read():
    found = []
    for window, title in windows():
        buttons(window, title, found)
    answer = {"buttons": found, "announced": list(announced)}
    announced.clear()
    return answer


def find(element, name):
    if element is None:
        return None
    if element.getRole() in BUTTONS and element.name == name:
        return element
    for child in element:
        if (found := find(child, name)) is not None:
            return found
    return None


def press(name):
    for window, _ in windows():
        if (button := find(window, name)) is not None:
            try:
                return {"pressed": bool(button.queryAction().doAction(0))}
            except Exception as error:  # no action interface, or the action was refused
                return {"pressed": False, "error": repr(error)}
    return {"error": f"no button {name!r}"}


def on_command(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        command = line.rstrip("\n")
        answer = press(command[len("press "):]) if command.startswith("press ") else read()
    except Exception as error:  # the tree changes while it is read: the caller asks again
        answer = {"error": repr(error)}
    print(json.dumps(answer), flush=True)
    return True


pyatspi.Registry.registerEventListener(on_state_changed, "object:state-changed")
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
print(json.dumps({"ready": True}), flush=True)
loop.run()
