"""The receiver program run as a user runs it: it advertises itself, answers a
sender, and ends cleanly on a signal. It runs in one network namespace and the
test's client in the other, since mDNS needs a multicast-capable interface."""

import os
import signal
import subprocess
import time

import pytest

from sender import discovery
from sender.session import pair_and_verify
from support.receiver_process import (RTSP_PORT, Receiver, default_receiver_path, embedding, ppm_pixels, reddish,
                                      wait_port)


def browse(netns_pair, service, timeout=6):
    with netns_pair.entered("b"):
        return discovery.browse(service, timeout, interfaces=[netns_pair.address["b"]])


def test_receiver_advertises_answers_and_ends_on_a_signal(netns_pair, tmp_path):
    dacp = tmp_path / "dacp.txt"
    receiver = Receiver(netns_pair, "-dacp", str(dacp))
    try:
        conn = wait_port(netns_pair)
        with conn:
            info = conn.request("GET", "/info").plist()
            assert info["name"] == "Testbox"
            # A sender's remote-control identity is exported while it is connected.
            response = conn.request("OPTIONS", "*", headers=[("DACP-ID", "1A2B3C4D5E6F7081"),
                                                            ("Active-Remote", "1234567890")])
            assert response.status == 200
            assert dacp.read_text() == "1A2B3C4D5E6F7081\n1234567890\n"
        airplay = browse(netns_pair, "_airplay._tcp.local.")
        assert [info.port for info in airplay.values()] == [RTSP_PORT]
        assert any(name.startswith("Testbox.") for name in airplay)
        # The last connection closing removes the export file.
        deadline = time.monotonic() + 5
        while dacp.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not dacp.exists()
    finally:
        code = receiver.stop(signal.SIGTERM)
    assert code == 0
    assert "Stopping RAOP Server..." in receiver.lines


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP])
def test_signals_during_start_up_end_with_code_zero(netns_pair, sig):
    receiver = Receiver(netns_pair)
    # Wait for the first line, then interrupt whatever start-up step runs now.
    assert receiver.wait_for("Taviro 1.74")
    assert receiver.stop(sig) == 0


def mirror_once(netns_pair, receiver, encoded, stream_id, while_mirroring=None, decoded="async-done",
                name="Test Phone", keep_alive=False, model="iPhone14,2", repeats=1):
    """One mirroring session of a fresh sender; returns the expected access
    units once the receiver's pipeline has decoded the stream.
    while_mirroring(conn, stream) runs before the sender hangs up, which it
    does without TEARDOWN; `decoded` is the output line that shows a decoded
    frame; with keep_alive the sender sends POST /feedback every 2 s until
    it hangs up. The stream is sent `repeats` times in a row, each time from
    its codec packet on."""
    from sender.mirror import MirrorConnection, MirrorPackets
    from sender.setup import TimingResponder, start_mirroring

    mark = len(receiver.lines)
    with wait_port(netns_pair) as conn:
        with netns_pair.entered("b"):
            timing = TimingResponder(host=netns_pair.address["b"])
        feedback = conn.keep_alive() if keep_alive else None
        try:
            verify = pair_and_verify(conn)
            key, data_port = start_mirroring(conn, verify, timing.port, stream_id=stream_id, name=name, model=model)
            packets, data, expected = MirrorPackets(key, stream_id), b"", []
            for _ in range(repeats):
                more, units = packets.stream(encoded, first_index=len(expected))
                data, expected = data + more, expected + units
            with netns_pair.entered("b"):
                stream = MirrorConnection(netns_pair.address["a"], data_port)
            stream.send(data)
            # The receiver keeps time with the sender meanwhile.
            assert timing.wait_requests(2) >= 2
            # The frames reach the sink decoded: the pipeline completes its preroll.
            assert receiver.wait_for("Begin streaming to GStreamer video pipeline", since=mark)
            assert receiver.wait_for(decoded, since=mark)
            if while_mirroring:
                while_mirroring(conn, stream)
            stream.close()
        finally:
            if feedback:
                feedback.stop()
            timing.close()
    return expected


START_CODE = b"\x00\x00\x00\x01"


