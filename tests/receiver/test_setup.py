"""SETUP over a real connection: the key-carrying set-up with admission, the
password check with Digest, the timing client it starts, the stream answers,
and the HLS videos that a mirror stream replaces."""

import re
import time

import pytest

from sender.client import RtspConnection
import base64

from receiver.test_hls_handlers import MASTER_URL, PLAYLISTS, player_get
from sender.hls import HlsSender
from sender.pairing import Device, PinPairing, Verify
from sender.setup import TimingResponder, challenge_nonce, digest_authorization, key_setup_body

URL = "rtsp://127.0.0.1/1234"


@pytest.fixture
def timing():
    responder = TimingResponder()
    yield responder
    responder.close()


def send_setup(conn, body, headers=()):
    return conn.request_plist("SETUP", URL, body, headers=headers)


def test_key_setup_starts_timing_with_the_sender(engine, timing):
    with RtspConnection("127.0.0.1", engine.port) as conn:
        response = send_setup(conn, key_setup_body(timing_port=timing.port))
        assert response.status == 200
        assert response.header("Content-Type") == "application/x-apple-binary-plist"
        answer = response.plist()
        assert answer["eventPort"] == 0
        assert answer["timingPort"] > 0
        assert engine.callbacks("report_client_request") == ["AA:BB:CC:DD:EE:01 iPhone14,2 Test Phone"]
        # The receiver's timing requests come from the port it answered.
        assert timing.wait_requests(3) >= 3
        assert timing.receiver_port == answer["timingPort"]
        first = timing.requests[0][1]
        assert first[:4] == bytes([0x80, 0xd2, 0x00, 0x07])


@pytest.mark.parametrize("protocol, code_line", [
    ("NTP", None),
    ("NTPx", None),
    ("None", "timingProtocol=None"),
    ("PTP", "timingProtocol=PTP"),
])
def test_timing_protocol_values(engine, timing, protocol, code_line):
    with RtspConnection("127.0.0.1", engine.port) as conn:
        mark = engine.mark()
        assert send_setup(conn, key_setup_body(timing_port=timing.port, timing_protocol=protocol)).status == 200
        errors = [line for line in engine.logs(3, since=mark) if "timingProtocol" in line]
        if code_line:
            assert errors == [f"Client specified {code_line}, but timingProtocol= NTP is required here"]
        else:
            assert errors == []


def test_second_key_setup_replaces_the_timing_client(engine, timing):
    with RtspConnection("127.0.0.1", engine.port) as conn:
        send_setup(conn, key_setup_body(timing_port=timing.port)).plist()["timingPort"]
        timing.wait_requests(2)
        second = send_setup(conn, key_setup_body(timing_port=timing.port)).plist()["timingPort"]
        # The earlier timing client was stopped: only the new port sends now.
        time.sleep(0.6)
        count = len(timing.requests)
        assert timing.wait_requests(count + 2) >= count + 2
        assert timing.receiver_port == second
        assert any("raop_ntp stopped time thread" in line for line in engine.logs(7))


@pytest.mark.parametrize("field, value", [("ekey", b"\x01" * 15), ("eiv", b"\x02" * 17), ("ekey", b"")])
def test_keys_of_the_wrong_size_set_up_nothing(engine, field, value):
    with RtspConnection("127.0.0.1", engine.port) as conn:
        response = send_setup(conn, key_setup_body(timing_port=9, **{field: value}))
        assert (response.status, response.reason) == (400, "Bad Request")
        assert response.body == b""
        assert engine.callbacks("report_client_request") == []


def test_refused_client_gets_an_empty_answer(engines, timing):
    engine = engines("--deny", "AA:BB:CC:DD:EE:01")
    with RtspConnection("127.0.0.1", engine.port) as conn:
        response = send_setup(conn, key_setup_body(timing_port=timing.port))
        assert (response.status, response.body) == (200, b"")
        time.sleep(0.4)
        assert timing.requests == []


