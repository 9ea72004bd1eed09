"""The diagnostics window's "Logordner öffnen" in the running program: the
desktop's opener is handed the log folder, and without one the failure is
reported. One program per case: Qt looks for the opener once and keeps what
it found."""
import os
import stat
import subprocess

UNEXPECTED = "FEHLER: Der Empfänger wurde unerwartet beendet. Bitte Diagnose prüfen oder neu starten."
NOT_OPENED = "FEHLER: Der Logordner konnte nicht geöffnet werden."
DIAGNOSTICS_TITLE = "^Diagnose & Hilfe"


def key(center, *keys):
    subprocess.run(["xdotool", "key", "--delay", "100", *keys], env=center.env, check=True)


def run_with_opener(center, tmp_path, opener):
    """Starts the program with a PATH that holds only the stand-in opener, if
    any, and no desktop hints that name another one."""
    tools = tmp_path / "tools"
    tools.mkdir()
    record = tmp_path / "opened.txt"
    if opener:
        script = tools / "xdg-open"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{record}"\n')
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
    # The receiver ends unexpectedly, so the main window shows an error hint
    # with its "Diagnose" button.
    center.write_settings("", wizard_done=True)
    center.scenario("crash")
    env = {name: value for name, value in center.env.items()
           if name not in ("BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                           "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID")}
    env["PATH"] = str(tools)
    process = center.start(env=env)
    center.wait_for_log(UNEXPECTED)
    return process, record


def open_log_folder(center, process):
    """"Diagnose" in the hint, then "Logordner öffnen", by keyboard: the
    hint's buttons follow the main window's key area in the focus chain,
    "Diagnose" first; the diagnostics window's three buttons come first in
    its own."""
    main = center.main_window(process)
    # The hint's red message is on screen, so its buttons are in the chain.
    center.wait_for(lambda: center.colour_pixels(0xC87878) > 20, "the error hint")
    subprocess.run(["xdotool", "windowfocus", "--sync", str(main)], env=center.env, check=True)
    key(center, "Tab", "Return")

    def diagnostics():
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(process.pid), "--name",
                                DIAGNOSTICS_TITLE], env=center.env, capture_output=True, text=True)
        return [int(w) for w in found.stdout.split()]
    window = center.wait_for(diagnostics, "the diagnostics window")[0]
    # Modal over the main window, which it names as its owner.
    center.wait_for(lambda: center.xprop(window, "WM_TRANSIENT_FOR").endswith(f"window id # {hex(main)}"),
                    "the main window as its owner")
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], env=center.env, check=True)
    key(center, "Tab", "Tab", "Tab", "Return")
    return window


def close_diagnostics(center, process, window):
    """Closes the diagnostics window, which holds the main window."""
    center.x11.close_window(window)
    center.wait_for(lambda: window not in center.windows(process), "the diagnostics window to close")


def test_the_desktops_opener_gets_the_log_folder(center, tmp_path):
    process, record = run_with_opener(center, tmp_path, opener=True)
    diagnostics = open_log_folder(center, process)
    center.wait_for(record.exists, "the opener's record")
    folder = os.path.join(center.data, "logs")
    assert record.read_text().splitlines() == ["file://" + folder]
    assert not any(e.startswith(NOT_OPENED) for e in center.log_entries())
    close_diagnostics(center, process, diagnostics)
    assert center.close(process) == 0


def test_without_an_opener_the_failure_is_reported(center, tmp_path):
    process, record = run_with_opener(center, tmp_path, opener=False)
    diagnostics = open_log_folder(center, process)
    entry = center.wait_for_log(NOT_OPENED)[0]
    assert entry == NOT_OPENED + "\n" + os.path.join(center.data, "logs")
    assert not record.exists()
    close_diagnostics(center, process, diagnostics)
    assert center.close(process) == 0
