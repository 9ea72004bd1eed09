"""Start-up and shut-down of the control center as a real process under Xvfb."""
import os
import subprocess

import pytest

from support.x11 import XServer

STARTED = "Vantorel 0.4.2 startet"


def started_lines(cc):
    return [line for line in cc.log().splitlines() if line.endswith(STARTED)]


def test_preview_writes_its_first_line_and_shows_ready(center):
    process = center.start("--ui-preview")
    window = center.main_window(process)
    # The first line of the run; only the note that this copy has no updates follows.
    *_, first, last = center.log().splitlines()
    assert first.endswith("  " + STARTED)
    assert "  INFO [Vantorel::updater] Updates deaktiviert (nicht installiert): " in last
    # "Bereit" in #C1A55B appears once the window is ready.
    center.wait_for(lambda: center.colour_pixels(0xC1A55B) > 20, "the status \"Bereit\"")
    assert center.geometry(window)["width"] == 1008
    assert center.close(process) == 0
    with open(center.settings_path, encoding="utf-8") as f:
        assert "[window]" not in f.read(), "the preview saves no geometry"


LIMIT = 5 * 1024 * 1024


@pytest.mark.parametrize("size, moved_at_start", [(LIMIT + 1, True), (LIMIT - 100, False)])
def test_log_over_five_mib_moves_aside(center, size, moved_at_start):
    os.makedirs(os.path.dirname(center.log_path))
    line = "2025-01-01T00:00:00.000  " + "x" * 73 + "\n"
    old = (line * (size // len(line) + 1))[:size - 1] + "\n"
    with open(center.log_path, "w", encoding="utf-8") as f:
        f.write(old)
    process = center.start()
    center.main_window(process)
    previous_path = center.log_path.replace(".log", ".log.previous")
    with open(previous_path, encoding="utf-8") as f:
        previous = f.read()
    assert previous.startswith(old)
    if moved_at_start:
        assert previous == old
        # The start line opens the new log; the receiver's start follows it.
        assert center.log().splitlines()[0].endswith(STARTED)
    else:
        # Kept at start-up; moved by the entry that took it past the limit,
        # while the program runs.
        run_lines = previous[len(old):].splitlines(keepends=True)
        assert run_lines[0].endswith(STARTED + "\n")
        assert len(previous.encode()) > LIMIT >= len(previous.encode()) - len(run_lines[-1].encode())
    assert center.close(process) == 0
    log = center.log()
    assert "x" * 73 not in log and log.endswith(" beendet\n")


def test_unwritable_log_folder_ends_after_its_box(center):
    with open(os.path.join(center.data, "logs"), "w") as f:
        f.write("a file where the log folder belongs")
    process = center.start()
    assert center.answer_box(process) == 1


def test_a_fifo_at_the_logs_path_is_an_unwritable_log_said_once(center):
    os.makedirs(os.path.dirname(center.log_path))
    os.mkfifo(center.log_path)
    process = center.start()
    center.main_window(process)
    assert center.close(process) == 0
    failure = f"FEHLER: Die Logdatei kann nicht geschrieben werden: {center.log_path} (Not a regular file)"
    assert process.stderr.read().splitlines().count(failure) == 1


def test_second_instance_shows_its_box_and_ends(center):
    first = center.start()
    center.main_window(first)
    second = center.start()
    assert center.answer_box(second) == 0
    assert len(started_lines(center)) == 1
    assert first.poll() is None
    assert center.close(first) == 0


def test_normal_test_and_preview_instances_run_side_by_side(center):
    processes = [center.start(), center.start("--test-pattern"), center.start("--ui-preview")]
    for process in processes:
        center.main_window(process)
    # Both switches take the preview's guard, which is taken.
    both = center.start("--test-pattern", "--ui-preview")
    assert center.answer_box(both) == 0
    assert len(started_lines(center)) == 3
    for process in processes:
        assert center.close(process) == 0


def test_geometry_is_restored_and_saved(center):
    center.write_settings("[window]\nx=100\ny=80\nwidth=900\nheight=600\nmaximized=false\n")
    process = center.start()
    window = center.main_window(process)
    assert center.geometry(window) == {"x": 100, "y": 80, "width": 900, "height": 600}
    center.wait_for(lambda: center.xprop(window, "_GTK_THEME_VARIANT") == '_GTK_THEME_VARIANT(UTF8_STRING) = "dark"',
                    "the dark title bar")
    center.move(window, 150, 120)
    center.wait_for(lambda: center.geometry(window)["x"] == 150, "the move")
    # The close request reaches the program behind the move's notice.
    assert center.close(process) == 0
    with open(center.settings_path, encoding="utf-8") as f:
        saved = f.read()
    assert "[window]\nheight=600\nmaximized=false\nwidth=900\nx=150\ny=120\n" in saved


def test_geometry_off_every_screen_is_not_applied(center):
    center.write_settings("[window]\nx=6000\ny=5000\nwidth=900\nheight=600\n")
    process = center.start()
    window = center.main_window(process)
    geometry = center.geometry(window)
    assert (geometry["width"], geometry["height"]) == (1008, 672)
    assert center.close(process) == 0


def dead_display():
    """A display number no X server has taken."""
    return next(f":{n}" for n in range(4000, 4100)
                if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"))


@pytest.fixture
def display_cases(tmp_path):
    """The environment of each case without a usable display, and the cause named."""
    servers = []

    def environment(center, case):
        env = dict(center.env)
        env.pop("DISPLAY")
        cause = "could not connect to display: DISPLAY is not set"
        if case == "dead DISPLAY":
            env["DISPLAY"] = dead_display()
            cause = f'could not connect to display "{env["DISPLAY"]}": no X server answers there'
        elif case == "Wayland only":
            env["WAYLAND_DISPLAY"] = "wayland-0"
        elif case == "no cookie":
            cookie = tmp_path / "cookie"
            subprocess.run(["xauth", "-f", cookie, "add", ":0", ".", os.urandom(16).hex()], check=True)
            servers.append(XServer(auth=cookie))
            env.update(DISPLAY=servers[-1].display, XAUTHORITY=str(tmp_path / "no-cookie"))
            cause = (f'could not connect to display "{env["DISPLAY"]}": the X server refused the connection: '
                     "Authorization required, but no authorization protocol specified")
        return env, cause
    yield environment
    for server in servers:
        server.stop()


@pytest.mark.parametrize("case", ["no DISPLAY", "dead DISPLAY", "Wayland only", "no cookie"])
def test_without_a_display_the_ui_cannot_start_and_says_why(center, display_cases, case):
    env, cause = display_cases(center, case)
    # The log of earlier runs takes this one's lines.
    os.makedirs(os.path.dirname(center.log_path))
    with open(center.log_path, "w", encoding="utf-8") as f:
        f.write("2025-01-01T00:00:00.000  Vantorel 0.4.2 beendet\n")
    process = center.start(env=env)
    _, errors = process.communicate(timeout=20)
    assert process.returncode == 1
    # Where no box can be shown, its text reaches the user who started it.
    assert f"Vantorel: {cause}" in errors.splitlines(), errors
    lines = center.log().splitlines()
    assert lines[-2].endswith(STARTED)
    assert lines[-1].endswith("  FEHLER: Oberfläche konnte nicht starten: " + cause)


def test_a_start_without_a_display_leaves_nothing_behind(center, display_cases):
    env, _ = display_cases(center, "dead DISPLAY")
    folders = (center.data, center.env["XDG_RUNTIME_DIR"])
    before = [sorted(os.listdir(folder)) for folder in folders]
    process = center.start(env=env)
    assert process.wait(20) == 1
    assert [sorted(os.listdir(folder)) for folder in folders] == before


def test_firewall_helper_mode_sets_nothing_up(center):
    env = dict(center.env)
    # Never the host's firewall: without a system bus no firewall manager
    # blocks anything, and the helper ends with success at once.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={center.data}/no-system-bus"
    process = center.start("--ui-preview", "--configure-firewall", env=env)
    assert process.wait(20) == 0
    assert os.listdir(center.data) == ["settings.ini"], "nothing beside the test's own settings"
    assert not center.windows(process)
