"""Request dispatch over real sockets: CSeq handling, header limits, admission
of one RAOP client (and the nohold takeover), connection typing, the fixed
response headers and the answers for unknown and not offered requests."""

import pytest

from sender import RtspConnection
from sender.client import build_request

HOST = "127.0.0.1"
SERVER = ("Server", "AirTunes/220.68")
DIGITAL = ("Audio-Jack-Status", "connected; type=digital")
SESSION = "A1B2C3D4-0000-1111-2222-333344445555"


def connect(engine):
    return RtspConnection(HOST, engine.port)


@pytest.mark.parametrize("sent, echoed", [("1", "1"), ("007", "7"), ("2147483647", "2147483647")])
def test_cseq_is_echoed_as_a_plain_decimal_number(engine, sent, echoed):
    with connect(engine) as conn:
        response = conn.request("OPTIONS", "*", cseq=sent)
        assert response.header("CSeq") == echoed


@pytest.mark.parametrize("bad", ["7x", "-1", "", "1 2", "0x10"])
def test_invalid_cseq_gets_no_answer_and_the_connection_stays(engine, bad):
    with connect(engine) as conn:
        conn.send_raw(conn.build("OPTIONS", "*", cseq=bad))
        conn.expect_silence(0.5)
        assert conn.request("OPTIONS", "*", cseq=5).header("CSeq") == "5"
    assert any("rejecting request with invalid CSeq value" in line for line in engine.logs(level=3))


def test_fixed_headers_come_in_their_order(engine):
    with connect(engine) as conn:
        options = conn.request("OPTIONS", "*", cseq=1)
        assert (options.protocol, options.status, options.reason) == ("RTSP/1.0", 200, "OK")
        assert options.headers == [DIGITAL, ("Public", "SETUP, RECORD, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
                                                        "SET_PARAMETER"), SERVER, ("CSeq", "1")]
        record = conn.request("RECORD", "rtsp://127.0.0.1/1", cseq=2)
        assert record.headers == [("Audio-Latency", "11025"), ("Audio-Jack-Status", "connected; type=analog"),
                                  SERVER, ("CSeq", "2")]
        info = conn.request("GET", "/info", cseq=3)
        assert info.header_names == ["Audio-Jack-Status", "Content-Type", "Server", "CSeq", "Content-Length"]
        assert int(info.header("Content-Length")) == len(info.body)


def headers_with(count=3, name_len=4, value_len=5):
    headers = [("X" * name_len, "v" * value_len)]
    headers += [(f"X-Extra-{i}", "1") for i in range(count - 2)]
    return headers


HEADER_LIMITS = [
    (headers_with(count=20), 200),
    (headers_with(count=21), 431),
    (headers_with(name_len=64), 200),
    (headers_with(name_len=65), 431),
    (headers_with(value_len=1024), 200),
    (headers_with(value_len=1025), 431),
]


@pytest.mark.parametrize("headers, status", HEADER_LIMITS)
def test_header_limits(engine, headers, status):
    # One header is the CSeq, so `headers` fills the rest.
    with connect(engine) as conn:
        response = conn.request("OPTIONS", "*", headers=headers, cseq=9)
        assert response.status == status
        if status == 431:
            assert (response.protocol, response.reason) == ("RTSP/1.0", "Request Header Fields Too Large")
            assert response.headers == []
            assert conn.options().status == 200  # the connection stays


def test_second_client_is_refused_while_one_is_served(engine):
    with connect(engine) as first, connect(engine) as second:
        assert first.options().status == 200
        refused = second.request("OPTIONS", "*", cseq=4)
        assert (refused.status, refused.reason) == (409, "Conflict: Server is connected to another client")
        assert refused.headers == [SERVER, ("CSeq", "4")]
        assert first.options().status == 200
    assert any("rejecting new connection request from 127.0.0.1" in line for line in engine.logs(level=4))


