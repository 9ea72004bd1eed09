"""Reads a program's windows through the desktop's accessibility bus, as a
screen reader does: it listens for state changes and answers each line
"read" on its standard input with one JSON line, the buttons of the
program's windows (window number and title, name, whether enabled and sensitive, how
many actions), the enabled-state changes announced since the last read, and
the "strays" among them: those of objects that are not in the tree (their
parent does not list them), which a screen reader cannot reach.
A line "press NAME" asks the first button of that name for its first action,
whether it offers one or not, and answers whether the program took it. A
line "text NAME" answers the text of the first text field of that name, and
"call NAME CALL ARGS" (ARGS a JSON list) makes the Text or EditableText call
CALL (e.g. EditableText.set_text_contents, Text.get_text) on it straight
over the bus, as a crafted client may even where the field does not
announce that interface, and answers what the call answered and the text
after it. A line "raw [KIND, NAME, CALL]" (JSON) makes any call on the first
element of that kind ("button", "field", "label", "combo", "scroll bar",
"table"; "choice" for the text in which the combo box of that name shows its
choice, "root" for the program's application object) and name ("*" for
any), straight over the accessibility bus with arguments of any types: CALL
is [INTERFACE, MEMBER, SIGNATURE, ARGUMENTS, TIMEOUT_MS], and the answer is
what the call answered, or the name of the error it got. A line
"each [KIND, NAME, CALL]" makes it on every such element, in the tree's
order, and answers the list. A line "carets NAME" answers the offsets of the
caret moves that the text fields of that name announced since it was last
asked, "selections NAME" how many selection changes they announced, and
"changes NAME" their text changes as [insert or delete, offset, length]. A combo
box's name stands for the text field in which the box shows its choice: the
box lists no children, so the reader knows that field only from the text
changes it announced, as a screen reader meets it.

Runs as its own process, with the display and session bus of the program
under test in its environment: /usr/bin/python3 atspi_reader.py PROGRAM"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

BUTTONS = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON)
FIELDS = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
PROGRAM = sys.argv[1]
announced = []
strays = []
# The sources of text changes, looked at only when asked for: asking each
# about itself as it comes would hold up the events behind it.
text_sources = {}
# The caret moves, selection changes and text changes announced since last
# asked, by kind: (source, offset or [change, offset, length]).
heard = {"carets": [], "selections": [], "changes": []}


def on_state_changed(event):
    if event.type in ("object:state-changed:enabled", "object:state-changed:sensitive"):
        try:
            change = [event.type.rsplit(":", 1)[1], event.source.name, bool(event.detail1)]
            announced.append(change)
            if event.source.getIndexInParent() < 0:
                strays.append(change)
        except Exception:  # the source went away meanwhile
            pass


def on_text_changed(event):
    text_sources[id(event.source)] = event.source
    heard["changes"].append((event.source, [event.type.rsplit(":", 1)[1], event.detail1, event.detail2]))


def on_caret_moved(event):
    heard["carets"].append((event.source, event.detail1))


def on_selection_changed(event):
    heard["selections"].append((event.source, event.detail1))


def told(kind, name):
    """The offsets (or changes) of the events of the kind announced by the text fields of
    that name since last asked."""
    events = [offset for source, offset in heard[kind] if source.getRole() in FIELDS and source.name == name]
    heard[kind].clear()
    return {kind: events}


def shown_choice(name):
    """The text field in which the combo box of that name shows its choice."""
    for source in list(text_sources.values()):
        try:
            parent = source.parent
            if source.getRole() in FIELDS and parent is not None and parent.getRole() == pyatspi.ROLE_COMBO_BOX \
                    and parent.name == name:
                return source
        except Exception:  # the source went away meanwhile
            pass
    return None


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
    answer = {"buttons": found, "announced": list(announced), "strays": list(strays)}
    announced.clear()
    strays.clear()
    return answer


def find_all(element, name, roles, found):
    if element is None:
        return found
    if element.getRole() in roles and name in (element.name, "*"):
        found.append(element)
    for child in element:
        find_all(child, name, roles, found)
    return found


def all_in_windows(name, roles):
    return [found for window, _ in windows() for found in find_all(window, name, roles, [])]


def find_in_windows(name, roles=BUTTONS):
    found = all_in_windows(name, roles)
    return found[0] if found else None


def press(name):
    if (button := find_in_windows(name)) is None:
        return {"error": f"no button {name!r}"}
    try:
        return {"pressed": bool(button.queryAction().doAction(0))}
    except Exception as error:  # no action interface, or the action was refused
        return {"pressed": False, "error": repr(error)}


def field_of(name):
    field = find_in_windows(name, FIELDS)
    return shown_choice(name) if field is None else field


def field_text(field):
    return Atspi.Text.get_text(field, 0, Atspi.Text.get_character_count(field))


def text(name):
    if (field := field_of(name)) is None:
        return {"error": f"no text field {name!r}"}
    return {"text": field_text(field)}


def call(arguments):
    name, method, args = arguments.split(" ", 2)
    if (field := field_of(name)) is None:
        return {"error": f"no text field {name!r}"}
    interface, method = method.split(".")
    answer = getattr(getattr(Atspi, interface), method)(field, *json.loads(args))
    if isinstance(answer, Atspi.Rect):
        answer = [answer.x, answer.y, answer.width, answer.height]
    return {"answer": answer, "text": field_text(field)}


ROLES = {"button": BUTTONS, "field": FIELDS, "label": (pyatspi.ROLE_LABEL,), "combo": (pyatspi.ROLE_COMBO_BOX,),
         "scroll bar": (pyatspi.ROLE_SCROLL_BAR,),
         "table": (pyatspi.ROLE_LIST, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE)}
bus = None


def argument(value):
    """A call's argument from JSON: {"variant": [SIGNATURE, VALUE]} stands for a variant."""
    return GLib.Variant(*value["variant"]) if isinstance(value, dict) else value


