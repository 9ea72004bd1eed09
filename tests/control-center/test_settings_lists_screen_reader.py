"""The settings window goes, in each way it can, after one of its lists was
opened and closed while a screen reader listens: "Speichern", "Abbrechen",
the window manager's close request, and the end of the desktop session.
The program runs on (or, at the session's end, ends in order), and a
quality picked in the list is saved."""
import signal
import time

import pytest

from accessibility_bus import Reader, listen, session_bus  # noqa: F401 (a fixture)
from settings_window import focus, open_settings, save, start_center, value, xdotool


def pick_first_quality(cc):
    """Opens the quality list by keyboard, moves to its first entry, 720p, and takes it."""
    focus(cc, "quality")
    xdotool(cc, "key", "--delay", "300", "space", "Up", "Return")


def closed(cc, process, window):
    cc.wait_for(lambda: window not in cc.windows(process), "the settings window to close")


def by_save(cc, process, window, reader):
    save(cc, process, window)


def by_cancel(cc, process, window, reader):
    assert reader.press("Abbrechen")
    closed(cc, process, window)


def by_close_request(cc, process, window, reader):
    cc.x11.close_window(window)
    closed(cc, process, window)


def by_session_end(cc, process, window, reader):
    process.send_signal(signal.SIGTERM)


# id -> (how the window goes, whether the pick is saved)
WAYS = {
    "save": (by_save, True),
    "cancel": (by_cancel, False),
    "close-request": (by_close_request, False),
    "sigterm": (by_session_end, False),
}


@pytest.mark.parametrize("way", WAYS)
def test_the_settings_window_goes_whole_after_a_list_was_opened(center, session_bus, way):
    close, saves = WAYS[way]
    listen(center, session_bus)
    process = start_center(center)
    center.main_window(process)
    reader = Reader(center.env)
    try:
        window = open_settings(center, process)
        pick_first_quality(center)
        close(center, process, window, reader)
    finally:
        reader.close()

    if way == "sigterm":
        assert process.wait(20) == 0
        last = center.log_entries()[-1]
        assert last.startswith("Vantorel ") and last.endswith(" beendet"), last
    else:
        # A window released inside its own handler goes at the next turn of the event loop.
        time.sleep(1)
        assert process.poll() is None, f"the program ended with {process.returncode}"
        assert center.close(process) == 0
    assert (value(center, "receiver", "quality") == "0") == saves
