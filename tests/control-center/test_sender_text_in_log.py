"""A sender's text in the control center's log: vantorel runs the real
receiver, a sender sets up with a name, model and device ID that hold line
breaks and escape sequences, and each of the receiver's log lines stays one
entry of the log, its text blanked. The control center runs in network
namespace "a" (the receiver's mDNS needs multicast), the sender in "b"."""
import os
import re

from receiver.conftest import netns_pair  # noqa: F401 (a fixture)
from sender.client import RtspConnection
from sender.setup import TimingResponder, key_setup_body

RTSP_PORT = 48001  # the HTTP/RTSP port of the control center's "-p 48000"
START_LINE = "AirPlay-Empfänger startet: "
SLOW = 60  # generous limit for waits that a sanitizer build slows down
ENTRY_START = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}  ")


def test_sender_text_stays_one_log_entry(netns_pair, centers):
    cc = centers("center", program_folder=os.environ["VANTOREL_BIN_DIR"])
    cc.write_settings("", wizard_done=True)
    # The GL sink's driver is unloaded before the receiver exits, so what it
    # keeps would show as leaks without a module to suppress them by.
    cc.env["ASAN_OPTIONS"] = "detect_leaks=0"
    process = cc.start(prefix=netns_pair.command("a", []))
    cc.main_window(process)
    cc.wait_for_log(START_LINE, timeout=SLOW)
    cc.wait_for_log("Ton an", timeout=SLOW)  # the receiver is READY

    with netns_pair.entered("b"):
        timing = TimingResponder(host=netns_pair.address["b"])
        conn = cc.wait_for(lambda: _connect(netns_pair.address["a"]), "the receiver's port", timeout=SLOW)
    try:
        body = key_setup_body(name="Acc\nVANTOREL|PIN|4711", model="iPhone\x1b[2J\x1b[31m",
                              device_id="AA:BB\r\nCC\x7f", timing_port=timing.port)
        assert conn.request_plist("SETUP", "rtsp://receiver/1", body).status == 200
        assert conn.audio_mode("speech\r\nFORGED entry").status == 200
        cc.wait_for_log('Unhandled RTSP request "audioMode: speech', timeout=SLOW)
    finally:
        conn.close()
        timing.close()
    assert cc.close(process) == 0

    entries = cc.log_entries()
    assert "connection request from Acc VANTOREL/PIN|4711 (iPhone [2J [31m) with deviceID = AA:BB  CC" in entries
    assert 'Unhandled RTSP request "audioMode: speech  FORGED entry"' in entries
    # One line per entry: every line of the file starts an entry (but for the
    # detail that a firewall status writes under its message), and no line
    # holds a control character.
    lines = cc.log().split("\n")[:-1]
    details = {i + 1 for i, line in enumerate(lines) if re.search(r"  (Firewall-|Die Windows-Firewall|Dein Netzwerk)", line)}
    assert [line for i, line in enumerate(lines) if not ENTRY_START.match(line) and i not in details] == []
    assert [line for line in lines if re.search(r"[\x00-\x1f\x7f]", line)] == []
    # Nothing after a line break became an entry of its own.
    assert not [entry for entry in entries if entry.startswith(("VANTOREL", "FORGED"))]


def _connect(address):
    try:
        return RtspConnection(address, RTSP_PORT)
    except OSError:
        return None
