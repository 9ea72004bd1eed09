"""The desktop's accessibility bus for the window tests: a private D-Bus
session with the AT-SPI bus launcher on the test's own display, and a
screen reader on it (atspi_reader.py in its own process) that reads the
program's buttons, collects what it was told and presses buttons; and the
real screen reader Orca (orca_speech.py), with what it says written down."""
import json
import os
import signal
import subprocess
import time

import pytest

from settings_window import open_settings, settings_window, start_center

READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_reader.py")
ORCA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "orca_speech.py")
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
DIAGNOSTICS = "Diagnose & Hilfe · Vantorel"
WAIT = 60 if os.environ.get("VANTOREL_SANITIZE") == "1" else 20


@pytest.fixture
def session_bus(display, tmp_path):
    """A private session bus with the accessibility bus launcher on it; both,
    and whatever they start (the accessibility bus and its registry), end
    with the test. They get a runtime folder of their own: without one the
    launcher puts its bus socket into the user's ~/.cache/at-spi and removes
    it on exit, under another accessibility client's feet."""
    if not os.path.exists(BUS_LAUNCHER):
        pytest.skip("the accessibility bus launcher (package at-spi2-core) is missing")
    runtime = tmp_path / "bus-runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=str(runtime))
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    address = daemon.stdout.readline().strip()
    assert address, "the session bus did not start"
    launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], env=dict(env, DBUS_SESSION_BUS_ADDRESS=address),
                                start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield address
    for started in (launcher, daemon):
        os.killpg(started.pid, signal.SIGTERM)
        started.wait(10)


@pytest.fixture
def orca(center, session_bus, tmp_path):
    """Orca, the screen reader, on the test's display and accessibility bus
    (orca_speech.py), once it has said that it runs; it ends with the test."""
    try:
        import orca as _  # noqa: F401
    except ImportError:
        pytest.skip("the screen reader Orca (package orca) is missing")
    folder = tmp_path / "orca"
    folder.mkdir()
    # Its own home, and settings in memory: nothing of the user's is read or changed.
    env = dict(center.env, DBUS_SESSION_BUS_ADDRESS=session_bus, HOME=str(folder), GSETTINGS_BACKEND="memory")
    reader = ScreenReader(env, folder)
    yield reader
    reader.close()


class ScreenReader:
    """What Orca says, as orca_speech.py writes it down."""

    def __init__(self, env, folder):
        self.spoken = folder / "spoken.jsonl"
        self.spoken.touch()
        self.seen = 0
        self.process = subprocess.Popen(["/usr/bin/python3", ORCA, str(self.spoken), str(folder / "preferences")],
                                        env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda said: said, "Orca to say that it runs")

    def said(self):
        """What it said since last asked, as [kind, text] ("say", "character" or "key")."""
        lines = self.spoken.read_text(encoding="utf-8").splitlines()
        new, self.seen = lines[self.seen:], len(lines)
        return [json.loads(line) for line in new]

    def wait_for(self, condition, what):
        """What it said until the condition on all of that held."""
        said, deadline = [], time.monotonic() + WAIT
        while time.monotonic() < deadline:
            said += self.said()
            if condition(said):
                return said
            assert self.process.poll() is None, "Orca ended"
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}; Orca said: {said}")

    def close(self):
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def listen(center, session_bus):
    """Puts the program that the center starts next on the accessibility bus."""
    center.env.update(DBUS_SESSION_BUS_ADDRESS=session_bus, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")


def settings_on_the_bus(center, session_bus, name="Vantorel"):
    """The program on the accessibility bus, its device name set, with its
    settings window open: the program, the window and a screen reader."""
    listen(center, session_bus)
    center.write_settings(f"[receiver]\nname={name}\n")
    process = start_center(center)
    return process, open_settings(center, process), Reader(center.env)


class Reader:
    """The screen reader's view, from atspi_reader.py."""

    def __init__(self, env):
        self.process = subprocess.Popen(["/usr/bin/python3", READER, "vantorel"], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        assert json.loads(self.process.stdout.readline()) == {"ready": True}
        self.announced = []
        self.strays = []

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def read(self):
        answer = self.ask("read")
        self.announced += answer.get("announced", [])
        self.strays += answer.get("strays", [])
        return answer

    def press(self, name):
        """The default action of the button with that name, where it offers
        one; whether it did."""
        return self.ask("press " + name).get("pressed", False)

    def text(self, name):
        """The text of the text field with that name."""
        return self.ask("text " + name)["text"]

    def call(self, name, method, *args):
        """The Text or EditableText call (e.g. "EditableText.set_text_contents")
        on the text field with that name, straight over the bus; what it
        answered, and the field's text after it."""
        answer = self.ask(f"call {name} {method} {json.dumps(args)}")
        assert "error" not in answer, answer
        return answer["answer"], answer["text"]

    def raw(self, kind, name, interface, member, signature, args, timeout=10000):
        """Any call, with arguments of any types, on the element of that kind
        and name, straight over the bus (see atspi_reader.py); what it
        answered as {"answer": [...]}, or {"refused": error name}."""
        answer = self.ask("raw " + json.dumps([kind, name, [interface, member, signature, list(args), timeout]]))
        assert "error" not in answer, answer
        return answer

    def carets(self, name):
        """The offsets of the caret moves that the text fields with that name
        announced since last asked."""
        return self.ask("carets " + name)["carets"]

    def selections(self, name):
        """How many selection changes the text fields with that name
        announced since last asked."""
        return len(self.ask("selections " + name)["selections"])

    def changes(self, name):
        """The text changes, as [insert or delete, offset, length], that the
        text fields with that name announced since last asked."""
        return self.ask("changes " + name)["changes"]

    def buttons_of(self, button_name):
        """The buttons of the windows that hold a button with that name, when they are there."""
        found = self.read().get("buttons", [])
        windows = {b["window"] for b in found if b["name"] == button_name}
        return [b for b in found if b["window"] in windows]

    def main_buttons(self):
        """The buttons of the window with the gear button."""
        return self.buttons_of("Einstellungen")

    def wait_for(self, condition, what, read=None):
        read = read or self.main_buttons
        deadline = time.monotonic() + WAIT
        seen = None
        while time.monotonic() < deadline:
            seen = read()
            if seen and condition(seen):
                return seen
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting until {what}; the buttons: {seen}")

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def available(button):
    return button["enabled"] and button["sensitive"] and button["actions"] > 0


def unavailable(button):
    return not button["enabled"] and not button["sensitive"] and button["actions"] == 0


def hold_settings_window(center, process, reader):
    """Opens the diagnostics window from the settings window ("Öffnen", pressed
    through the reader), which holds the settings window; the diagnostics
    window, once the settings window's buttons are announced unavailable."""
    assert reader.press("Öffnen")
    diagnostics = center.wait_for(lambda: settings_window(center, process, DIAGNOSTICS), "the diagnostics window")
    reader.wait_for(lambda buttons: all(unavailable(b) for b in buttons), "the settings window is held",
                    read=lambda: reader.buttons_of("Speichern"))
    return diagnostics