@pytest.mark.parametrize("stream, answered, error", [
    ({"type": 110, "streamConnectionID": 42}, [110], "Mirroring not initialized at SETUP, playing will fail!"),
    ({"type": 96, "ct": 2, "controlPort": 9}, [96], "RAOP not initialized at SETUP, playing will fail!"),
    ({"type": 7}, [], "SETUP tries to setup stream of unknown type 7"),
])
def test_streams_that_cannot_start_are_answered_and_the_connection_closes(engine, stream, answered, error):
    with RtspConnection("127.0.0.1", engine.port) as conn:
        response = send_setup(conn, {"streams": [stream]})
        assert response.status == 200
        assert [s["type"] for s in response.plist()["streams"]] == answered
        conn.expect_closed()
    assert error in engine.logs(3)


def test_mirror_setup_destroys_every_hls_video(engines, timing):
    engine = engines("--hls")
    long_playlists = {url: text.replace("#EXTINF:5.0,", "#EXTINF:100.0,") for url, text in PLAYLISTS.items()}
    with HlsSender("127.0.0.1", engine.port) as video, RtspConnection("127.0.0.1", engine.port) as player:
        assert video.reverse().status == 101
        # A long video stays stored when the next one plays; the next one is
        # the current video, whose master playlist the local player gets.
        uuids = []
        for playlists in (long_playlists, PLAYLISTS):
            mark = engine.mark()
            assert video.play(MASTER_URL).status == 200
            video.serve_playlists(playlists, 4)
            engine.wait_for(r"^CALLBACK on_video_play ", timeout=10, since=mark)
            uuids.append(video.uuid)
        assert player_get(player, engine, "/master.m3u8").status == 200

        with RtspConnection("127.0.0.1", engine.port) as raop:
            assert send_setup(raop, key_setup_body(timing_port=timing.port)).status == 200
            streams = send_setup(raop, {"streams": [{"type": 110, "streamConnectionID": 42}]}).plist()["streams"]
            assert [s["type"] for s in streams] == [110]
            assert "Mirroring initialized successfully" in engine.logs(7)

            # Neither the current video nor the stored one is left: the player
            # finds none, and the stored one is fetched anew instead of resumed.
            assert player_get(player, engine, "/master.m3u8").status == 404
            mark = engine.mark()
            assert video.play(MASTER_URL, uuid=uuids[0]).status == 200
            assert video.read_event().plist()["request"]["FCUP_Response_URL"] == MASTER_URL
            assert engine.callbacks("on_video_play", since=mark) == []


def test_neither_keys_nor_streams_answers_an_empty_dictionary(engine):
    with RtspConnection("127.0.0.1", engine.port) as conn:
        response = send_setup(conn, {"deviceID": "x"})
        assert response.status == 200 and response.plist() == {}


def test_fixed_password_digest_check_and_lockout(engines, timing):
    engine = engines("--password", "s3cret")
    with RtspConnection("127.0.0.1", engine.port) as conn:
        body = key_setup_body(timing_port=timing.port)
        challenged = send_setup(conn, body)
        assert (challenged.status, challenged.reason) == (401, "Unauthorized")
        nonce = challenge_nonce(challenged)
        assert re.fullmatch(r"[0-9a-f]{32}", nonce)
        # Three wrong answers lock this address out; the right one is then refused too.
        for _ in range(3):
            wrong = digest_authorization("SETUP", URL, "guess", nonce)
            response = send_setup(conn, body, headers=[("Authorization", wrong)])
            assert response.status == 401
            nonce = challenge_nonce(response)
        right = digest_authorization("SETUP", URL, "s3cret", nonce)
        assert send_setup(conn, body, headers=[("Authorization", right)]).status == 401
        assert "*** authentication failure: count = 3" in engine.logs(6)
    assert engine.callbacks("report_client_request") == []


