"""Mirror streams at every chroma format and at the bit depths FFmpeg's
decoders take, on one session per codec. avdec_h264 and avdec_h265 have no
GStreamer picture format for 9 or 14 bits, nor for H.265 gray deeper than 8:
the decoder fails ("Unable to allocate memory") and the next access unit
pushed into it crashes the receiver. FFmpeg refuses 11 and 13 bits (and
H.265 14). The receiver refuses each such stream with its error line before
anything is decoded, and shows the next stream of a depth that decodes on
the same session. Real encoder output where ffmpeg or x264/x265 write the
format; other depths are written into the set of a 10-bit stream."""

import pytest

from sender import mirror, parameter_sets
from support.receiver_process import Receiver, embedding, mirroring, sender_time

pytestmark = pytest.mark.usefixtures("small_quarantine")

FRAME_INTERVAL = (1 << 32) // 30
NINE_BITS = "the decoder cannot output pictures of 9-bit samples"
FOURTEEN_BITS = "the decoder cannot output pictures of 14-bit samples"
OUT_OF_RANGE = "the bit depth is out of the decoder's range"

# (name, pixel format ffmpeg encodes, depth written into its set or None,
# reason of the refusal or None when shown); refused and shown rows take
# turns, so that each refusal follows a stream that played.
ROWS = {
    "h264": [
        ("9-bit 4:2:0", "yuv420p10le", 9, NINE_BITS),
        ("8-bit 4:0:0", "gray", None, None),
        ("14-bit 4:2:2", "yuv422p10le", 14, FOURTEEN_BITS),
        ("10-bit 4:0:0", "gray10le", None, None),
        ("9-bit 4:4:4", "yuv444p10le", 9, NINE_BITS),
        ("10-bit 4:2:2", "yuv422p10le", None, None),
        ("11-bit 4:2:0", "yuv420p10le", 11, OUT_OF_RANGE),
        ("12-bit 4:2:0", "yuv420p10le", 12, None),
        ("14-bit 4:0:0", "gray10le", 14, FOURTEEN_BITS),
        ("10-bit 4:4:4", "yuv444p10le", None, None),
        ("9-bit 4:0:0", "gray10le", 9, NINE_BITS),
        ("8-bit 4:2:0", "yuv420p", None, None),
    ],
    "h265": [
        ("10-bit 4:0:0", "gray10le", None, "the decoder cannot output 4:0:0 pictures of 10-bit samples"),
        ("8-bit 4:0:0", "gray", None, None),
        ("9-bit 4:2:0", "yuv420p10le", 9, NINE_BITS),
        ("12-bit 4:2:2", "yuv422p12le", None, None),
        ("12-bit 4:0:0", "gray12le", None, "the decoder cannot output 4:0:0 pictures of 12-bit samples"),
        ("10-bit 4:4:4", "yuv444p10le", None, None),
        ("14-bit 4:4:4", "yuv444p12le", 14, OUT_OF_RANGE),
        ("12-bit 4:2:0", "yuv420p12le", None, None),
        ("9-bit 4:4:4", "yuv444p10le", 9, NINE_BITS),
        ("8-bit 4:2:0", "yuv420p", None, None),
    ],
}
CHROMA_FORMAT = {"4:0:0": 0, "4:2:0": 1, "4:2:2": 2, "4:4:4": 3}


def row_stream(folder, codec, index, name, pixel_format, depth):
    """The row's stream, each row of its own size: a new size shows that
    its frames reached the sink."""
    width, height = 160 + 16 * index, 128
    data = mirror.encode_with_ffmpeg(codec, folder / f"{codec}-{index}.bin", width, height, pixel_format)
    if depth is not None:
        chroma = CHROMA_FORMAT[name.split()[1]]
        rewrite = ((lambda sps: parameter_sets.h265_sps_with_depth(sps, depth)) if codec == "h265" else
                   (lambda sps: parameter_sets.h264_sps_with_depth(sps, chroma, depth)))
        data = parameter_sets.with_sps(data, codec == "h265", rewrite)
    return mirror.EncodedStream(codec, data, width, height)


@pytest.mark.parametrize("codec", ["h264", "h265"])
def test_each_depth_is_shown_or_refused_before_decoding_and_the_session_goes_on(netns_pair, tmp_path, codec):
    rows = [(name, row_stream(tmp_path, codec, i, name, fmt, depth), reason)
            for i, (name, fmt, depth, reason) in enumerate(ROWS[codec])]
    with embedding(True) as env:
        receiver = Receiver(netns_pair, *(["-h265"] if codec == "h265" else []), env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                for name, encoded, reason in rows:
                    mark = len(receiver.lines)
                    start = sender_time()
                    stream.send(packets.codec(encoded.codec_payload(), start,
                                              geometry=(float(encoded.width), float(encoded.height))))
                    for i, frame in enumerate(encoded.frames):
                        stream.send(packets.video(frame, start + i * FRAME_INTERVAL))
                    expected = (f"mirror picture refused: {reason}; its frames are not decoded" if reason else
                                f"VANTOREL|FRAME|{encoded.width}|{encoded.height}")
                    assert receiver.wait_for(expected, since=mark), name
                    if reason:
                        assert not any("VANTOREL|FRAME|" in line for line in receiver.lines[mark:]), name
                assert conn.teardown([110]).status == 200
        finally:
            assert receiver.stop() == 0, receiver.stderr[-3000:]
    assert not any("GStreamer error" in line for line in receiver.lines)
    assert not any("lost connection with client" in line for line in receiver.lines)
