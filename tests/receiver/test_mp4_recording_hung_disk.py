"""A recording whose disk stops answering does not keep the receiver: every
write to the recording is held far longer than any bound (by the preloaded
slow_file_writes.c), as on a dead USB stick or a hung network share. A
console stop (SIGTERM) or a lost display (the X server ends) ends the
receiver within the stop's bound, the file left as far as it got and the
receiver's files removed; a second SIGTERM or SIGINT meanwhile ends it at
once, with the first stop's exit code, its files removed too and one line
saying the recording was not finished."""

import contextlib
import os
import signal
import time

import pytest

from support.receiver_process import hung_recording
from support.x11 import XServer, require_xvfb

# A recording's finish gives up 7 s after anything last reached its file, and
# the rest of a console stop has 4 s after that.
BOUND = 7 + 4
# What ending takes beyond the bound: the exit itself, in the sanitizer build
# with its leak check, which takes many seconds on a loaded machine.
EXIT_WAIT = 60 if os.environ.get("VANTOREL_SANITIZE") == "1" else 5
# "At once": the second stop waits for nothing.
AT_ONCE = 2.5
LEFT = "does not return: the file is left as far as it got"
NOT_FINISHED = "*** ERROR: stopped again: the recording was not finished: its file is left as far as it got"
# How each first stop is made, and the exit code it ends with.
FIRST_STOPS = {"SIGTERM": 0, "lost display": 1}


@contextlib.contextmanager
def display_for(first):
    """An X server of its own for a stop by lost display, else none."""
    if first != "lost display":
        yield None
        return
    require_xvfb()
    server = XServer()
    try:
        yield server
    finally:
        server.stop()


def stop(first, receiver, server):
    if first == "lost display":
        server.proc.kill()
        assert receiver.wait_for("was lost: stopping"), receiver.lines[-20:]
    else:
        receiver.proc.send_signal(signal.SIGTERM)


def ends_within(receiver, seconds):
    """The receiver's exit code and the seconds it took to end, at most `seconds`."""
    started = time.monotonic()
    while receiver.proc.poll() is None and time.monotonic() - started < seconds:
        time.sleep(0.05)
    took = time.monotonic() - started
    assert receiver.proc.poll() is not None, f"still running {took:.1f} s later"
    return receiver.wait(), took


@pytest.mark.parametrize("first", FIRST_STOPS)
def test_a_stop_ends_within_its_bound(netns_pair, tmp_path, first):
    with display_for(first) as server, hung_recording(netns_pair, tmp_path, server) as receiver:
        stop(first, receiver, server)
        code, took = ends_within(receiver, BOUND + EXIT_WAIT)
    assert code == FIRST_STOPS[first], (code, took)
    assert sum(LEFT in line for line in receiver.lines) == 1, receiver.lines[-20:]
    assert (tmp_path / "recording.1.H264.AAC.mp4").exists()
    assert not (tmp_path / "beacon").exists()


@pytest.mark.parametrize("first, second", [("SIGTERM", signal.SIGTERM), ("lost display", signal.SIGINT)])
def test_a_second_stop_ends_at_once(netns_pair, tmp_path, first, second):
    with display_for(first) as server, hung_recording(netns_pair, tmp_path, server) as receiver:
        stop(first, receiver, server)
        time.sleep(3)
        # The first stop still waits for the recording, or the row shows nothing.
        assert receiver.proc.poll() is None, receiver.lines[-20:]
        receiver.proc.send_signal(second)
        code, took = ends_within(receiver, AT_ONCE)
    assert code == FIRST_STOPS[first], (code, took)
    assert receiver.lines.count(NOT_FINISHED) == 1, receiver.lines[-20:]
    assert not (tmp_path / "beacon").exists()
