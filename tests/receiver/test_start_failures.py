"""Start-ups that cannot serve, each a fresh receiver in its own namespace.
Without a display the automatic video sink tried DirectFB's sink, which
crashed the receiver right after its banner; a port another program holds
and service records that cannot be made ended it with exit code 0, as if
it had been stopped. Now each ends with code 1 and a line naming the cause
before anything is advertised, and "-vs 0" still runs without a display."""

import contextlib
import os
import socket

import pytest

from receiver.test_taviro import browse
from support.receiver_process import RTSP_PORT, Receiver, wait_port

NO_DISPLAY = 'no display to show video on ({}): the option "-vs 0" runs without video'
LONG_NAME = "x" * 60


def free_display():
    """An X display name at which no server runs."""
    number = 700 + os.getpid() % 200
    while os.path.exists(f"/tmp/.X11-unix/X{number}"):
        number += 1
    return f":{number}"


@contextlib.contextmanager
def port_taken(netns_pair):
    """Another program holds the receiver's port in its namespace."""
    with netns_pair.entered("a"):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    with blocker:
        blocker.bind(("0.0.0.0", RTSP_PORT))
        blocker.listen(1)
        yield


NO_DISPLAY_SERVER = free_display()
# (name, options, environment, way to hold a resource, exit code or None
# for a receiver that serves, lines that say why)
CASES = [
    ("no DISPLAY", ["-vs", "autovideosink"], {}, None, 1, [NO_DISPLAY.format("DISPLAY is not set")]),
    ("DISPLAY without a server", ["-vs", "autovideosink"], {"DISPLAY": NO_DISPLAY_SERVER}, None, 1,
     [NO_DISPLAY.format(f'no X server answers at DISPLAY "{NO_DISPLAY_SERVER}"')]),
    ("no display, no video", ["-vs", "0"], {}, None, None, []),
    ("taken port", [], {}, port_taken, 1,
     [f"failed to start the HTTP/RTSP server on port {RTSP_PORT}",
      f"TCP port {RTSP_PORT} is taken: another program holds it"]),
    ("name too long", ["-n", LONG_NAME], {}, None, 1,
     ["Could not initialize dnssd library!: error 1",
      f'the server name "{LONG_NAME}" is too long for its service records']),
]


@contextlib.contextmanager
def ended(receiver):
    """The receiver, killed at the block's end if it still runs, whatever
    the block's outcome: one left running would hold the port that the
    next rows' receivers need."""
    try:
        yield receiver
    finally:
        if receiver.proc.poll() is None:
            receiver.proc.kill()
            receiver.proc.wait()


@pytest.mark.parametrize("options, env, holding, code, reasons", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_start_up(netns_pair, options, env, holding, code, reasons):
    with holding(netns_pair) if holding else contextlib.nullcontext(), ended(
            Receiver(netns_pair, *options, env=env, unset=("DISPLAY", "WAYLAND_DISPLAY"))) as receiver:
        if code is None:
            with wait_port(netns_pair) as conn:
                assert conn.info().plist()["name"] == "Testbox"
            assert receiver.stop() == 0
            return
        assert receiver.wait(30) == code, receiver.lines
    for reason in reasons:
        assert any(line.startswith("*** ERROR: " + reason) for line in receiver.lines), receiver.lines
    assert not any("advertised AirPlay service" in line for line in receiver.lines)
    assert browse(netns_pair, "_airplay._tcp.local.", timeout=2) == {}