def test_fixed_password_success_and_replayed_nonce(engines, timing):
    engine = engines("--password", "s3cret")
    with RtspConnection("127.0.0.1", engine.port) as conn:
        body = key_setup_body(timing_port=timing.port)
        nonce = challenge_nonce(send_setup(conn, body))
        right = digest_authorization("SETUP", URL, "s3cret", nonce)
        response = send_setup(conn, body, headers=[("Authorization", right)])
        assert response.status == 200 and "timingPort" in response.plist()
        assert "Client authentication success" in engine.logs(6)
    # The nonce served one verification; a second connection replaying it is refused.
    with RtspConnection("127.0.0.1", engine.port) as conn:
        mark = engine.mark()
        response = send_setup(conn, body, headers=[("Authorization", right)])
        assert response.status == 401
        assert any(line.startswith("authentication rejected (nonce mismatch)") for line in engine.logs(6, since=mark))


def test_random_password_is_shown_at_most_three_times(engines):
    engine = engines("--random-password")
    with RtspConnection("127.0.0.1", engine.port) as conn:
        body = key_setup_body(timing_port=9)
        for _ in range(3):
            assert send_setup(conn, body).status == 401
        pins = engine.callbacks("display_pin")
        assert len(pins) == 3 and len(set(pins)) == 1 and re.fullmatch(r"\d{4}", pins[0])
        # The fourth challenge draws a new password.
        assert send_setup(conn, body).status == 401
        assert "Too many authentication failures: generate new random password" in engine.logs(6)
        assert len(engine.callbacks("display_pin")) == 4
        # A right answer with the shown PIN gets through.
        pin = engine.callbacks("display_pin")[-1]
        nonce = challenge_nonce(send_setup(conn, body, headers=[]))
        assert engine.callbacks("display_pin")[-1] == pin
        right = digest_authorization("SETUP", URL, pin, nonce)
        assert send_setup(conn, body, headers=[("Authorization", right)]).status == 200


def test_random_password_for_another_device_is_replaced(engines):
    engine = engines("--random-password")
    with RtspConnection("127.0.0.1", engine.port) as conn:
        send_setup(conn, key_setup_body(device_id="AA:BB:CC:DD:EE:01", timing_port=9))
        send_setup(conn, key_setup_body(device_id="AA:BB:CC:DD:EE:02", timing_port=9))
        pins = engine.callbacks("display_pin")
        assert len(pins) == 2
    # Two draws of four digits are the same one time in ten thousand; the log
    # tells the new password apart regardless.
    shown = [line for line in engine.logs(6) if line.startswith("*** CLIENT MUST NOW ENTER PIN")]
    assert len(shown) == 2


def test_pin_mode_requires_a_pin_paired_client(engines, timing):
    engine = engines("--set", "pin=11234")
    device = Device()
    with RtspConnection("127.0.0.1", engine.port) as conn:
        response = send_setup(conn, key_setup_body(device_id=device.device_id, timing_port=timing.port))
        assert (response.status, response.reason) == (470, "Client Authentication Failure")
        assert engine.callbacks("report_client_request") == []
        # After pairing with the PIN and verifying, the same SETUP goes through
        # and the paired key is handed over for the register.
        PinPairing.start(conn)
        PinPairing(device, "1234").run(conn)
        Verify(device).run(conn, bytes.fromhex(engine.pk_hex))
        response = send_setup(conn, key_setup_body(device_id=device.device_id, timing_port=timing.port))
        assert response.status == 200
        key = base64.b64encode(device.public_key).decode()
        assert engine.callbacks("register_client") == [f"{device.device_id} {key} Test Phone"]


@pytest.mark.parametrize("mode, line", [
    ("truncated", "raop_ntp received truncated response"),
    ("wrong_originate", "raop_ntp received NTP packet with invalid server ref: 12345"),
    ("duplicate_t3", "raop_ntp received NTP packet with duplicate t3"),
])
def test_faulty_timing_replies_make_no_sample(engine, mode, line):
    responder = TimingResponder(mode=mode)
    try:
        with RtspConnection("127.0.0.1", engine.port) as conn:
            assert send_setup(conn, key_setup_body(timing_port=responder.port)).status == 200
            responder.wait_requests(3)
            time.sleep(0.3)
            logs = engine.logs()
            assert any(entry.startswith(line) for entry in logs), line
            if mode != "duplicate_t3":
                assert not any(entry.startswith("best NTP data") for entry in logs)
    finally:
        responder.close()
