"""Recording to MP4 over sessions of some length: a recording that SIGTERM
interrupts is finished, and one without audio frames grows while it records."""

import time

from support.mp4_files import decode_errors, streams
from support.receiver_process import RTSP_PORT, Receiver, start_sender, wait_port


def recorder(netns_pair, tmp_path):
    receiver = Receiver(netns_pair, "-mp4", str(tmp_path / "recording"))
    assert receiver.wait_for("Mux renderer initialized")
    wait_port(netns_pair).close()
    return receiver


def start(netns_pair, args, seconds):
    return start_sender(netns_pair, [netns_pair.address["a"], str(RTSP_PORT)], [*args, "--size", "320x240"],
                        seconds=seconds)


def test_sigterm_mid_session_finishes_the_file(netns_pair, tmp_path):
    receiver = recorder(netns_pair, tmp_path)
    sender = start(netns_pair, ["--audio", "eld"], seconds=None)
    try:
        assert receiver.wait_for("Started recording to:", timeout=60)
        assert receiver.wait_for("Begin streaming to GStreamer video pipeline", timeout=60)
        time.sleep(3)
        assert receiver.stop() == 0
        assert any("Stopped recording" in line for line in receiver.lines)
    finally:
        sender.kill()
        sender.communicate(timeout=60)
    path = tmp_path / "recording.1.H264.AAC.mp4"
    (video, frames), (audio, packets) = streams(path)
    assert (video, audio) == ("h264", "aac")
    assert frames >= 30 and packets >= 100
    assert decode_errors(path) == ""


def test_file_grows_while_no_audio_comes(netns_pair, tmp_path):
    receiver = recorder(netns_pair, tmp_path)
    try:
        # Audio is on, but the session sends no sound.
        sender = start(netns_pair, [], seconds="16")
        assert receiver.wait_for("Started recording to:", timeout=60)
        path = tmp_path / "recording.1.H264.AAC.mp4"
        sizes = []
        for _ in range(2):
            time.sleep(5)
            sizes.append(path.stat().st_size)
        out, err = sender.communicate(timeout=120)
        assert sender.returncode == 0, (out, err)
        assert receiver.wait_for("Stopped recording", timeout=30)
    finally:
        assert receiver.stop() == 0
    assert 0 < sizes[0] < sizes[1], sizes
    (video, frames), (audio, packets) = streams(path)
    assert (video, audio, packets) == ("h264", "aac", 0)
    assert frames >= 240
    assert decode_errors(path) == ""