def elements(kind, name):
    """The elements of the kind and name: those of ROLES, or "choice" (the
    text in which the combo box of that name shows its choice), or "root"
    (the program's application object)."""
    if kind == "choice":
        return [field] if (field := shown_choice(name)) is not None else []
    if kind == "root":
        return [app for app in pyatspi.Registry.getDesktop(0) if app is not None and app.name == PROGRAM][:1]
    return all_in_windows(name, ROLES[kind])


def call_on(element, call):
    global bus
    interface, member, signature, args, timeout = call
    if bus is None:
        session = Gio.bus_get_sync(Gio.BusType.SESSION)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000).unpack()[0]
        bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    try:
        reply = bus.call_sync(element.app.bus_name, element.path, interface, member,
                              GLib.Variant(f"({signature})", tuple(argument(value) for value in args)), None,
                              Gio.DBusCallFlags.NONE, timeout)
        return {"answer": reply.unpack()}
    except GLib.Error as error:  # the program's error, or none in time
        return {"refused": Gio.DBusError.get_remote_error(error) or error.message}


def raw(arguments):
    kind, name, call = json.loads(arguments)
    if not (found := elements(kind, name)):
        return {"error": f"no {kind} {name!r}"}
    return call_on(found[0], call)


def each(arguments):
    """The call on every element of the kind and name, in the tree's order."""
    kind, name, call = json.loads(arguments)
    return {"answers": [call_on(element, call) for element in elements(kind, name)]}



def on_command(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        word, _, rest = line.rstrip("\n").partition(" ")
        commands = {"press": press, "text": text, "call": call, "raw": raw, "each": each,
                    "carets": lambda name: told("carets", name), "selections": lambda name: told("selections", name),
                    "changes": lambda name: told("changes", name)}
        answer = commands.get(word, lambda _: read())(rest)
    except Exception as error:  # the tree changes while it is read: the caller asks again
        answer = {"error": repr(error)}
    print(json.dumps(answer), flush=True)
    return True


pyatspi.Registry.registerEventListener(on_state_changed, "object:state-changed")
pyatspi.Registry.registerEventListener(on_text_changed, "object:text-changed")
pyatspi.Registry.registerEventListener(on_caret_moved, "object:text-caret-moved")
pyatspi.Registry.registerEventListener(on_selection_changed, "object:text-selection-changed")
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
print(json.dumps({"ready": True}), flush=True)
loop.run()
