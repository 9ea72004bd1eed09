"""The decoders of the mirror pipeline: only FFmpeg's, whose reading of the
parameter sets the receiver's picture size reader models. An H.265 set whose
conformance window is larger than its picture of 320 x 240 passes the reader
(FFmpeg ignores such a window), while h265parse puts a height of 2^32 - 160
in its caps; avdec_h265 refuses them, and decodebin fell back to libde265dec,
which decoded an access unit before it failed. No other decoder sees the
stream: the pipeline fails, the receiver stays up."""

from sender import mirror, parameter_sets
from support.receiver_process import Receiver, embedding, mirroring, sender_time

FRAME_INTERVAL = (1 << 32) // 30


def test_no_decoder_but_ffmpegs_sees_a_stream_ffmpeg_refuses(netns_pair, tmp_path):
    data = mirror.encode("h265", tmp_path / "frames.h265", 320, 240, frames=6, key_interval=3)
    # 200 chroma rows below: 400 rows of a picture 240 high.
    data = parameter_sets.with_sps(data, True, lambda sps: parameter_sets.h265_sps_with_window(sps, 0, 0, 0, 200))
    encoded = mirror.EncodedStream("h265", data, 320, 240)
    with embedding(True) as env:
        receiver = Receiver(netns_pair, "-h265", "-d", env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                start = sender_time()
                stream.send(packets.codec(encoded.codec_payload(), start, geometry=(320.0, 240.0)))
                for i, units in enumerate(encoded.frames):
                    stream.send(packets.video(units, start + i * FRAME_INTERVAL))
                failed = receiver.wait_for("GStreamer error (video)", timeout=10)
            assert receiver.proc.poll() is None
        finally:
            assert receiver.stop() == 0, receiver.stderr[-3000:]
    plugged = [line for line in receiver.lines if "dec" in line and "bus message" in line]
    assert not [line for line in plugged if "libde265dec" in line], plugged
    assert [line for line in plugged if "avdec_h265" in line] and failed, plugged
