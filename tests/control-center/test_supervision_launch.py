"""How the control center starts and ends the receiver: the program chosen,
its command line, environment, working folder and options file, a missing
receiver, and the stop when the main window closes. The receiver is the
fake receiver, which records what it was given."""
import os
import subprocess

import pytest

START_LINE = "AirPlay-Empfänger startet: "


def settings(receiver="", video="", audio=""):
    return f"[receiver]\n{receiver}[video]\n{video}[audio]\n{audio}"


def run_once(center):
    """Starts the control center until the receiver has started, closes it;
    the receiver's start record."""
    process = center.start()
    started = center.wait_for_start()
    center.wait_for_log(START_LINE)
    assert center.close(process) == 0
    return started


def base_arguments(data, name, size, fps):
    return ["-rc", os.path.join(data, "receiver.conf"), "-n", name, "-nh", "-p", "48000", "-s", size, "-fps", fps,
            "-vs", "glimagesink force-aspect-ratio=true", "-as", "autoaudiosink",
            "-key", os.path.join(data, "receiver.pem")]


# Settings -> (name, -s, -fps, options after -key, VANTOREL_PIN, VANTOREL_IPAD_FILL)
ARGUMENT_CASES = [
    pytest.param("", ("Vantorel", "1920x1080@60", "60", [], None, "0"), id="defaults"),
    pytest.param(settings("name=Wohnzimmer TV\nquality=0\npinEnabled=true\n", "ipadFill=true\n"),
                 ("Wohnzimmer TV", "1280x720@30", "30", ["-pin"], None, "1"), id="720p-random-pin"),
    pytest.param(settings("quality=2\nsoftwareDecoder=true\npinEnabled=true\npin=4321\n"),
                 ("Vantorel", "3840x2160@60", "60", ["-h265", "-avdec", "-pin"], "4321", "0"), id="4k-fixed-pin"),
    pytest.param(settings("quality=1\npinEnabled=false\npin=4321\n"),
                 ("Vantorel", "1920x1080@60", "60", [], None, "0"), id="pin-off"),
]


@pytest.mark.parametrize("stored, expected", ARGUMENT_CASES)
def test_command_line_and_environment_follow_the_settings(center, stored, expected):
    name, size, fps, options, pin, ipad_fill = expected
    center.write_settings(stored)
    # A user's options file is replaced, and a PIN in the control center's own
    # environment never reaches a receiver that is not given that PIN.
    with open(os.path.join(center.data, "receiver.conf"), "w") as f:
        f.write("-n Somebody Else\n-p 7000\n")
    center.env["VANTOREL_PIN"] = "9999"
    started = run_once(center)

    assert started["name"] == "taviro"
    assert started["argv"] == base_arguments(center.data, name, size, fps) + options
    env = started["env"]
    assert env.get("VANTOREL_PIN") == pin
    assert env["VANTOREL_IPAD_FILL"] == ipad_fill
    assert env["VANTOREL_EMBEDDED"] == "1"
    assert env["PATH"] == center.program_folder + ":/usr/local/bin:/usr/bin:/bin"
    assert env["GST_REGISTRY_1_0"] == os.path.join(center.data, "gstreamer-registry.bin")
    for variable in ("GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SCANNER_1_0"):
        assert variable not in env
    # The rest of the environment is the control center's own.
    assert env["FAKE_RECEIVER_RECORD"] == center.record_path
    assert env["DISPLAY"] == center.display
    assert started["cwd"] == center.data
    with open(os.path.join(center.data, "receiver.conf"), encoding="utf-8") as f:
        assert f.read() == "# Vantorel manages receiver options.\n"
    start_lines = [e for e in center.log_entries() if e.startswith(START_LINE)]
    assert len(start_lines) == 1 and start_lines[0].startswith(f"{START_LINE}{name} (")
    # A fixed PIN stays out of the log.
    assert not any("4321" in entry for entry in center.log_entries())


def test_receiver_draws_into_the_video_host_inside_the_main_window(center):
    center.write_settings("")
    process = center.start()
    main = center.main_window(process)
    host = int(center.wait_for_start()["env"]["VANTOREL_HWND"])
    assert "VantorelVideoHost" in center.xprop(host, "WM_CLASS")
    tree = subprocess.run(["xwininfo", "-id", str(host), "-tree"], env=center.env, capture_output=True,
                          text=True, check=True).stdout
    assert f"Parent window id: {hex(main)}" in tree
    assert center.close(process) == 0


@pytest.mark.parametrize("where", ["program", "parent"])
def test_bundled_gstreamer_plugins_are_used(center, where):
    root = center.program_folder if where == "program" else os.path.dirname(center.program_folder)
    os.makedirs(os.path.join(root, "lib", "gstreamer-1.0"))
    center.write_settings("")
    env = run_once(center)["env"]
    assert env["GST_PLUGIN_SYSTEM_PATH_1_0"] == os.path.join(root, "lib", "gstreamer-1.0")
    assert env["GST_PLUGIN_PATH_1_0"] == ""
    assert env["GST_PLUGIN_SCANNER_1_0"] == os.path.join(root, "libexec", "gstreamer-1.0", "gst-plugin-scanner")
    assert env["GST_REGISTRY_1_0"] == os.path.join(center.data, "gstreamer-registry.bin")


@pytest.mark.parametrize("classic_setting, classic_installed, started", [
    (False, True, "taviro"),
    (True, False, "taviro"),
    (True, True, "taviro-classic"),
])
def test_classic_receiver_runs_when_chosen_and_present(center, classic_setting, classic_installed, started):
    if classic_installed:
        center.install_receiver("taviro-classic")
    center.write_settings(settings(f"classic={'true' if classic_setting else 'false'}\n"))
    assert run_once(center)["name"] == started


def test_missing_receiver_is_reported(center):
    center.remove_receiver("taviro")
    center.write_settings("")
    process = center.start()
    entry = center.wait_for_log("FEHLER: taviro.exe fehlt. Bitte die App vollständig neu installieren.")[0]
    assert entry.split("\n")[1] == os.path.join(center.program_folder, "taviro")
    assert not any(e.startswith(START_LINE) for e in center.log_entries())
    assert center.close(process) == 0


@pytest.mark.parametrize("scenario", [
    "family",    # obeys STOP, leaves a child of its own behind
    "stubborn",  # ignores STOP and the end of its input
])
def test_closing_the_main_window_stops_the_receiver_and_its_children(center, scenario):
    center.write_settings("")
    center.scenario(scenario)
    process = center.start()
    receiver = center.wait_for_start()["pid"]
    child = center.wait_for(lambda: center.records("child"), "the receiver's child")[0]["pid"]
    center.main_window(process)
    assert center.close(process) == 0
    assert center.commands(receiver)[-1] == "STOP"
    assert center.gone(receiver) and center.gone(child)
