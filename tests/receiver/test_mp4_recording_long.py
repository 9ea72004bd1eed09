"""Recording to MP4 over sessions of some length: a recording that SIGTERM
interrupts is finished, also when its file takes longer to finish than the
stop's bound of 4 s (the bound cut it, and the engine was stopped first),
and one without audio frames grows while it records."""

import time

import pytest

from support.mp4_files import decode_errors, finalised, streams, top_level_boxes
from support.receiver_process import RTSP_PORT, Receiver, slow_file_writes, start_sender, wait_port

STOP_BOUND = 4


def recorder(netns_pair, tmp_path, env=None):
    receiver = Receiver(netns_pair, "-mp4", str(tmp_path / "recording"), env=env)
    assert receiver.wait_for("Mux renderer initialized")
    wait_port(netns_pair).close()
    return receiver


def start(netns_pair, args, seconds):
    return start_sender(netns_pair, [netns_pair.address["a"], str(RTSP_PORT)], [*args, "--size", "320x240"],
                        seconds=seconds)


@pytest.mark.parametrize("write_ms", [0, 600], ids=["disk at speed", "each write of the finish 0.6 s late"])
def test_sigterm_mid_session_finishes_the_file(netns_pair, tmp_path, write_ms):
    slow_now = tmp_path / "slow-now"
    env = slow_file_writes(tmp_path / "recording.", slow_now, write_ms) if write_ms else None
    receiver = recorder(netns_pair, tmp_path, env)
    sender = start(netns_pair, ["--audio", "eld"], seconds=None)
    try:
        assert receiver.wait_for("Started recording to:", timeout=60)
        assert receiver.wait_for("Begin streaming to GStreamer video pipeline", timeout=60)
        time.sleep(3)
        slow_now.touch()
        stopped = time.monotonic()
        assert receiver.stop() == 0
        took = time.monotonic() - stopped
        assert any("Stopped recording" in line for line in receiver.lines)
    finally:
        sender.kill()
        sender.communicate(timeout=60)
    if write_ms:
        # The finish must outlast the bound, or the row shows nothing.
        assert took > STOP_BOUND, took
    path = tmp_path / "recording.1.H264.AAC.mp4"
    assert finalised(path), top_level_boxes(path)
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
