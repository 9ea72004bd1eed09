"""The window manager's close request (the title bar's close button, Alt+F4)
on a window held by a modal window does nothing: the program runs on, the
modal windows stay open and the top one comes to the front. Once the modal
window has closed, the request acts as before."""
import subprocess
import time

from settings_window import focus, open_settings, settings_window, start_center, xdotool

DIAGNOSTICS = "Diagnose & Hilfe · Vantorel"


def above(cc, upper, lower):
    """Whether both windows are there and `upper` is stacked above `lower`."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=cc.env, capture_output=True, text=True).stdout
    top_first = [int(line.split()[0], 16) for line in tree.splitlines() if line.strip().startswith("0x")]
    return upper in top_first and lower in top_first and top_first.index(upper) < top_first.index(lower)


def refused(cc, process, held, holder, still_open):
    """Puts the held window in front of its holder, sends it the close
    request and checks that nothing closed and the holder came to the front."""
    xdotool(cc, "windowraise", str(held))
    cc.wait_for(lambda: above(cc, held, holder), "the held window in front")
    cc.x11.close_window(held)
    cc.wait_for(lambda: above(cc, holder, held), "the holding window in front")
    time.sleep(1)
    assert process.poll() is None
    assert all(settings_window(cc, process, title) for title in still_open)
    assert not any(e.startswith("Vantorel") and e.endswith("beendet") for e in cc.log_entries())


def test_a_held_window_takes_no_close_request_until_released(center):
    process = start_center(center)
    main = center.main_window(process)
    settings = open_settings(center, process)
    refused(center, process, main, settings, ["Einstellungen"])

    focus(center, "diagnostics")
    xdotool(center, "key", "space")
    diagnostics = center.wait_for(lambda: settings_window(center, process, DIAGNOSTICS), "the diagnostics window")
    refused(center, process, settings, diagnostics, ["Einstellungen", DIAGNOSTICS])
    refused(center, process, main, diagnostics, ["Einstellungen", DIAGNOSTICS])

    # Released, each closes as before: the diagnostics window, the settings
    # window, then the main window ends the program.
    for window in (diagnostics, settings):
        center.x11.close_window(window)
        center.wait_for(lambda: window not in center.windows(process), "the window to close")
    assert process.poll() is None
    assert center.close(process) == 0
