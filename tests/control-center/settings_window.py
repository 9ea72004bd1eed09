"""Drives the running program's settings window as a user does: opened
by Ctrl+"," in the main window, edited by keyboard along its focus chain
and saved by a click on "Speichern"; and what the tests read back."""
import subprocess

# The settings window's focus chain while PIN protection is off.
CHAIN = ["language", "name", "autostart", "topmost", "quality", "ipad_fill", "software_decoder", "pin_enabled",
         "firewall", "wizard", "classic", "diagnostics", "check_updates", "automatic_updates"]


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


# Edits: each returns what a user does to the window, as a function of the control center.

def switch(control):
    """Flips the switch by Space."""
    def edit(cc):
        focus(cc, control)
        xdotool(cc, "key", "space")
    return edit


def choose(control, key):
    """Moves the combo box's choice by the key ("Up", "Down")."""
    def edit(cc):
        focus(cc, control)
        xdotool(cc, "key", key)
    return edit


def type_into(control, text):
    """Replaces the text field's text."""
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
    """The key's value in settings.ini, None without it."""
    parser = cc.settings()
    return parser.get(section, key) if parser.has_option(section, key) else None


def start_center(cc):
    """Starts the program and waits until its receiver is ready."""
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
