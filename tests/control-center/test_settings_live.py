"""Settings that need no new receiver run, edited in the running program's
settings window and saved: each shows at once (a command to the running
receiver, the main window's state, the desktop's autostart entry, the
language) while the receiver keeps running, and again after the program's
next start."""
import os
import time

import pytest

from settings_window import choose, open_settings, restart_center, save, start_center, switch, value


def topmost_shown(cc, process, window_states):
    return cc.wait_for(lambda: window_states.asked_to_add(cc.main_window(process), "_NET_WM_STATE_ABOVE"),
                       "the main window kept above")


def ipad_fill_sent(cc, process, window_states):
    return cc.wait_for(lambda: "IPAD_FILL 1" in cc.commands(cc.starts()[0]["pid"]), '"IPAD_FILL 1"')


def ipad_fill_at_start(cc, process, window_states):
    return cc.starts()[-1]["env"]["VANTOREL_IPAD_FILL"] == "1"


def english_at_start(cc, process, window_states):
    """The settings window opens with its English title; closed again, it
    no longer holds the main window."""
    window = open_settings(cc, process, "Settings")
    cc.x11.close_window(window)
    cc.wait_for(lambda: window not in cc.windows(process), "the settings window to close")
    return True


def autostart_written(cc, process, window_states):
    """The desktop's autostart entry starts this program (its path holds no character to escape)."""
    with open(os.path.join(cc.root, "config", "autostart", "Vantorel.desktop"), encoding="utf-8") as f:
        return f'\nExec="{cc.program}"\n' in f.read()


def automatic_updates_off(cc, process, window_states):
    return value(cc, "updates", "automatic") == "false"


# id -> (edit, what shows at once, what shows after the program's next start)
LIVE = {
    "ipad-fill": (switch("ipad_fill"), ipad_fill_sent, ipad_fill_at_start),
    "topmost": (switch("topmost"), topmost_shown, topmost_shown),
    "language": (choose("language", "Down"), lambda cc, *_: value(cc, "ui", "language") == "en", english_at_start),
    "autostart": (switch("autostart"), autostart_written, autostart_written),
    "automatic-updates": (switch("automatic_updates"), automatic_updates_off, automatic_updates_off),
}


@pytest.mark.parametrize("case", LIVE)
def test_a_saved_window_setting_applies_without_a_new_run(center, window_states, case):
    edit, at_once, after_start = LIVE[case]
    process = start_center(center)
    receiver = center.starts()[0]["pid"]
    window = open_settings(center, process)
    edit(center)
    save(center, process, window)

    assert at_once(center, process, window_states)
    assert len(center.starts()) == 1 and not center.gone(receiver)

    # A restart would have stopped the receiver within the save's own
    # handler, so before the program is asked to end; the STOP of its end
    # comes after that.
    asked_to_end = time.time()
    process, _ = restart_center(center, process)
    assert not [e for e in center.records("stdin")
                if e["pid"] == receiver and e["line"] == "STOP" and e["time"] < asked_to_end]
    center.main_window(process)
    assert after_start(center, process, window_states)
    assert center.close(process) == 0
