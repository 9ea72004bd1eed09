"""The HTTP/RTSP server over real loopback sockets: connection slots,
incremental and pipelined parsing, bad input, limits, removal from another
thread and the upgrade to reverse HTTP."""

import socket
import threading
import time

import pytest

from sender import RtspConnection
from sender.client import build_request

HOST = "127.0.0.1"


def connect(engine, host=HOST):
    return RtspConnection(host, engine.port)


def wait_accepted(engine, count, since=0, timeout=5.0):
    deadline = time.monotonic() + timeout
    while sum("Accepted IPv" in line for line in engine.logs(since=since)) < count:
        assert time.monotonic() < deadline, f"fewer than {count} connections accepted"
        time.sleep(0.02)


OPTIONS = build_request("OPTIONS", "*", [("CSeq", "1")])


def test_thirteenth_client_waits_until_a_slot_frees(engine):
    mark = engine.mark()
    first = [connect(engine) for _ in range(12)]
    wait_accepted(engine, 12, since=mark)
    waiting = connect(engine)  # completes in the kernel's backlog only
    waiting.send_raw(OPTIONS)
    waiting.expect_silence(1.5)
    first[5].close()
    response = waiting.read_response(timeout=5)
    assert (response.status, response.header("CSeq")) == (200, "1")
    for conn in first:
        conn.close()
    waiting.close()


def test_request_sent_byte_by_byte_is_answered_once_after_its_last_byte(engine):
    with connect(engine) as conn:
        request = build_request("GET_PARAMETER", "rtsp://x/1", [("CSeq", "3"), ("Content-Type", "text/parameters")],
                                b"volume\r\n")
        conn.send_bytewise(request[:-1])
        conn.expect_silence(0.3)
        conn.send_raw(request[-1:])
        response = conn.read_response()
        assert (response.status, response.header("CSeq")) == (200, "3")
        assert response.body == b"volume: -12.500000\r\n"
        conn.expect_silence(0.3)


@pytest.mark.parametrize("split", [None, 10, 40])
def test_pipelined_requests_are_answered_in_order(engine, split):
    with connect(engine) as conn:
        data = b"".join(build_request("OPTIONS", "*", [("CSeq", str(n))]) for n in (1, 2, 3))
        data += build_request("SET_PARAMETER", "rtsp://x/1", [("CSeq", "4"), ("Content-Type", "text/parameters")],
                              b"volume: -3.000000\r\n")
        if split is None:
            conn.send_raw(data)
        else:
            # The reads end inside a request line, a header and a body.
            for start in range(0, len(data), split):
                conn.send_raw(data[start:start + split])
                time.sleep(0.01)
        assert [conn.read_response().header("CSeq") for _ in range(4)] == ["1", "2", "3", "4"]
    assert engine.callbacks("audio_set_volume") == ["-3.000"]


def test_answers_held_back_by_a_reader_that_pauses_keep_their_order_and_the_close(engines):
    engine = engines("--hls", level=6)
    count = 20000
    data = b"".join(build_request("GET", "/info", [("CSeq", str(n))]) for n in range(1, count + 1))
    # A /play without a body is answered 400, and the connection closes after it.
    data += build_request("POST", "/play", [("X-Apple-Session-ID", SESSION)], protocol="HTTP/1.1")
    with connect(engine) as conn:
        # More answers than the sockets hold: the receiver waits for the reader
        # with answers and requests read but not yet answered.
        sender = threading.Thread(target=conn.send_raw, args=(data,))
        sender.start()
        time.sleep(1.0)
        assert [conn.read_response(timeout=10).header("CSeq") for _ in range(count)] == [
            str(n) for n in range(1, count + 1)]
        sender.join(10)
        assert conn.read_response().status == 400
        conn.expect_closed()


BAD_INPUT = [
    pytest.param(b"\x00\x01\x02garbage\r\n\r\n", id="garbage"),
    pytest.param(b"PUT /x RTSP/1.0\r\nCSeq: 1\r\n\r\n", id="method-outside-llhttp-list"),
    pytest.param(b"FOO /x RTSP/1.0\r\nCSeq: 1\r\n\r\n", id="unknown-token"),
    pytest.param(b"GET /x RTSPX/1.0\r\n\r\n", id="bad-protocol"),
    pytest.param(b"GET /x RTSP/1.0\r\nContent-Length: -4\r\n\r\n", id="negative-length"),
    pytest.param(b"GET /x RTSP/1.0\r\nBad Header\r\n\r\n", id="header-without-colon"),
]


@pytest.mark.parametrize("data", BAD_INPUT)
def test_unparsable_request_closes_only_its_connection(engine, data):
    with connect(engine) as bystander, connect(engine) as conn:
        assert bystander.options().status == 200
        conn.send_raw(data)
        conn.expect_closed()
        engine.wait_for("^LOG 3 httpd error in parsing")
        assert bystander.options().status == 200