# The video dump: without a limit one file of every access unit; with a limit
# a new numbered file at each sequence parameter set (from each codec packet:
# frames 0 and 10 here), holding at most that many frames. Each file ends
# with a start code.
@pytest.mark.parametrize("limit, files", [
    ([], {"video.h264": slice(0, 20)}),
    (["3"], {"video.1.h264": slice(0, 3), "video.2.h264": slice(10, 13)}),
], ids=["whole", "limit-3"])
def test_sender_mirrors_a_real_stream_end_to_end(netns_pair, tmp_path, limit, files):
    from sender import mirror

    encoded = mirror.EncodedStream("h264", mirror.encode("h264", tmp_path / "source.h264", 320, 240, 10), 320, 240)
    # Started under the default receiver's name, it also reports the mirroring request.
    dump = tmp_path / "video"
    receiver = Receiver(netns_pair, "-d", "-vdmp", *limit, str(dump), program=default_receiver_path())
    try:
        expected = mirror_once(netns_pair, receiver, encoded, stream_id=7, repeats=2)
        # The mirror stream is read to its end, each frame dumped as it is read.
        assert receiver.wait_for("raop_rtp_mirror tcp socket was closed by client")
        assert receiver.wait_for("Bildschirmsynchronisierung angefordert")
        # The stream key is never written to the log, not even in debug output.
        lines = receiver.lines
        logged = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.strip() == "<key>ekey</key>"]
        assert logged and all(line.strip() == "<string>(not logged)</string>" for line in logged)
    finally:
        code = receiver.stop(signal.SIGTERM)
    assert code == 0
    assert [i for i, unit in enumerate(expected) if unit[4] & 0x1f == 7] == [0, 10]
    # Every access unit reached the renderer intact.
    assert {path.name: path.read_bytes() for path in tmp_path.glob("video*.h264")} == {
        name: b"".join(expected[frames]) + START_CODE for name, frames in files.items()}


@pytest.mark.parametrize("pin_option, embedded, shown", [(["-pin", "4321"], False, False), (["-pin"], False, True),
                                                          (["-pin"], True, False)])
def test_pin_picture_only_for_a_random_pin(netns_pair, pin_option, embedded, shown):
    """Embedded, the control center shows the PIN and logs the receiver's
    output: only the status line carries it."""
    from sender.pairing import PinPairing
    with embedding(embedded) as env:
        receiver = Receiver(netns_pair, *pin_option, env=env)
        try:
            with wait_port(netns_pair) as conn:
                assert PinPairing.start(conn).status == 200
                assert receiver.wait_for("AS AIRPLAY PASSWORD")
        finally:
            assert receiver.stop() == 0
    picture_rows = [line for line in receiver.lines if line.startswith(" " * 10) and line.strip()]
    assert bool(picture_rows) == shown
    assert not any("4321" in line for line in receiver.lines)
    assert any(line.startswith("VANTOREL|PIN|") for line in receiver.lines) == embedded


def test_embedded_receiver_shows_the_mirrored_picture_in_its_host(netns_pair, tmp_path):
    from sender import mirror
    from support.x11 import Host, XServer, require_xvfb

    require_xvfb()
    encoded = mirror.EncodedStream(
        "h264", mirror.encode("h264", tmp_path / "red.h264", 320, 240, 10, pattern="red"), 320, 240)
    server = XServer()
    host = Host(server.display, 640, 480)
    # The GL sink's driver is unloaded before exit, so what it keeps shows up as
    # leaks without a module to suppress them by: no leak scan for this run.
    receiver = Receiver(netns_pair, "-vs", "glimagesink force-aspect-ratio=true",
                        env={"VANTOREL_EMBEDDED": "1", "VANTOREL_HWND": str(host.xid), "DISPLAY": server.display,
                             "ASAN_OPTIONS": "detect_leaks=0"})
    snapshot = tmp_path / "shot.ppm"

    def check_picture(conn, stream):
        receiver.proc.stdin.write(f"SNAPSHOT {snapshot}\n")
        receiver.proc.stdin.flush()
        assert receiver.wait_for("VANTOREL|SNAPSHOT|OK")
        width, height, pixels = ppm_pixels(snapshot.read_bytes())
        assert (width, height) == (320, 240)
        middle = (height // 2 * width + width // 2) * 3
        assert reddish(pixels[middle:middle + 3])
        # The picture is on screen inside the host window.
        grab = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "40x40",
                               "-i", f"{server.display}+{Host.LEFT + 300},{Host.TOP + 220}", "-frames:v", "1",
                               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=30)
        assert grab.returncode == 0, grab.stderr
        assert reddish(grab.stdout[20 * 40 * 3 + 20 * 3:20 * 40 * 3 + 20 * 3 + 3])
        mark = len(receiver.lines)
        assert conn.request_plist("TEARDOWN", "rtsp://receiver/1", {"streams": [{"type": 110}]}).status == 200
        assert receiver.wait_for("VANTOREL|IDLE", since=mark)

    try:
        assert receiver.wait_for("VANTOREL|READY")
        # A sender's name that tries to pass for a status line.
        mirror_once(netns_pair, receiver, encoded, stream_id=9, while_mirroring=check_picture,
                    decoded="VANTOREL|FRAME|320|240", name="Phone\nVANTOREL|PIN|0000")

        receiver.proc.stdin.write("STOP\n")
        receiver.proc.stdin.flush()
        code = receiver.wait(20)
        assert code == 0, receiver.stderr[-3000:]
    finally:
        receiver.stop()
        host.close()
        server.stop()
    assert receiver.lines.count("VANTOREL|READY") == 1
    assert not any("VANTOREL|PIN" in line for line in receiver.lines)
    assert any("VANTOREL/PIN|0000" in line for line in receiver.lines)


