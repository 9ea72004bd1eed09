"""Property lists shaped to stall, bloat or end the receiver: nested 100,000
levels deep, fanned out to 10^8 nodes once every reference is a copy, one
array of 100,000 integers, or one string of "&" that four keys refer to
(within every limit, but 84 MB as XML). The real receiver, with and without
the debug log of request bodies, answers each request (or closes its
connection) at once, logs why it refused the list or that it did not show
it, keeps running and answering, and its peak resident memory hardly grows;
so does a receiver that logs the sender's performance reports or prints
the item of a playlistInsert action. Its address space is limited, so that
a receiver that expands such a list fails here instead of taking the
machine's memory."""

import plistlib
import resource
import time

import pytest

from sender import mirror
from sender.client import BINARY_PLIST, ConnectionClosed
from sender.session import pair_and_verify
from sender.setup import TimingResponder, start_mirroring
from sender.shaped_plist import Builder, fanned, nested, wide
from support.receiver_process import Receiver, connect, wait_port

# What the receiver may map beyond what it has once it listens.
ADDRESS_SPACE_ROOM = 512 << 20
HWM_GROWTH_LIMIT = 64 << 20

# Each shape and the reason the receiver gives. 100,000 levels are as many
# objects, which the count alone refuses; 5,000 are within it.
SHAPES = [
    (nested(100000), "more than 10000 objects"),
    (nested(5000, "dict"), "nested deeper than 32 levels"),
    (fanned(4, 100), "more than 10000 nodes once expanded"),
]
REQUESTS = [("SETUP", "rtsp://receiver/1"), ("GET", "/info"), ("POST", "/pair-setup-pin")]


def ampersand_dict(b, size, **texts):
    """A dictionary whose keys "a" to "d" refer to one string of "&" of
    about `size` bytes, beside the given texts."""
    text = b.string("&" * (size - 300))
    keys = [b.string(key) for key in [*"abcd", *texts]]
    return b.dict(keys, [text] * 4 + [b.string(value) for value in texts.values()])


def ampersands(size):
    """A dictionary of about `size` bytes, 16 MiB once expanded."""
    b = Builder(6)
    return b.bytes(ampersand_dict(b, size))


def playlist_insert(size):
    """POST /action playlistInsert whose item holds the ampersands."""
    b = Builder(16)
    item = ampersand_dict(b, size, uuid="U-1")
    params = b.dict([b.string("item")], [item])
    return b.bytes(b.dict([b.string("type"), b.string("params")], [b.string("playlistInsert"), params]))


# A SETUP body just under the 4 MiB request limit.
AMPERSANDS = ampersands(4 << 20)
# Each request, and the reason the receiver gives for refusing its list, or
# None for a list it reads.
CASES = [(method, url, body, why) for method, url in REQUESTS for body, why in SHAPES] + [
    ("TEARDOWN", "rtsp://receiver/1", wide(100000), "more than 10000 objects"),
    ("SETUP", "rtsp://receiver/1", AMPERSANDS, None)]
NOT_SHOWN = "binary property list of {} bytes, not shown"


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def limited_receiver(netns_pair, *args):
    started = Receiver(netns_pair, *args)
    wait_port(netns_pair).close()
    # "ip netns exec" runs the receiver in its own process.
    pid = started.proc.pid
    limit = proc_status(pid, "VmSize") + ADDRESS_SPACE_ROOM
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, limit))
    yield started
    assert started.stop() == 0


@pytest.fixture(params=[(), ("-d",)], ids=["plain", "debug-log"])
def receiver(netns_pair, request):
    yield from limited_receiver(netns_pair, *request.param)


@pytest.fixture
def fps_receiver(netns_pair):
    yield from limited_receiver(netns_pair, "-FPSdata")


@pytest.fixture
def hls_receiver(netns_pair):
    yield from limited_receiver(netns_pair, "-hls")


def info_status(netns_pair):
    conn = connect(netns_pair)
    try:
        return conn.request("GET", "/info").status
    finally:
        conn.close()


