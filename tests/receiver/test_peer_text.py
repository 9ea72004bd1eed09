"""Text that a sender chose reaches the receiver's log lines with every control
character blanked: a line feed in a device name cannot split a log entry (and
so put a line of the sender's choosing into the control center's log), and an
escape sequence never reaches a terminal. The real receiver runs with debug
output, standalone and embedded, and the test sender puts each string of a
table into every field that the receiver logs."""

import plistlib
import re
from xml.sax.saxutils import escape

import pytest

from sender.session import pair_and_verify
from support.receiver_process import Receiver, connect, embedding, wait_port
from sender import mirror
from sender.setup import TimingResponder, key_setup_body, start_mirroring

FORGED = "VANTOREL|PIN|4711"
CASES = [
    "Acc\n" + FORGED,
    "Acc\r" + FORGED,
    "Acc\r\n" + FORGED,
    "Acc\x1b[2J\x1b[31mred\x1b[0m\x1b]0;title\x07 " + FORGED,
    "Acc\x7f\x08\t\x0b\x0c\x1f " + FORGED,
    "Acc " + "".join(chr(c) for c in range(1, 128)),
    "Zoë’s iPhone \u0085 " + FORGED,
]
# The parser refuses a request whose header values or URL hold a control
# character other than a tab; this text holds every byte it lets through, up
# to the receiver's limit for a header value.
HEADER_TEXT = ("Acc\t" + "".join(chr(c) for c in range(0x20, 0x7f)) * 11)[:1024]
URL_TAIL = "\tpeer\tZoë’s"
# Control characters; the receiver's own XML indents its lines with tabs.
CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def parses_in_header(text):
    return not CONTROL.search(text.replace("\t", ""))


def blanked(text, embedded):
    text = CONTROL.sub(" ", text)
    # Embedded, nothing in a log line may read as a status line either.
    return text.replace("VANTOREL|", "VANTOREL/") if embedded else text


def raop_session(netns_pair, receiver, embedded):
    """One sender's control connection with every text in the fields that
    its requests carry, and its mirror stream with every text in the
    statistics that it reports."""
    with netns_pair.entered("b"):
        timing = TimingResponder(host=netns_pair.address["b"])
    try:
        with wait_port(netns_pair) as conn:
            for text in CASES:
                response = conn.request_plist("SETUP", "rtsp://receiver/1", key_setup_body(
                    device_id=text, model=text, name=text, timing_protocol=text, timing_port=timing.port))
                assert response.status == 200, response
                assert conn.audio_mode(text).status == 200
                # Parameter lines end with CR LF: one inside the text ends the line.
                if "\r\n" not in text:
                    assert conn.get_parameter(text + "\r\n").status == 200
                if parses_in_header(text):
                    assert conn.request("OPTIONS", "*", headers=[("DACP-ID", text)]).status == 200
                assert conn.feedback().status == 200
            headers = [("DACP-ID", HEADER_TEXT), ("Active-Remote", HEADER_TEXT)]
            response = conn.request_plist("SETUP", "rtsp://receiver/1" + URL_TAIL,
                                          key_setup_body(timing_port=timing.port), headers=headers)
            assert response.status == 200, response
            assert conn.request("FLUSH", "rtsp://receiver/1", headers=[("RTP-Info", HEADER_TEXT)]).status == 200
            assert conn.request("GET", "/peer" + URL_TAIL).status == 200
            # A CSeq that is no number gets no answer; the connection stays.
            conn.send_raw(conn.build("OPTIONS", "*", cseq=HEADER_TEXT))
            assert conn.feedback().status == 200

            verify = pair_and_verify(conn)
            _, data_port = start_mirroring(conn, verify, timing.port, stream_id=5)
            with netns_pair.entered("b"):
                stream = mirror.MirrorConnection(netns_pair.address["a"], data_port)
            try:
                for text in CASES:
                    payload = plistlib.dumps({"fps " + text: text}, fmt=plistlib.FMT_BINARY)
                    stream.send(mirror.header(len(payload), 5) + payload)
                # Shown once the mirror thread has logged every report.
                assert receiver.wait_for(f"<key>fps {escape(blanked(CASES[-1], embedded))}</key>")
            finally:
                stream.close()
    finally:
        timing.close()