# Host 320 x 240 and a portrait picture of 240 x 320 (3:4): covering the host
# makes the picture 427 high, centred.
@pytest.mark.parametrize("model, wanted", [("iPad13,4", (0, -93, 320, 427)), ("iPhone14,2", (0, 0, 320, 240))])
def test_ipad_fill_follows_the_admitted_clients_model(netns_pair, tmp_path, model, wanted):
    """With iPad fill on, only an iPad's picture covers the host window; any
    other device's picture fits inside it."""
    from sender import mirror
    from support.x11 import Host, XServer, require_xvfb

    require_xvfb()
    encoded = mirror.EncodedStream(
        "h264", mirror.encode("h264", tmp_path / "portrait.h264", 240, 320, 10), 240, 320)
    server = XServer()
    host = Host(server.display, 320, 240)
    receiver = Receiver(netns_pair, env={"VANTOREL_EMBEDDED": "1", "VANTOREL_HWND": str(host.xid),
                                         "DISPLAY": server.display, "VANTOREL_IPAD_FILL": "1"})

    def check_window(conn, stream):
        # The window is fitted at every command poll before the commands are
        # read: the second answer comes from a poll that fitted it after the
        # picture's size was known.
        for _ in range(2):
            mark = len(receiver.lines)
            receiver.proc.stdin.write("IPAD_FILL 1\n")
            receiver.proc.stdin.flush()
            assert receiver.wait_for("VANTOREL|IPAD_FILL|1", since=mark)
        host.wait_child(wanted)

    try:
        assert receiver.wait_for("VANTOREL|READY")
        mirror_once(netns_pair, receiver, encoded, stream_id=3, while_mirroring=check_window,
                    decoded="VANTOREL|FRAME|240|320", model=model)
    finally:
        code = receiver.stop()
        host.close()
        server.stop()
    assert code == 0


# The audio dump: with a limit the file ends after that many frames, and no
# other follows while the stream keeps its kind.
@pytest.mark.parametrize("limit, frames", [([], slice(None)), (["25"], slice(0, 25))], ids=["whole", "limit-25"])
def test_sender_streams_alac_audio_end_to_end(netns_pair, tmp_path, limit, frames):
    from sender.audio import AudioSender, AudioStream, alac_frames
    from sender.setup import TimingResponder, key_setup_body, session_key

    dump = tmp_path / "audio"
    receiver = Receiver(netns_pair, "-d", "-admp", *limit, str(dump))
    try:
        conn = wait_port(netns_pair)
        with conn:
            with netns_pair.entered("b"):
                timing = TimingResponder(host=netns_pair.address["b"])
                sender = AudioSender(host=netns_pair.address["a"])
            try:
                verify = pair_and_verify(conn)
                ekey, eiv = os.urandom(16), os.urandom(16)
                response = conn.request_plist("SETUP", "rtsp://receiver/1",
                                              key_setup_body(ekey=ekey, eiv=eiv, timing_port=timing.port))
                assert response.status == 200
                sender.stream = AudioStream(session_key(ekey, verify.secret), eiv, alac_frames(60), first_seq=65500)
                sender.setup(conn)
                assert receiver.wait_for("start audio connection, format ALAC 44100/16/2")
                sender.sync(0, first=True)
                time.sleep(0.05)
                # Sent out of order around the 65535 -> 0 wrap, one packet twice.
                order = sender.stream.order
                sender.send_seqs(order[:30] + [order[31], order[30], order[31]] + order[32:], pause=0.008)
                # The decrypted frames decode: the audio pipeline completes its preroll.
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not any(
                        "audio bus message" in line and "async-done" in line for line in receiver.lines):
                    time.sleep(0.05)
                assert any("audio bus message" in line and "async-done" in line for line in receiver.lines)
                assert not any("invalid  audio frame" in line or "GStreamer error" in line for line in receiver.lines)
                sent = sender.stream.frames
            finally:
                sender.close()
                timing.close()
    finally:
        code = receiver.stop(signal.SIGTERM)
    assert code == 0
    # Every frame reached the program once, in order and decrypted.
    assert {path.name: path.read_bytes() for path in tmp_path.glob("audio.*")} == {
        "audio.1.alac": b"".join(sent[frames])}
