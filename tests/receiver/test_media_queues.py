"""A sender that sends its mirror stream faster than the receiver shows or
records it: the real receiver, paused by a stopping codec packet, holding
frames stamped ten seconds ahead in its syncing sink, or recording frames that
all carry one time, keeps a bounded part of 300 frames of 1 MiB, warns once
that it drops the oldest, and goes on as before."""

import time

import pytest

from sender import mirror
from sender.mirror import OPTION_STOPPING
from support.mp4_files import streams
from support.receiver_process import Receiver, connect, embedding, memory_kib, mirroring, sender_time, start_stream

pytestmark = pytest.mark.usefixtures("small_quarantine")

FRAMES = 300
FRAME_BYTES = 1 << 20
GROWTH_LIMIT_KIB = 96 * 1024
DROPPING = "*** WARNING: GStreamer video source full: dropping its oldest frames"
RECORDER_DROPPING = "*** WARNING: GStreamer recorder video source full: dropping its oldest frames"


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """Key frames only, so that whichever frames are dropped, the rest decode."""
    folder = tmp_path_factory.mktemp("media")
    return {size: mirror.EncodedStream("h264", mirror.encode("h264", folder / f"{size[0]}.h264", *size, frames=10,
                                                             key_interval=1), *size)
            for size in ((320, 240), (160, 128))}


def send_large_frames(stream, packets, encoded, times):
    """One frame of 1 MiB per time, each a key frame with filler data."""
    for i, t in enumerate(times):
        stream.send(packets.video(mirror.padded(encoded.frames[i % len(encoded.frames)], FRAME_BYTES), t))
    stream.wait_acknowledged()
    # What the receiver's socket still held is read at once.
    time.sleep(1)


def growth_kib(receiver, before):
    return memory_kib(receiver.proc.pid)["VmHWM"] - before["VmHWM"]


def teardown_mirroring(conn):
    assert conn.teardown([110]).status == 200


def test_paused_stream_keeps_a_bounded_part_and_plays_on_after_the_next_codec_packet(netns_pair, encoded):
    first, second = encoded[(320, 240)], encoded[(160, 128)]
    with embedding(True) as env:
        receiver = Receiver(netns_pair, env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                before = start_stream(receiver, stream, packets, first)
                assert receiver.wait_for("VANTOREL|FRAME|320|240")
                paused = sender_time()
                stream.send(packets.codec(first.codec_payload(), paused, option=OPTION_STOPPING))
                send_large_frames(stream, packets, first, [paused] * FRAMES)
                mark = len(receiver.lines)
                resumed = sender_time()
                stream.send(packets.codec(second.codec_payload(), resumed, geometry=(160.0, 128.0)))
                stream.send(packets.video(second.frames[0], resumed))
                assert receiver.wait_for("VANTOREL|FRAME|160|128", since=mark)
                assert growth_kib(receiver, before) < GROWTH_LIMIT_KIB
                teardown_mirroring(conn)
        finally:
            assert receiver.stop() == 0
    assert receiver.lines.count(DROPPING) == 1


def test_frames_ten_seconds_ahead_keep_a_bounded_part_until_teardown(netns_pair, encoded):
    stream_320 = encoded[(320, 240)]
    receiver = Receiver(netns_pair)
    try:
        with mirroring(netns_pair) as (conn, stream, packets):
            before = start_stream(receiver, stream, packets, stream_320)
            # Ten seconds ahead from the first on: the sink holds them even
            # where sending takes seconds.
            send_large_frames(stream, packets, stream_320, [sender_time(ahead=10 + i / 30) for i in range(FRAMES)])
            assert growth_kib(receiver, before) < GROWTH_LIMIT_KIB
            teardown_mirroring(conn)
        # The receiver serves the next sender.
        assert connect(netns_pair).info().status == 200
    finally:
        assert receiver.stop() == 0
    assert receiver.lines.count(DROPPING) == 1


def test_recording_of_frames_with_one_time_keeps_a_bounded_part_and_is_finished(netns_pair, encoded, tmp_path):
    stream_320 = encoded[(320, 240)]
    receiver = Receiver(netns_pair, "-mp4", str(tmp_path / "recording"))
    try:
        with mirroring(netns_pair) as (conn, stream, packets):
            before = start_stream(receiver, stream, packets, stream_320)
            send_large_frames(stream, packets, stream_320, [sender_time()] * FRAMES)
            assert growth_kib(receiver, before) < GROWTH_LIMIT_KIB
            teardown_mirroring(conn)
        assert receiver.wait_for("Stopped recording", timeout=30)
    finally:
        assert receiver.stop() == 0
    assert receiver.lines.count(RECORDER_DROPPING) == 1
    assert not any("Mux pipeline error" in line for line in receiver.lines)
    # A finished file: its index is written, and it holds what was not dropped.
    ((video, frames), (audio, packets)) = streams(tmp_path / "recording.1.H264.AAC.mp4")
    assert (video, audio, packets) == ("h264", "aac", 0)
    assert 0 < frames < FRAMES
