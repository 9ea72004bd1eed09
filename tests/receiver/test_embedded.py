"""The embedded receiver: status lines, commands on standard input, the video
window inside a host window under Xvfb, and the exit codes.

The receiver runs as a real process: the synthetic picture test
("--vantorel-selftest") needs no network, and embedded_receiver is the
receiver's embedded start-up without the AirPlay server. The host window is
embed_host, a small X11 program that logs the input it receives.
"""
import os
import pathlib
import signal
import subprocess
import time

import pytest

from support.child_output import WatchedChild
from support.x11 import SINK_START_WAIT, SLOW, WAIT, Host, Lines, XServer, require_xvfb

BIN = pathlib.Path(os.environ.get("VANTOREL_BIN_DIR", "build/bin"))
RECEIVER = BIN / "embedded_receiver"

UNKNOWN = "Vantorel received an unknown control command"
OVERSIZED = "Vantorel rejected an oversized command"
CREATE_FAILED = "Vantorel could not create native video child, Windows error"
PPM_HEADER = b"P6\n360 640\n255\n"


def clean_env(tmp_path, display=None, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTOREL_") and k != "DISPLAY"}
    env["VANTOREL_EMBEDDED"] = ""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = str(runtime)
    # GLib is built without frame pointers: only the full unwinder sees
    # the stacks that the suppressions (tests/lsan.supp) name.
    env["ASAN_OPTIONS"] = "fast_unwind_on_malloc=0"
    if display:
        env["DISPLAY"] = display
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Receiver(WatchedChild):
    kind = "receiver"

    def __init__(self, env, selftest=True):
        args = [str(RECEIVER)] + (["--vantorel-selftest"] if selftest else [])
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        self.lines = self.out.received
        self.error_lines = self.err.received
        self.watch()

    def send(self, data):
        self.proc.stdin.write(data if isinstance(data, bytes) else data.encode())
        self.proc.stdin.flush()

    def exit_code(self, timeout=WAIT):
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.join()
        self.err.join()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


def closed_afterwards(make):
    """A fixture's factory that closes everything it made when the test ends."""
    made = []

    def factory(*args, **kwargs):
        made.append(make(*args, **kwargs))
        return made[-1]

    yield factory
    for thing in made:
        thing.close()


@pytest.fixture
def start(tmp_path):
    """Starts receivers: start(selftest=True, display=None, VARIABLE=value...)."""
    yield from closed_afterwards(
        lambda selftest=True, display=None, **extra: Receiver(clean_env(tmp_path, display, **extra), selftest))


@pytest.fixture
def ready(start):
    """A headless synthetic test that shows its first frame."""
    receiver = start(VANTOREL_TEST_HEADLESS=1)
    receiver.out.wait_for("VANTOREL|READY")
    receiver.out.wait_for("VANTOREL|FRAME|360|640")
    return receiver


# ---------------------------------------------------------------- commands


def test_selftest_announces_itself_and_its_frame(ready):
    assert ready.out.seen == ["VANTOREL|READY", "Synthetic test pattern only; this is not an AirPlay test.",
                              "VANTOREL|FRAME|360|640"]


@pytest.mark.parametrize("command, reply", [
    ("MUTE 1\n", "VANTOREL|MUTED|1"),
    ("MUTE 0\n", "VANTOREL|MUTED|0"),
    ("MUTE 1\r\n", "VANTOREL|MUTED|1"),
    ("IPAD_FILL 1\n", "VANTOREL|IPAD_FILL|1"),
    ("IPAD_FILL 0\r\n", "VANTOREL|IPAD_FILL|0"),
])
def test_switch_commands_are_answered(ready, command, reply):
    ready.send(command)
    ready.out.wait_for(reply)


def test_unknown_commands_change_nothing_and_are_named_on_stderr(ready):
    unknown = ["MUTE 1 \n", "mute 1\n", "MUTE 2\n", "STOP\r\r\n", "\n", "\r\n", "IPAD_FILL\n", "SNAPSHOT\n"]
    ready.send("".join(unknown) + "MUTE 0\n")
    ready.out.wait_for("VANTOREL|MUTED|0")
    for _ in unknown:
        ready.err.wait_for(UNKNOWN)
    ready.send("STOP\n")
    assert ready.exit_code() == 0
    assert [line for line in ready.out.rest() if "VANTOREL|" in line][-1] == "VANTOREL|MUTED|0"


def test_commands_split_across_reads_and_together_in_one(ready):
    ready.send("MU")
    time.sleep(0.2)
    ready.send("TE 1\r")
    time.sleep(0.2)
    ready.send("\nIPAD_FILL 1\nMUTE 0\n")
    ready.out.wait_for("VANTOREL|MUTED|1")
    assert ready.out.next_line(WAIT) == "VANTOREL|IPAD_FILL|1"
    assert ready.out.next_line(WAIT) == "VANTOREL|MUTED|0"


def test_snapshot_writes_the_last_frame_as_ppm(ready, tmp_path):
    path = tmp_path / "a b.ppm"
    ready.send(f"SNAPSHOT {path}\n")
    ready.out.wait_for("VANTOREL|SNAPSHOT|OK")
    data = path.read_bytes()
    assert data.startswith(PPM_HEADER)
    assert len(data) == len(PPM_HEADER) + 360 * 640 * 3


@pytest.mark.parametrize("path", ["", "/nonexistent-folder/shot.ppm", "{tmp}", "{tmp}/zero\0byte.ppm"],
                         ids=["empty", "missing-folder", "a-folder", "zero-byte"])
def test_snapshot_that_cannot_be_written_answers_error(ready, tmp_path, path):
    ready.send(f"SNAPSHOT {path.format(tmp=tmp_path)}\n")
    ready.out.wait_for("VANTOREL|SNAPSHOT|ERROR")
    assert not (tmp_path / "zero").exists()


def test_oversized_backlog_is_dropped_and_its_tail_is_a_line_of_its_own(ready):
    ready.send("MUTE 1\n" + "A" * 40000)
    ready.out.wait_for("VANTOREL|MUTED|1")
    ready.err.wait_for(OVERSIZED)
    ready.send("\nMUTE 0\n")
    ready.err.wait_for(UNKNOWN)
    ready.out.wait_for("VANTOREL|MUTED|0")


def test_complete_lines_inside_a_dropped_backlog_are_lost(ready):
    # Eight reads of 4,096 bytes find no line feed; the ninth brings the rest,
    # complete lines among it, and takes the backlog past 32,768 bytes: all
    # of it goes.
    ready.send("A" * 33000 + "\n" + "MUTE 1\n" * 9 + "B" * 10)
    ready.err.wait_for(OVERSIZED)
    ready.send("\nIPAD_FILL 1\n")
    ready.out.wait_for("VANTOREL|IPAD_FILL|1")
    assert "VANTOREL|MUTED|1" not in ready.out.seen


@pytest.mark.parametrize("ending", ["STOP\n", "close"])
def test_stop_and_closed_input_end_with_exit_code_0(ready, ending):
    if ending == "close":
        ready.proc.stdin.close()
    else:
        ready.send(ending)
    assert ready.exit_code() == 0


def test_lines_after_stop_in_the_same_read_are_still_answered(ready, tmp_path):
    ready.send(f"STOP\nSNAPSHOT {tmp_path / 'last.ppm'}\n")
    assert ready.exit_code() == 0
    assert "VANTOREL|SNAPSHOT|OK" in ready.out.rest()


# ---------------------------------------------------------------- X11


@pytest.fixture(scope="module")
def xserver():
    require_xvfb()
    server = XServer()
    yield server.display
    server.stop()


@pytest.fixture
def host(xserver):
    """Makes host windows: host(width=1000, height=500)."""
    yield from closed_afterwards(lambda width=1000, height=500: Host(xserver, width, height))


@pytest.fixture
def embedded(start, host, xserver):
    """A host window and a synthetic test shown inside it."""

    def embedded(width=1000, height=500, **extra):
        window = host(width, height)
        receiver = start(display=xserver, VANTOREL_HWND=window.xid, **extra)
        receiver.out.wait_for("VANTOREL|READY", timeout=SINK_START_WAIT)
        return window, receiver

    return embedded


def test_child_window_fills_the_host_and_follows_its_size(embedded):
    window, receiver = embedded(VANTOREL_TEST_HEADLESS=1)
    window.wait_child((0, 0, 1000, 500))
    window.resize(640, 360)
    resized = time.monotonic()
    followed = window.wait_child((0, 0, 640, 360))
    # The poll fits the window every 50 ms; the rest is the observer's own delay.
    assert followed - resized < (1.0 if SLOW else 0.3)


@pytest.mark.parametrize("model, initial, command, wanted", [
    ("iPad13,4", None, "IPAD_FILL 1", (0, -639, 1000, 1778)),
    ("iPad13,4", "1", None, (0, -639, 1000, 1778)),
    ("iPad13,4", "1", "IPAD_FILL 0", (0, 0, 1000, 500)),
    ("iPhone14,2", None, "IPAD_FILL 1", (0, 0, 1000, 500)),
], ids=["ipad-command", "ipad-start-setting", "ipad-fill-off", "iphone"])
def test_ipad_fill_covers_the_host(embedded, model, initial, command, wanted):
    extra = {"VANTOREL_TEST_MODEL": model, "VANTOREL_TEST_HEADLESS": 1}
    if initial is not None:
        extra["VANTOREL_IPAD_FILL"] = initial
    window, receiver = embedded(1000, 500, **extra)
    receiver.out.wait_for("VANTOREL|FRAME|360|640")
    if command:
        receiver.send(command + "\n")
        receiver.out.wait_for(f"VANTOREL|IPAD_FILL|{command[-1]}")
    window.wait_child(wanted)


def test_ipad_fill_of_a_wide_host_widens_the_child(embedded):
    window, receiver = embedded(300, 600, VANTOREL_TEST_MODEL="iPad", VANTOREL_TEST_HEADLESS=1,
                                VANTOREL_IPAD_FILL=1)
    # 600 x 9/16 = 337.5: the picture is wider than the host and is centred.
    window.wait_child((-19, 0, 338, 600))


def test_input_over_the_picture_reaches_the_host(embedded):
    window, receiver = embedded(VANTOREL_TEST_MODEL="iPad", VANTOREL_IPAD_FILL=1)
    receiver.out.wait_for("VANTOREL|FRAME|360|640")
    window.wait_child((0, -639, 1000, 1778))
    window.pointer_to(300, 200)
    window.events.wait_for("motion 300 200")
    window.x("xdotool", "click", "--repeat", "2", "--delay", "50", "1")
    window.events.wait_for("press 1 300 200")
    window.events.wait_for("double 300 200")
    window.x("xdotool", "key", "Escape", "F11")
    window.events.wait_for("key Escape")
    window.events.wait_for("key F11")


@pytest.mark.parametrize("sink", [{"VANTOREL_TEST_HEADLESS": 1}, {}], ids=["headless", "drawn-in-the-window"])
def test_destroyed_host_ends_the_receiver_like_stop(embedded, sink):
    window, receiver = embedded(**sink)
    window.wait_child((0, 0, 1000, 500))
    window.command("destroy")
    # Stopping waits for the GL sink's software renderer to finish its frame,
    # which takes seconds when the machine is busy with other tests.
    assert receiver.exit_code(timeout=60) == 0
    assert "Vantorel video host window is gone" in receiver.err.rest()


def test_lost_x_server_ends_the_receiver_like_stop(start, tmp_path):
    require_xvfb()
    server = XServer()
    try:
        window = Host(server.display, 400, 300)
        receiver = start(display=server.display, VANTOREL_HWND=window.xid, VANTOREL_TEST_HEADLESS=1)
        receiver.out.wait_for("VANTOREL|READY")
        window.wait_child((0, 0, 400, 300))
    finally:
        server.proc.send_signal(signal.SIGKILL)
        server.proc.wait()
    assert receiver.exit_code() == 0
    window.close()


# ---------------------------------------------------------------- start-up


@pytest.mark.parametrize("hwnd", ["abc", "0", "12abc", "-5", "", "+", "99999999999999999999"])
def test_hwnd_that_is_no_window_id_ends_with_exit_code_1(start, hwnd):
    receiver = start(selftest=False, VANTOREL_HWND=hwnd)
    assert receiver.exit_code() == 1
    assert receiver.err.rest() == [f"{CREATE_FAILED} 3"]
    assert receiver.out.rest() == []


def test_missing_hwnd_ends_with_exit_code_1_silently(start):
    receiver = start(selftest=False)
    assert receiver.exit_code() == 1
    assert receiver.err.rest() == [] and receiver.out.rest() == []


def test_window_that_does_not_exist_ends_with_exit_code_1(start, host, xserver):
    unused = host(100, 100).xid + 0x1000
    receiver = start(selftest=False, display=xserver, VANTOREL_HWND=unused)
    assert receiver.exit_code() == 1
    assert receiver.err.rest() == [f"{CREATE_FAILED} 3"]


def test_unreachable_x_server_ends_with_exit_code_1(start):
    receiver = start(selftest=False, VANTOREL_HWND=12345)
    assert receiver.exit_code() == 1
    assert receiver.err.rest() == [f"{CREATE_FAILED} 256"]


def test_embedded_start_with_a_host_runs_the_command_poll(start, host, xserver):
    window = host(320, 200)
    receiver = start(selftest=False, display=xserver, VANTOREL_HWND=window.xid)
    receiver.out.wait_for("VANTOREL|READY")
    window.wait_child((0, 0, 320, 200))
    receiver.send("SNAPSHOT /tmp/none.ppm\nSTOP\n")
    assert receiver.exit_code() == 0
    assert receiver.out.rest()[-1] == "VANTOREL|SNAPSHOT|ERROR"


def test_selftest_without_a_usable_window_goes_on(start):
    receiver = start(VANTOREL_HWND="junk", VANTOREL_TEST_HEADLESS=1)
    receiver.out.wait_for("VANTOREL|FRAME|360|640")
    receiver.err.wait_for(f"{CREATE_FAILED} 3")
    receiver.send("STOP\n")
    assert receiver.exit_code() == 0
