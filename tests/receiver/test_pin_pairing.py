"""PIN pairing over real sockets: "/pair-pin-start" and the three
"/pair-setup-pin" steps with the test sender's SRP-6a client, pair-verify in
PIN mode, and the answers to a wrong PIN, a tampered tag and malformed steps."""

import base64
import time

import pytest

from sender import RtspConnection
from sender.pairing import BINARY_PLIST, Device, InvalidTag, PinPairing, Verify

HOST = "127.0.0.1"
REFUSED = (470, "Client Authentication Failure")


def connect(engine):
    return RtspConnection(HOST, engine.port)


def start_pin(engine, conn):
    """Sends "/pair-pin-start"; returns the one PIN the receiver showed."""
    mark = engine.mark()
    response = PinPairing.start(conn)
    assert (response.status, response.body) == (200, b"")
    pins = engine.callbacks("display_pin", since=mark)
    assert len(pins) == 1, pins
    return pins[0]


def status(response):
    return (response.status, response.reason)


@pytest.fixture
def random_pin_engine(engines):
    return engines("--nohold", "--set", "pin=0")


@pytest.fixture
def fixed_pin_engine(engines):
    return engines("--nohold", "--set", "pin=10042")


def test_pin_pairing_then_pair_verify(random_pin_engine):
    engine = random_pin_engine
    device = Device()
    with connect(engine) as conn:
        mark = engine.mark()
        pin = start_pin(engine, conn)
        assert len(pin) == 4 and pin.isdigit() and pin != "0000"
        assert f'*** CLIENT MUST NOW ENTER PIN = "{pin}" AS AIRPLAY PASSWORD' in engine.logs(since=mark)

        assert PinPairing(device, pin).run(conn).hex() == engine.pk_hex
        assert "pair-setup-pin:  device_id = " + device.device_id in engine.logs(since=mark)
        # Set up by the PIN pairing: pair-verify follows without "/pair-setup".
        assert Verify(device).run(conn, bytes.fromhex(engine.pk_hex)).status == 200
        assert conn.is_open()

    # The key paired in this run passes pair-verify on a later connection,
    # without the register.
    with connect(engine) as conn:
        mark = engine.mark()
        device.pair_setup(conn)
        assert Verify(device).run(conn, bytes.fromhex(engine.pk_hex)).status == 200
        assert conn.is_open()
        assert engine.callbacks("check_register", since=mark) == []


def test_random_pin_serves_one_attempt(random_pin_engine):
    engine = random_pin_engine
    with connect(engine) as conn:
        pin = start_pin(engine, conn)
        first = PinPairing(Device(), pin)
        assert first.step1(conn).status == 200
        # A second step 1 finds no PIN: no pairing with "0000" or any other.
        for guess in ("0000", pin):
            assert status(PinPairing(Device(), guess).step1(conn)) == REFUSED


def test_wrong_pin_fails_step2(random_pin_engine):
    engine = random_pin_engine
    with connect(engine) as conn:
        mark = engine.mark()
        pin = start_pin(engine, conn)
        wrong = "%04d" % (int(pin) % 9999 + 1)
        pairing = PinPairing(Device(), wrong)
        assert pairing.step1(conn).status == 200
        response = pairing.step2(conn)
        assert status(response) == REFUSED
        assert response.body == b""
        assert "Client Authentication Failure (client proof not validated)" in engine.logs(level=3, since=mark)
        # Step 3 after the failed step 2 is refused as well.
        pairing.srp.K = bytes(40)
        assert status(pairing.step3(conn)) == REFUSED
        assert conn.is_open()