LIMITS = [
    pytest.param(b"GET /" + b"a" * (17 * 1024) + b" RTSP/1.0\r\n", id="url"),
    pytest.param(b"OPTIONS * RTSP/1.0\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 1000) for i in range(70)),
                 id="header-bytes"),
    pytest.param(b"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 5000000\r\n\r\n", id="content-length"),
]


@pytest.mark.parametrize("data", LIMITS)
def test_oversized_request_is_refused_before_it_is_complete(engine, data):
    with connect(engine) as conn:
        # None of these requests is complete: the close proves the early refusal.
        conn.send_raw(data)
        conn.expect_closed()
    engine.wait_for("^LOG 3 httpd error in parsing")


def test_truncated_body_then_close_leaves_the_server_serving(engine):
    with connect(engine) as conn:
        conn.send_raw(b"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\n"
                      b"Content-Length: 100\r\n\r\nvolume: ")
        conn.expect_silence(0.3)
    with connect(engine) as conn:
        assert conn.options().status == 200
    assert engine.callbacks("audio_set_volume") == []


def test_ipv6_listener_serves_on_the_same_port(engine):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 support in this Python")
    try:
        conn = connect(engine, "::1")
    except OSError as exc:
        pytest.skip(f"IPv6 loopback unavailable: {exc}")
    with conn:
        assert conn.options().status == 200
    assert any(line.startswith("Accepted IPv6 client") for line in engine.logs(level=6))


def test_removal_marked_from_another_thread_closes_known_connections(engine):
    with connect(engine) as raop, connect(engine) as untyped:
        assert raop.options().status == 200  # typed RAOP by its CSeq
        wait_accepted(engine, 2)
        mark = engine.mark()
        engine.command("remove_known")
        raop.expect_closed(timeout=5)
        assert untyped.is_open(0.5)
        engine.wait_for("connection removal was requested", since=mark)


def test_connections_are_destroyed_when_the_server_stops(engines):
    engine = engines()
    conns = [connect(engine) for _ in range(3)]
    wait_accepted(engine, 3)
    assert len(engine.callbacks("conn_init")) == 3
    assert engine.stop() == 0
    assert len(engine.callbacks("conn_destroy")) == 3
    assert len(engine.callbacks("video_flush")) == 3
    for conn in conns:
        conn.expect_closed()
        conn.close()


SESSION = "A1B2C3D4-0000-1111-2222-333344445555"


def test_reverse_http_upgrade_turns_the_connection_into_an_event_channel(engines):
    engine = engines("--hls")
    with connect(engine) as conn:
        response = conn.reverse(SESSION)
        assert (response.protocol, response.status, response.reason) == ("HTTP/1.1", 101, "Switching Protocols")
        assert response.headers == [("Connection", "Upgrade"), ("Upgrade", "PTTH/1.0"),
                                    ("Server", "AirTunes/220.68")]
        engine.wait_for("upgraded to PTTH reverse-HTTP protocol")

        # Nothing on this connection is parsed as a request any more.
        mark = engine.mark()
        conn.send_raw(OPTIONS)
        conn.expect_silence(0.5)
        engine.wait_for(r"^LOG 3 <<<<<< unrecognized message on EVENT channel:\|OPTIONS \* RTSP/1.0", since=mark)
        conn.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nEVENT/1.0 1\r\nContent-Length: 5\r\n\r\nhel")
        engine.wait_for(r"^LOG 7 <<<<<< reverse-HTTP response:\|HTTP/1.1 200 OK", since=mark)
        conn.send_raw(b"lo")
        engine.wait_for(r"^LOG 6 <<<<<< event message with Body:\|hello", since=mark)

        # A second reverse channel is refused and keeps the plain answer.
        with connect(engine) as second:
            refused = second.reverse(SESSION)
            assert (refused.protocol, refused.status) == ("HTTP/1.1", 200)
            engine.wait_for("multiple EVENT \\(PTTH\\) connections \\(2\\) are forbidden", since=mark)

        # The event buffer holds at most 4,095 bytes.
        conn.send_raw(b"EVENT/1.0 2\r\nContent-Length: 5000\r\n\r\n" + b"x" * 4100)
        conn.expect_closed()
        engine.wait_for("httd error in adding event data", since=mark)


def test_reverse_connections_are_removed_with_the_hls_ones(engines):
    engine = engines("--hls")
    with connect(engine) as event, connect(engine) as raop:
        assert event.reverse(SESSION).status == 101
        assert raop.options().status == 200
        engine.command("remove_hls")
        event.expect_closed()
        assert raop.is_open(1.5)
