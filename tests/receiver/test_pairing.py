"""Pair-setup and pair-verify over real sockets against the engine, with the
receiver's signature checked by Python's `cryptography`; the answers to wrong
signatures, wrong sizes and a failed key agreement."""

import pytest

from sender import RtspConnection
from sender.pairing import OCTET_STREAM, Device, ServerSignatureError, Verify

HOST = "127.0.0.1"


def connect(engine):
    return RtspConnection(HOST, engine.port)


def post(conn, url, body):
    return conn.request("POST", url, body=body, content_type=OCTET_STREAM)


def test_pair_setup_and_verify(engine):
    device = Device()
    with connect(engine) as conn:
        server_pk = device.pair_setup(conn)
        assert server_pk.hex() == engine.pk_hex
        verify = Verify(device)
        first = verify.step1(conn)
        assert (first.status, first.header("Content-Type"), len(first.body)) == (200, OCTET_STREAM, 96)
        # The signature is checked with the server's key, and only that one.
        with pytest.raises(ServerSignatureError):
            verify.take_answer(first.body, Device().public_key)
        verify.take_answer(first.body, server_pk)
        second = verify.step2(conn)
        assert (second.status, second.header("Content-Type"), second.body) == (200, OCTET_STREAM, b"")
        assert "pair-verify: signature is verified" in engine.logs()
        assert conn.is_open()
        # Verified: a new step 1 on this connection gets nothing.
        assert Verify(device).step1(conn).body == b""


@pytest.mark.parametrize("fault", ["keys in the wrong order", "changed byte"])
def test_wrong_client_signature_closes_the_connection(engine, fault):
    device = Device()
    with connect(engine) as conn:
        server_pk = device.pair_setup(conn)
        verify = Verify(device)
        verify.take_answer(verify.step1(conn).body, server_pk)
        body = verify.step2_body(swapped=fault == "keys in the wrong order")
        if fault == "changed byte":
            body = body[:20] + bytes([body[20] ^ 1]) + body[21:]
        mark = engine.mark()
        response = post(conn, "/pair-verify", body)
        assert (response.status, response.body) == (200, b"")
        assert response.header("Content-Type") is None
        assert "Incorrect pair-verify signature" in engine.logs(since=mark)
        conn.expect_closed(timeout=5)


@pytest.mark.parametrize("setup, url, body, log_line", [
    (False, "/pair-setup", bytes(31), "Invalid pair-setup data"),
    (False, "/pair-setup", bytes(33), "Invalid pair-setup data"),
    (False, "/pair-verify", b"\x01" + bytes(67), None),
    (True, "/pair-verify", b"\x01\0\0", "Invalid pair-verify data"),
    (True, "/pair-verify", b"\x01" + bytes(66), "Invalid pair-verify data"),
    (True, "/pair-verify", b"\x00" + bytes(68), "Invalid pair-verify data"),
    (True, "/pair-verify", b"\x02" + bytes(67), None),
])
def test_wrong_sizes_get_no_body(engine, setup, url, body, log_line):
    device = Device()
    with connect(engine) as conn:
        if setup:
            device.pair_setup(conn)
        mark = engine.mark()
        response = post(conn, url, body)
        assert (response.status, response.body) == (200, b"")
        if log_line:
            assert log_line in engine.logs(since=mark)
        assert conn.is_open()


def test_short_pair_setup_leaves_the_session_unset(engine):
    with connect(engine) as conn:
        post(conn, "/pair-setup", bytes(31))
        # Without a set-up and outside PIN mode pair-verify answers nothing.
        assert Verify(Device()).step1(conn).body == b""


def test_failed_key_agreement_is_an_error_without_key_material(engine):
    device = Device()
    with connect(engine) as conn:
        device.pair_setup(conn)
        zero_key = b"\x01\0\0\0" + bytes(32) + device.public_key
        mark = engine.mark()
        response = post(conn, "/pair-verify", zero_key)
        assert (response.status, response.reason, response.body) == (470, "Client Authentication Failure", b"")
        assert "Error initializing pair-verify handshake" in engine.logs(level=3, since=mark)
        # The receiver goes on: the same connection still pairs.
        verify = Verify(device)
        assert verify.run(conn, engine_pk(engine)).status == 200


def engine_pk(engine):
    return bytes.fromhex(engine.pk_hex)