def test_fixed_pin_is_kept_out_of_the_log_and_locks_out_after_three_wrong_proofs(fixed_pin_engine):
    engine = fixed_pin_engine
    with connect(engine) as conn:
        mark = engine.mark()
        assert start_pin(engine, conn) == "0042"
        for _ in range(3):
            pairing = PinPairing(Device(), "1234")
            assert pairing.step1(conn).status == 200
            assert status(pairing.step2(conn)) == REFUSED
        started = time.monotonic()
        assert status(PinPairing(Device(), "0042").step1(conn)) == REFUSED
        assert time.monotonic() - started < 2
        assert "pair-setup-pin: refused after repeated wrong PINs from this client" in engine.logs(since=mark)
        assert not any("0042" in line for line in engine.output(since=mark) if line.startswith("LOG "))


def test_fixed_pin_pairs_every_time(fixed_pin_engine):
    engine = fixed_pin_engine
    for _ in range(2):
        with connect(engine) as conn:
            assert start_pin(engine, conn) == "0042"
            assert PinPairing(Device(), "0042").run(conn).hex() == engine.pk_hex


def test_tampered_tag_stores_no_client_key(random_pin_engine):
    engine = random_pin_engine
    device = Device()
    with connect(engine) as conn:
        mark = engine.mark()
        pairing = PinPairing(device, start_pin(engine, conn))
        assert pairing.step1(conn).status == 200
        assert pairing.step2(conn).status == 200
        assert status(pairing.step3(conn, tamper=True)) == REFUSED
        assert "pair-pin-setup (step 3): client authentication failed|" in engine.logs(level=3, since=mark)
        # The key did not become known: pair-verify refuses it.
        device.pair_setup(conn)
        assert Verify(device).step1(conn).body == b""


def test_step3_answer_is_sealed_for_this_session_only(random_pin_engine):
    engine = random_pin_engine
    with connect(engine) as conn:
        pairing = PinPairing(Device(), start_pin(engine, conn))
        for step in (pairing.step1, pairing.step2, pairing.step3):
            response = step(conn)
        assert response.header("Content-Type") == BINARY_PLIST
        pairing.srp.K = bytes(40)
        with pytest.raises(InvalidTag):
            pairing.server_key(response)


def test_pin_mode_pair_verify_needs_a_known_key(engines):
    known, stranger = Device(), Device()
    known_b64 = base64.b64encode(known.public_key).decode()
    engine = engines("--nohold", "--set", "pin=0", "--registered", known_b64)
    pk = bytes.fromhex(engine.pk_hex)
    with connect(engine) as conn:
        # "/pair-setup" does not replace the key check.
        stranger.pair_setup(conn)
        mark = engine.mark()
        verify = Verify(stranger)
        first = verify.step1(conn)
        assert (first.status, first.body) == (200, b"")
        assert engine.callbacks("check_register", since=mark) == [base64.b64encode(stranger.public_key).decode()]
        # Step 2 cannot finish what step 1 refused.
        response = conn.request("POST", "/pair-verify", body=b"\0" * 68)
        assert response.body == b""
        conn.expect_closed(timeout=5)
    with connect(engine) as conn:
        # Without "/pair-setup" the register decides as well.
        assert Verify(known).run(conn, pk).status == 200
        assert conn.is_open()


@pytest.mark.parametrize("value, expected", [
    ({"method": "pi", "user": "AA:BB"}, (200, "OK")),
    ({"method": "pin", "user": "U" * 25}, REFUSED),
    ({"pk": b"\x02", "proof": bytes(20)}, REFUSED),
    ({"epk": bytes(31), "authTag": bytes(16)}, REFUSED),
    ({"something": "else"}, REFUSED),
])
def test_malformed_steps(random_pin_engine, value, expected):
    engine = random_pin_engine
    with connect(engine) as conn:
        PinPairing.start(conn)
        response = PinPairing.send(conn, value)
        assert (status(response), response.body) == (expected, b"")
        assert conn.is_open()


def test_body_that_is_not_a_binary_plist(random_pin_engine):
    engine = random_pin_engine
    with connect(engine) as conn:
        mark = engine.mark()
        response = conn.request("POST", "/pair-setup-pin", body=b"<plist/>", content_type="text/xml")
        assert status(response) == REFUSED
        assert "did not receive expected plist from client, request_datalen = 8" in engine.logs(since=mark)
