"""The main window as a screen reader reads it through the desktop's
accessibility bus: while the settings window holds it, its buttons are
announced unavailable and offer no action, and once the settings window has
closed they are available again. A private D-Bus session with its own
accessibility bus, on the test's own display."""
import json
import os
import signal
import subprocess
import time

import pytest

from settings_window import open_settings, settings_window

READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_reader.py")
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
WAIT = 60 if os.environ.get("VANTOREL_SANITIZE") == "1" else 20


@pytest.fixture
def session_bus(display):
    """A private session bus with the accessibility bus launcher on it; both,
    and whatever they start (the accessibility bus and its registry), end
    with the test."""
    if not os.path.exists(BUS_LAUNCHER):
        pytest.skip("the accessibility bus launcher (package at-spi2-core) is missing")
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    address = daemon.stdout.readline().strip()
    assert address, "the session bus did not start"
    env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address)
    launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], env=env, start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield address
    for started in (launcher, daemon):
        os.killpg(started.pid, signal.SIGTERM)
        started.wait(10)


class Reader:
    """The screen reader's view, from atspi_reader.py."""

    def __init__(self, env):
        self.process = subprocess.Popen(["/usr/bin/python3", READER, "vantorel"], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        assert json.loads(self.process.stdout.readline()) == {"ready": True}
        self.announced = []

    def read(self):
        self.process.stdin.write("read\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        self.announced += answer.get("announced", [])
        return answer

    def main_buttons(self):
        """The buttons of the window with the gear button, when it is there."""
        answer = self.read()
        found = answer.get("buttons", [])
        windows = {b["window"] for b in found if b["name"] == "Einstellungen"}
        return [b for b in found if b["window"] in windows]

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT
        seen = None
        while time.monotonic() < deadline:
            seen = self.main_buttons()
            if seen and condition(seen):
                return seen
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting until {what}; the main window's buttons: {seen}")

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


def test_a_screen_reader_finds_the_main_window_held_while_the_settings_window_is_open(center, session_bus):
    center.env.update(DBUS_SESSION_BUS_ADDRESS=session_bus, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    process = center.start()
    center.main_window(process)
    reader = Reader(center.env)
    try:
        before = reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the main window's buttons act")
        names = sorted(b["name"] for b in before)

        open_settings(center, process)
        held = reader.wait_for(lambda buttons: all(unavailable(b) for b in buttons),
                               "the main window's buttons are unavailable")
        assert sorted(b["name"] for b in held) == names
        # Told, not only found on asking: a screen reader keeps the states it was told.
        assert all(["enabled", name, False] in reader.announced for name in names), reader.announced

        reader.announced.clear()
        center.x11.close_window(settings_window(center, process, "Einstellungen"))
        center.wait_for(lambda: settings_window(center, process, "Einstellungen") is None, "the settings window to close")
        reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the main window's buttons act again")
        assert all(["enabled", name, True] in reader.announced for name in names), reader.announced
    finally:
        reader.close()
    assert center.close(process) == 0
