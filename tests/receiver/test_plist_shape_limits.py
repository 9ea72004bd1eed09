"""Property lists shaped to stall, bloat or end the receiver: nested 100,000
levels deep, fanned out to 10^8 nodes once every reference is a copy, or one
array of 100,000 integers. The real receiver, with and without the debug log
of request bodies, answers each request (or closes its connection) at once,
logs why it refused the list, keeps running and answering, and its peak
resident memory hardly grows. Its address space is limited, so that a
receiver that expands such a list fails here instead of taking the machine's
memory."""

import resource
import time

import pytest

from sender.client import BINARY_PLIST, ConnectionClosed
from sender.shaped_plist import fanned, nested, wide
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
CASES = [(method, url, body, why) for method, url in REQUESTS for body, why in SHAPES] + [
    ("TEARDOWN", "rtsp://receiver/1", wide(100000), "more than 10000 objects")]


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


@pytest.fixture(params=[(), ("-d",)], ids=["plain", "debug-log"])
def receiver(netns_pair, request):
    started = Receiver(netns_pair, *request.param)
    wait_port(netns_pair).close()
    # "ip netns exec" runs the receiver in its own process.
    pid = started.proc.pid
    limit = proc_status(pid, "VmSize") + ADDRESS_SPACE_ROOM
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, limit))
    yield started
    assert started.stop() == 0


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
        assert receiver.wait_for(f"property list refused, {why}", since=mark), case
        refusals = [line for line in receiver.lines[mark:] if "property list refused" in line]
        if debug_log:
            assert any(line.startswith("message body not logged: ") for line in refusals), case
        assert receiver.proc.poll() is None, case
        assert info_status(netns_pair) == 200, case
    assert proc_status(pid, "VmHWM") - hwm < HWM_GROWTH_LIMIT