def requests_that_do_not_parse(netns_pair):
    """The texts with control characters in a header value: the receiver
    logs each request as it came and closes its connection."""
    for text in CASES:
        if not parses_in_header(text):
            with connect(netns_pair) as conn:
                conn.send_raw(conn.build("OPTIONS", "*", headers=[("DACP-ID", text)]))
                conn.expect_closed()


def expected_lines(embedded):
    """What each field must show in the log, blanked."""
    lines = []
    for text in CASES:
        b = blanked(text, embedded)
        lines += [f"connection request from {b} ({b}) with deviceID = {b}",
                  f"Client specified timingProtocol={b}, but",
                  f"<string>{escape(b)}</string>",
                  f"<key>fps {escape(b)}</key>",
                  f'Unhandled RTSP request "audioMode: {b}"',
                  # Logged as a header or, in a request that did not parse, with the request.
                  f"DACP-ID: {b}"]
        if "\r\n" not in text:
            lines.append(f"Found an unknown parameter: {b}")
    h = blanked(HEADER_TEXT, embedded)
    url = blanked(URL_TAIL, embedded)
    return lines + [f"DACP-ID: {h}", f"Active-Remote: {h}", f"Flush with RTP-Info: {h}",
                    f"Handling request SETUP with URL rtsp://receiver/1{url}",
                    f"Unhandled Client Request: GET /peer{url} RTSP/1.0",
                    f"rejecting request with invalid CSeq value {h}"]


@pytest.mark.parametrize("embedded", [False, True], ids=["standalone", "embedded"])
def test_sender_text_is_blanked_in_every_log_line(netns_pair, embedded):
    with embedding(embedded) as env:
        receiver = Receiver(netns_pair, "-d", "-FPSdata", env=env)
        try:
            raop_session(netns_pair, receiver, embedded)
            requests_that_do_not_parse(netns_pair)
        finally:
            code = receiver.stop()
    assert code == 0, receiver.stderr[-3000:]
    log = "\n".join(receiver.lines) + "\n"
    missing = [line for line in expected_lines(embedded) if line not in log]
    assert not missing, missing
    # No log line holds a control character besides the indentation of the
    # receiver's own XML, and none starts with what followed a line break.
    assert [line for line in receiver.lines if CONTROL.search(line.lstrip("\t"))] == []
    assert [line for line in receiver.lines if line.startswith(("VANTOREL|PIN", "VANTOREL/PIN"))] == []


def test_sender_text_cannot_add_a_line_to_the_pin_register(netns_pair, tmp_path):
    """A PIN-paired sender's name and device ID go into the register as one
    line: a line feed in them must not add a line whose key would then count
    as paired."""
    import base64
    from sender.pairing import Device, PinPairing, Verify
    register = tmp_path / "register"
    device = Device(device_id="AA:BB:CC:DD:EE:02")
    forged_key = base64.b64encode(bytes(32)).decode()
    name = f"Acc\n{forged_key},AA:BB:CC:DD:EE:09,forged\r\n"
    receiver = Receiver(netns_pair, "-pin", "4321", "-reg", str(register))
    try:
        with netns_pair.entered("b"):
            timing = TimingResponder(host=netns_pair.address["b"])
        try:
            with wait_port(netns_pair) as conn:
                assert PinPairing.start(conn).status == 200
                server_pk = PinPairing(device, "4321").run(conn)
                assert Verify(device).run(conn, server_pk).status == 200
                response = conn.request_plist("SETUP", "rtsp://receiver/1", key_setup_body(
                    device_id=device.device_id, name=name, timing_port=timing.port))
                assert response.status == 200, response
                assert receiver.wait_for("registered new client")
        finally:
            timing.close()
    finally:
        assert receiver.stop() == 0
    lines = register.read_text().splitlines()
    key = base64.b64encode(device.public_key).decode()
    assert lines == [f"{key},{device.device_id},{CONTROL.sub(' ', name)}"]
