"""Settings edited in the running program's settings window and saved with
"Speichern": what reaches settings.ini, the receiver and the desktop, and
that it holds after the program's next start. The receiver is the fake
receiver, which records its command line, environment and commands. The
window is driven as a user does: by keyboard along its focus chain, and a
click on "Speichern"."""
import base64
import os
import subprocess
import time

import pytest

START_LINE = "AirPlay-Empfänger startet: "
# The settings window's focus chain while PIN protection is off.
CHAIN = ["language", "name", "autostart", "topmost", "quality", "ipad_fill", "software_decoder", "pin_enabled",
         "firewall", "wizard", "classic", "diagnostics", "check_updates", "automatic_updates"]
# A restart would have stopped the receiver within the save's own handler;
# this is ample time for the fake to record that.
SETTLE_SECONDS = 1.5


def xdotool(cc, *args):
    subprocess.run(["xdotool", *args], env=cc.env, check=True, capture_output=True)


def settings_window(cc, process, title):
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(process.pid), "--name",
                            f"^{title}$"], env=cc.env, capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def open_settings(cc, process, title="Einstellungen"):
    """Ctrl+"," in the main window; the settings window, focused."""
    xdotool(cc, "windowfocus", "--sync", str(cc.main_window(process)))
    xdotool(cc, "key", "ctrl+comma")
    window = cc.wait_for(lambda: settings_window(cc, process, title), "the settings window")
    xdotool(cc, "windowfocus", "--sync", str(window))
    return window


def focus(cc, control):
    """Tabs from the start of the focus chain to the control."""
    xdotool(cc, "key", "--delay", "50", *["Tab"] * (CHAIN.index(control) + 1))


def save(cc, process, window):
    """A click on "Speichern", 24 px in from the window's lower right corner."""
    g = cc.geometry(window)
    xdotool(cc, "mousemove", str(g["x"] + g["width"] - 24 - 20), str(g["y"] + g["height"] - 24 - 18), "click", "1")
    cc.wait_for(lambda: window not in cc.windows(process), "the settings window to close")


def switch(control):
    def edit(cc):
        focus(cc, control)
        xdotool(cc, "key", "space")
    return edit


def choose(control, key):
    def edit(cc):
        focus(cc, control)
        xdotool(cc, "key", key)
    return edit


def type_into(control, text):
    def edit(cc):
        focus(cc, control)
        xdotool(cc, "key", "ctrl+a")
        xdotool(cc, "type", "--delay", "50", text)
    return edit


def pin_protection(pin):
    """Switches PIN protection on and types the PIN into the row that appears under it."""
    def edit(cc):
        switch("pin_enabled")(cc)
        if pin:
            xdotool(cc, "key", "Tab")
            xdotool(cc, "type", "--delay", "50", pin)
    return edit


def value(cc, section, key):
    parser = cc.settings()
    return parser.get(section, key) if parser.has_option(section, key) else None


def sealed_pin(cc):
    """The stored PIN is sealed: decodable, yet not the PIN in clear."""
    stored = value(cc, "receiver", "pinProtected")
    assert stored and "0042" not in stored
    assert b"0042" not in base64.b64decode(stored)
    assert value(cc, "receiver", "pin") is None
    return True


def fixed_pin_run(start):
    # "-pin" alone: the PIN goes only through the environment.
    return start["argv"][-1] == "-pin" and start["env"].get("VANTOREL_PIN") == "0042"


def random_pin_run(start):
    return start["argv"][-1] == "-pin" and "VANTOREL_PIN" not in start["env"]


def arguments(*expected):
    return lambda start: all(a in start["argv"] for a in expected)


# id -> (edit, settings.ini check, check of the receiver run that the save starts)
RESTARTING = {
    "name": (type_into("name", "Büro-PC"), lambda cc: value(cc, "receiver", "name") == "Büro-PC",
             lambda start: start["argv"][start["argv"].index("-n") + 1] == "Büro-PC"),
    "quality": (choose("quality", "Up"), lambda cc: value(cc, "receiver", "quality") == "0",
                arguments("1280x720@30", "30")),
    "software-decoding": (switch("software_decoder"), lambda cc: value(cc, "receiver", "softwareDecoder") == "true",
                          arguments("-avdec")),
    "classic": (switch("classic"), lambda cc: value(cc, "receiver", "classic") == "true",
                lambda start: start["name"] == "taviro-classic"),
    "fixed-pin": (pin_protection("0042"), lambda cc: value(cc, "receiver", "pinEnabled") == "true" and sealed_pin(cc),
                  fixed_pin_run),
    "random-pin": (pin_protection(""),
                   lambda cc: value(cc, "receiver", "pinEnabled") == "true"
                   and value(cc, "receiver", "pinProtected") is None,
                   random_pin_run),
}


def start_center(cc):
    process = cc.start()
    cc.wait_for_start()
    cc.wait_for_log("Ton an")
    return process


def restart_center(cc, process):
    """Closes the program and starts it again; the new program and the start record of its receiver."""
    assert cc.close(process) == 0
    count = len(cc.starts())
    process = cc.start()
    return process, cc.wait_for_start(count + 1)


@pytest.mark.parametrize("case", RESTARTING)
def test_a_saved_receiver_setting_starts_a_new_run_with_it(center, case):
    edit, stored, run = RESTARTING[case]
    center.install_receiver("taviro-classic")
    process = start_center(center)
    first = center.starts()[0]
    window = open_settings(center, process)
    edit(center)
    save(center, process, window)

    assert stored(center), open(center.settings_path, encoding="utf-8").read()
    second = center.wait_for_start(2)
    assert center.commands(first["pid"])[-1] == "STOP"
    assert run(second), second
    assert not run(first)
    # The PIN stays out of every command line and the log.
    assert not any("0042" in " ".join(start["argv"]) for start in center.starts())
    assert "0042" not in center.log()

    process, third = restart_center(center, process)
    assert third["name"] == second["name"] and third["argv"] == second["argv"]
    assert third["env"].get("VANTOREL_PIN") == second["env"].get("VANTOREL_PIN")
    assert center.close(process) == 0


def topmost_shown(cc, process, window_states):
    return cc.wait_for(lambda: window_states.asked_to_add(cc.main_window(process), "_NET_WM_STATE_ABOVE"),
                       "the main window kept above")


def ipad_fill_sent(cc, process, window_states):
    return cc.wait_for(lambda: "IPAD_FILL 1" in cc.commands(cc.starts()[0]["pid"]), '"IPAD_FILL 1"')


def ipad_fill_at_start(cc, process, window_states):
    return cc.starts()[-1]["env"]["VANTOREL_IPAD_FILL"] == "1"


def english_at_start(cc, process, window_states):
    """The settings window opens with its English title."""
    return open_settings(cc, process, "Settings") is not None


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
    time.sleep(SETTLE_SECONDS)
    assert len(center.starts()) == 1
    assert "STOP" not in center.commands(receiver) and not center.gone(receiver)

    process, _ = restart_center(center, process)
    center.main_window(process)
    assert after_start(center, process, window_states)
    assert center.close(process) == 0
