"""A sender whose H.264 set declares 9-bit 4:2:0 (profile 110), with the
slices of an 8-bit encoder behind it, sent three access units at a time, 20
times. avdec_h264 has no GStreamer picture format for 9 bits and fails on such
a set, and access units pushed into the failed decoder crashed the receiver
(SIGSEGV in avcodec_send_packet) in most runs. The picture reader refuses the
set, so that no unit of the stream reaches the decoder: one refusal line and
no GStreamer error; the receiver stays up, keeps the session and plays the
next stream of 8 bits. That nothing reaches a decoder after its error is shown
by the renderer's own tests (tests/support-video/test_video_renderer.cpp)."""

import time

import pytest

from sender import mirror
from support.receiver_process import Receiver, embedding, mirroring, plays_on, sender_time, start_stream

pytestmark = pytest.mark.usefixtures("small_quarantine")

NINE_BIT_SPS = bytes.fromhex("676e0028a48b40a0fc80")  # 320 x 240, 4:2:0, 9-bit
BURSTS = 20
FRAME_INTERVAL = (1 << 32) // 30
REFUSED = ("mirror picture refused: the decoder cannot output pictures of 9-bit samples; its frames are not "
           "decoded until parameter sets within the limit arrive")


def bursts(stream, packets, codec_payload, frames, count):
    """`count` times the codec packet and three access units in one send."""
    for burst in range(count):
        start = sender_time()
        data = packets.codec(codec_payload, start)
        data += b"".join(packets.video(frames[i], start + i * FRAME_INTERVAL) for i in range(3))
        stream.send(data)
        time.sleep(0.1)


def test_bursts_of_a_stream_the_decoder_cannot_output_leave_the_receiver_up(netns_pair, tmp_path):
    def encode(width, height):
        data = mirror.encode("h264", tmp_path / f"{width}.h264", width, height, frames=3, key_interval=3)
        return mirror.EncodedStream("h264", data, width, height)

    normal, following = encode(320, 240), encode(160, 128)
    nine_bits = mirror.codec_payload_h264(NINE_BIT_SPS, normal.parameter_sets["pps"])
    with embedding(True) as env:
        receiver = Receiver(netns_pair, env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                start_stream(receiver, stream, packets, normal)
                assert receiver.wait_for("VANTOREL|FRAME|320|240")
                bursts(stream, packets, nine_bits, normal.frames, BURSTS)
                stream.wait_acknowledged()
                assert receiver.wait_for(REFUSED)
                assert receiver.proc.poll() is None
                plays_on(receiver, stream, packets, following)
                assert conn.teardown([110]).status == 200
        finally:
            assert receiver.stop() == 0, receiver.stderr[-3000:]
    assert [line for line in receiver.lines if "mirror picture refused" in line] == ["*** ERROR: " + REFUSED]
    assert not any("GStreamer error" in line for line in receiver.lines)
    assert not any("lost connection with client" in line for line in receiver.lines)