def test_shaped_lists_are_refused_at_once(netns_pair, receiver, request):
    debug_log = "debug-log" in request.node.callspec.id
    pid = receiver.proc.pid
    assert info_status(netns_pair) == 200
    hwm = proc_status(pid, "VmHWM")
    for method, url, body, why in CASES:
        case = f"{method} {url}: {why}"
        mark = len(receiver.lines)
        conn = connect(netns_pair)
        try:
            conn.send_raw(conn.build(method, url, body=body, content_type=BINARY_PLIST))
            sent = time.monotonic()
            try:
                conn.read_response(timeout=1)
            except ConnectionClosed:
                pass
            assert time.monotonic() - sent < 1, case
        finally:
            conn.close()
        if why:
            assert receiver.wait_for(f"property list refused, {why}", since=mark), case
            refusals = [line for line in receiver.lines[mark:] if "property list refused" in line]
            if debug_log:
                assert any(line.startswith("message body not logged: ") for line in refusals), case
        elif debug_log:
            assert receiver.wait_for(NOT_SHOWN.format(len(body)), since=mark), case
        assert receiver.proc.poll() is None, case
        assert info_status(netns_pair) == 200, case
    assert proc_status(pid, "VmHWM") - hwm < HWM_GROWTH_LIMIT


def test_a_performance_report_too_large_to_show_is_logged_by_its_size(netns_pair, fps_receiver):
    receiver = fps_receiver
    pid = receiver.proc.pid
    # As large as the mirror stream's packets get: 16 MiB once expanded,
    # behind the 25,000-byte trailer of a report.
    report = ampersands(4 << 20)
    small = plistlib.dumps({"fps": 59.5}, fmt=plistlib.FMT_BINARY)
    with wait_port(netns_pair) as conn:
        with netns_pair.entered("b"):
            timing = TimingResponder(host=netns_pair.address["b"])
        feedback = conn.keep_alive()
        try:
            verify = pair_and_verify(conn)
            _, data_port = start_mirroring(conn, verify, timing.port, stream_id=5)
            with netns_pair.entered("b"):
                stream = mirror.MirrorConnection(netns_pair.address["a"], data_port)
            try:
                hwm = proc_status(pid, "VmHWM")
                mark = len(receiver.lines)
                packet = report + bytes(25000)
                stream.send(mirror.header(len(packet), mirror.PERFORMANCE) + packet)
                sent = time.monotonic()
                # The next report is shown within a second.
                stream.send(mirror.header(len(small), mirror.PERFORMANCE) + small)
                assert receiver.wait_for("<real>59.5</real>", timeout=1, since=mark)
                assert time.monotonic() - sent < 1
                assert any(NOT_SHOWN.format(len(report)) in line for line in receiver.lines[mark:])
                assert proc_status(pid, "VmHWM") - hwm < HWM_GROWTH_LIMIT
            finally:
                stream.close()
        finally:
            feedback.stop()
            timing.close()
    assert receiver.proc.poll() is None


def test_a_playlist_insert_item_too_large_to_show_is_printed_by_its_size(netns_pair, hls_receiver):
    receiver = hls_receiver
    pid = receiver.proc.pid
    session = [("X-Apple-Session-ID", "6F2BD4A0-58C9-4C1B-9E07-2B1C0E3D4F5A")]
    play = plistlib.dumps({"uuid": "U-1", "Content-Location": "sender://test/master.m3u8"}, fmt=plistlib.FMT_BINARY)
    body = playlist_insert(4 << 20)
    with wait_port(netns_pair) as conn:
        # Only the client playing the current video sends actions.
        assert conn.request("POST", "/play", session, play, "HTTP/1.1", cseq=None,
                            content_type=BINARY_PLIST).status == 200
        hwm = proc_status(pid, "VmHWM")
        mark = len(receiver.lines)
        conn.send_raw(conn.build("POST", "/action", session, body, "HTTP/1.1", cseq=None, content_type=BINARY_PLIST))
        sent = time.monotonic()
        assert conn.read_response(timeout=1).status == 200
        assert time.monotonic() - sent < 1
    assert receiver.wait_for(NOT_SHOWN.format(len(body)), since=mark)
    assert proc_status(pid, "VmHWM") - hwm < HWM_GROWTH_LIMIT
    assert info_status(netns_pair) == 200
