"""A peer that stops reading what the receiver sends, on its control
connection or on the reverse-HTTP one, holds neither the server nor the
receiver's memory: other clients are answered at once, and the stalled
connection is closed a few seconds later."""

import fcntl
import re
import socket
import struct
import termios
import time

import pytest

from sender import RtspConnection
from sender.client import build_request
from sender.hls import DEFAULT_SESSION, HlsSender
from support.receiver_process import RTSP_PORT, Receiver, memory_kib, wait_port

HOST = "127.0.0.1"
STALLED = "httpd closing stalled connection on socket"
STALL_NUMBERS = re.compile(STALLED + r" \d+: the peer took none of (\d+) waiting bytes for 5 seconds, "
                           r"having taken (\d+) bytes before")
REFUSED = "fcup_request: request of"
MEMORY_GROWTH_KIB = 64 * 1024

pytestmark = pytest.mark.usefixtures("small_quarantine")


class EngineTarget:
    """The engine host on a loopback port."""

    def __init__(self, engines):
        # Info level: the flood of requests must not flood the log pipe.
        self.engine = engines("--hls", level=6)
        self.address = (HOST, self.engine.port)
        self.pid = self.engine.proc.pid

    def connect(self, **kwargs):
        return RtspConnection(*self.address, **kwargs)

    def raw_connection(self):
        return socket.create_connection(self.address)

    def mark(self):
        return self.engine.mark()

    def stalled(self, since):
        return next((line for line in self.engine.logs(level=4, since=since) if STALLED in line), None)

    def close(self):
        pass


class ProgramTarget:
    """The receiver program in side "a" of the namespace pair; the clients
    connect from side "b"."""

    def __init__(self, netns_pair):
        self.netns = netns_pair
        self.receiver = Receiver(netns_pair, "-hls")
        wait_port(netns_pair).close()
        self.address = (netns_pair.address["a"], RTSP_PORT)
        self.pid = self.receiver.proc.pid

    def connect(self, **kwargs):
        with self.netns.entered("b"):
            return RtspConnection(*self.address, **kwargs)

    def raw_connection(self):
        with self.netns.entered("b"):
            return socket.create_connection(self.address)

    def mark(self):
        return len(self.receiver.lines)

    def stalled(self, since):
        return next((line for line in self.receiver.lines[since:] if line.startswith("*** WARNING: " + STALLED)),
                    None)

    def close(self):
        assert self.receiver.stop() == 0


@pytest.fixture(params=["engine", "program"])
def target(request, engines):
    made = EngineTarget(engines) if request.param == "engine" else ProgramTarget(request.getfixturevalue("netns_pair"))
    yield made
    made.close()


def assert_memory_flat(pid, before):
    after = memory_kib(pid)
    for name in ("VmRSS", "VmHWM"):
        assert after[name] - before[name] < MEMORY_GROWTH_KIB, (name, before, after)


def answered_at_once(target):
    """A new client's GET /server-info is answered within a second."""
    with target.connect(timeout=1.0) as other:
        response = other.request("GET", "/server-info", [("X-Apple-Session-ID", DEFAULT_SESSION)],
                                 protocol="HTTP/1.1", cseq=None)
    assert response.status == 200


def answered_until_stalled(target, since, timeout=15.0):
    """Keeps asking as another client until the receiver has closed the
    stalled connection."""
    deadline = time.monotonic() + timeout
    while not target.stalled(since):
        assert time.monotonic() < deadline, "the stalled connection was not closed"
        answered_at_once(target)
        time.sleep(0.3)


def read_until_closed(sock, timeout=5.0):
    """What the receiver sent until it closed the connection; None when it
    did not close it in time."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    received = b""
    try:
        while time.monotonic() < deadline:
            chunk = sock.recv(1 << 20)
            if not chunk:
                return received
            received += chunk
    except ConnectionResetError:
        return received
    except socket.timeout:
        return None
    return None


def unread_bytes(sock):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, bytes(4)))[0]


def answer_size(data):
    """The size of the first answer in data."""
    head, _, _ = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    return len(head) + 4 + (int(length.group(1)) if length else 0)


def test_a_connection_that_reads_no_answers_holds_nobody_else(target):
    answered_at_once(target)
    before = memory_kib(target.pid)
    since = target.mark()
    # One CSeq throughout, so that every answer has the same size.
    batch = build_request("GET", "/info", [("CSeq", "7")]) * 64
    with target.raw_connection() as slow:
        slow.setblocking(False)
        pending, refused = batch, 0
        end = time.monotonic() + 15.0
        while refused < 3:
            assert time.monotonic() < end, "the receiver kept reading the requests"
            try:
                pending = pending[slow.send(pending):] or batch
            except BlockingIOError:
                refused += 1
                answered_at_once(target)
                time.sleep(0.2)
        answered_until_stalled(target, since)
        # The warning counts what the peer took (what waits unread on its
        # side) and what was left: the rest of the answers made so far.
        waiting, taken = map(int, STALL_NUMBERS.search(target.stalled(since)).groups())
        assert unread_bytes(slow) == taken
        received = read_until_closed(slow)
        assert received is not None and len(received) >= taken
        assert waiting > 0 and (taken + waiting) % answer_size(received) == 0
    assert_memory_flat(target.pid, before)


def test_a_reverse_connection_that_is_never_read_holds_nobody_else(engines):
    target = EngineTarget(engines)
    engine = target.engine
    answered_at_once(target)
    before = memory_kib(target.pid)
    since = engine.mark()
    location = "sender://test/" + "a" * (1 << 20) + "/master.m3u8"
    with HlsSender(HOST, engine.port) as sender:
        assert sender.reverse().status == 101
        # Each /play asks for a playlist of 1 MiB on the reverse connection,
        # which the sender never reads: the socket takes some, at most 4 MiB
        # wait in the receiver, the next is refused.
        for _ in range(16):
            assert sender.play(location).status == 200
            answered_at_once(target)
            if any(line.startswith(REFUSED) for line in engine.logs(level=3, since=since)):
                break
        else:
            raise AssertionError("no playlist request was refused")
        # The receiver still reads what the sender writes there (well before
        # it gives up on the connection).
        sender.events.send_raw(b"EVENT/1.0 1\r\nContent-Length: 5\r\n\r\nhello")
        engine.wait_for(r"^LOG 6 <<<<<< event message with Body:\|hello", timeout=10, since=since)
        answered_until_stalled(target, since)
        assert read_until_closed(sender.events.sock) is not None
        assert sender.play(location).status == 200
    assert_memory_flat(target.pid, before)