def test_nohold_lets_a_new_client_take_over(engines):
    engine = engines("--nohold")
    with connect(engine) as first, connect(engine) as second:
        assert first.options().status == 200
        mark = engine.mark()
        assert second.options().status == 200
        first.expect_closed(timeout=5)
        assert engine.callbacks("video_reset", since=mark) == ["0"]
        assert second.options().status == 200


def test_unknown_rtsp_method_gets_501(engine):
    with connect(engine) as conn:
        response = conn.request("DESCRIBE", "rtsp://127.0.0.1/1", cseq=12)
        assert (response.status, response.reason) == (501, "Not Implemented")
        assert response.headers == [SERVER, ("CSeq", "12")]


def test_unrouted_url_of_a_known_method_keeps_the_prepared_status(engine):
    with connect(engine) as conn:
        response = conn.request("POST", "/nothing-here", cseq=3)
        assert response.status == 200
        assert response.headers == [DIGITAL, SERVER, ("CSeq", "3")]
    assert any("Unhandled Client Request: POST /nothing-here RTSP/1.0" in line for line in engine.logs(level=6))


def test_request_without_cseq_is_ignored_while_hls_is_off(engine):
    with connect(engine) as conn:
        conn.send_raw(build_request("GET", "/server-info", [("X-Apple-Session-ID", SESSION)], protocol="HTTP/1.1"))
        conn.expect_silence(0.5)
        assert conn.options().status == 200
    assert any("ignoring AirPlay video streaming request" in line for line in engine.logs(level=6))


def test_typing_of_requests_without_cseq(engines):
    engine = engines("--hls")
    with connect(engine) as airplay, connect(engine) as hls, connect(engine) as unknown, connect(engine) as raop:
        info = airplay.request("GET", "/server-info", [("X-Apple-Session-ID", SESSION)], protocol="HTTP/1.1",
                               cseq=None)
        assert (info.status, info.header("Content-Type")) == (200, "text/x-apple-plist+xml")
        assert info.header_names == ["Content-Type", "Server", "Content-Length"]

        # A Host without a session ID is the local HLS player: no Server, no
        # CSeq; no video plays.
        player = hls.request("GET", "/master.m3u8", [("Host", "localhost")], protocol="HTTP/1.1", cseq=None)
        assert (player.status, player.headers) == (404, [])

        plain = unknown.request("GET", "/anything", protocol="HTTP/1.1", cseq=None)
        assert (plain.status, plain.headers) == (200, [SERVER])

        # None of them is the RAOP connection, so an RTSP client is admitted.
        assert raop.options().status == 200
    logs = engine.logs()
    for kind in ("AirPlay", "HLS"):
        assert any(f"identified as Connection type {kind}" in line for line in logs)
    assert "connection from unknown connection type" in engine.logs(level=4)


BEACON_URL = "/info?txtAirPlay&txtRAOP"


def test_beacon_answer_is_admitted_as_raop_and_gets_info(engine):
    with connect(engine) as beacon, connect(engine) as other:
        response = beacon.request("GET", BEACON_URL, cseq=None)
        assert response.status == 200
        assert response.header("CSeq") is None
        info = response.plist()
        assert list(info)[:3] == ["txtAirPlay", "txtRAOP", "deviceID"]
        assert "initialVolume" not in info
        assert other.options().status == 409


def test_beacon_answer_with_host_goes_to_the_hls_player_handler(engine):
    with connect(engine) as conn:
        response = conn.request("GET", BEACON_URL, [("Host", "localhost")], cseq=None)
        assert (response.status, response.headers) == (404, [])


def test_active_remote_is_exported_once_per_connection(engine):
    remote = [("Active-Remote", "1986535575"), ("DACP-ID", "14413BE4996FEA4D")]
    with connect(engine) as conn:
        for _ in range(3):
            assert conn.request("OPTIONS", "*", remote).status == 200
    engine.wait_for("CALLBACK conn_destroy")
    with connect(engine) as conn:
        assert conn.request("OPTIONS", "*", remote[:1]).status == 200
    assert engine.callbacks("export_dacp") == ["1986535575 14413BE4996FEA4D", "1986535575 (null)"]
