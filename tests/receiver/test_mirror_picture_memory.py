"""A sender whose mirror stream's parameter sets declare a picture of 8192 x
8192, plainly or in sets that GStreamer's parser reads otherwise than the
decoder (H.264 with profile_idc 144, which FFmpeg reads as High profile and
GStreamer's parser without its chroma fields; H.265 whose VUI holds a value
past GStreamer's range): the real receiver refuses each with one error line,
decodes none of its 300 frames, so that its memory grows by less than 64 MiB
while they stream, keeps the session, and shows the frames of the next codec
packet of a normal size."""

import time

import pytest

from sender import mirror, parameter_sets
from support.receiver_process import (Receiver, embedding, memory_kib, mirroring, plays_on, sender_time,
                                      start_stream)

pytestmark = pytest.mark.usefixtures("small_quarantine")

FRAMES = 300
FPS = 30
GROWTH_LIMIT_KIB = 64 * 1024
NOT_DECODED = "; its frames are not decoded until parameter sets within the limit arrive"
ABOVE = "*** ERROR: mirror picture of 8192 x 8192 refused: above the limit of 4096 x 4096" + NOT_DECODED
PROFILE_144 = ("*** ERROR: mirror picture refused: H.264 profile_idc 144 is read differently by the stream's parser "
               "and its decoder" + NOT_DECODED)


def profile_144(sps):
    """A High profile set (100) as profile_idc 144: FFmpeg reads its fields as
    before, GStreamer's parser without chroma format, bit depths and scaling
    lists."""
    assert sps[1] == 100
    return sps[:1] + bytes([144]) + sps[2:]


def chroma_sample_loc_6(folder):
    """An x265 stream whose VUI says chroma_sample_loc_type_top_field 6 (x265
    writes 4, one bit less; GStreamer's parser takes up to 5, FFmpeg does not
    check), its picture size rewritten to 8192 x 8192. The field is where the
    sets of chromaloc=4 and chromaloc=5 first differ: 00101 and 00110."""
    data, sets = {}, {}
    for loc in (4, 5):
        data[loc] = mirror.encode("h265", folder / f"loc{loc}.h265", frames=10, key_interval=10, pattern="black",
                                  fast=True, options=[f"option-string=chromaloc={loc}"])
        sets[loc] = parameter_sets.payload_bits(mirror.EncodedStream("h265", data[loc], 0, 0).parameter_sets["sps"])
    differ = next(i for i, (a, b) in enumerate(zip(sets[4], sets[5])) if a != b)

    def rewrite(sps):
        bits = parameter_sets.payload_bits(sps)
        bits = bits[:differ] + "1" + bits[differ + 1:]
        return parameter_sets.h265_sps_with_size(parameter_sets.unit_of_bits(bits), 8192, 8192)

    return mirror.EncodedStream("h265", parameter_sets.with_sps(data[4], True, rewrite), 8192, 8192)


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """Per case the refused stream and its error line: ten black pictures (a
    key frame and nine that refer to it); per codec a moving picture each of
    two small sizes."""
    folder = tmp_path_factory.mktemp("media")

    def stream(codec, width, height, frames, pattern, fast=True, options=()):
        data = mirror.encode(codec, folder / f"{width}x{height}.{codec}", width, height, frames=frames,
                             key_interval=frames, pattern=pattern, fast=fast, options=options)
        return mirror.EncodedStream(codec, data, width, height)

    # High profile (8x8 transforms) with B-frames (picture order counts of
    # type 0), some 200 KB: GStreamer's parser reads its set as profile 144
    # as 16 x 160.
    large = stream("h264", 8192, 8192, 10, "black", fast=False,
                   options=["speed-preset=ultrafast", "dct8x8=true", "bframes=2", "b-adapt=false", "bitrate=4000"])
    profile_144_data = parameter_sets.with_sps((folder / "8192x8192.h264").read_bytes(), False, profile_144)
    return {
        "h264-8192": ("h264", large, ABOVE),
        "h264-profile-144": ("h264", mirror.EncodedStream("h264", profile_144_data, 8192, 8192), PROFILE_144),
        "h265-vui-chroma-loc-6": ("h265", chroma_sample_loc_6(folder), ABOVE),
        "h264": (stream("h264", 320, 240, 3, "ball"), stream("h264", 160, 128, 3, "ball")),
        "h265": (stream("h265", 320, 240, 3, "ball"), stream("h265", 160, 128, 3, "ball")),
    }


@pytest.mark.parametrize("case", ["h264-8192", "h264-profile-144", "h265-vui-chroma-loc-6"])
def test_a_refused_picture_is_not_decoded_and_the_next_codec_packet_plays(netns_pair, encoded, case):
    codec, large, refused = encoded[case]
    first, following = encoded[codec]
    with embedding(True) as env:
        receiver = Receiver(netns_pair, *(["-h265"] if codec == "h265" else []), env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                start_stream(receiver, stream, packets, first)
                assert receiver.wait_for("VANTOREL|FRAME|320|240")
                before = memory_kib(receiver.proc.pid)
                start = sender_time()
                stream.send(packets.codec(large.codec_payload(), start, geometry=(8192.0, 8192.0)))
                for i in range(FRAMES):
                    stream.send(packets.video(large.frames[i % len(large.frames)], start + i * ((1 << 32) // FPS)))
                    time.sleep(1 / FPS)
                stream.wait_acknowledged()
                time.sleep(1)
                growth = memory_kib(receiver.proc.pid)["VmHWM"] - before["VmHWM"]
                plays_on(receiver, stream, packets, following)
                assert conn.teardown([110]).status == 200
        finally:
            assert receiver.stop() == 0
    assert growth < GROWTH_LIMIT_KIB, f"grew by {growth // 1024} MiB"
    assert [line for line in receiver.lines if "mirror picture" in line and "refused" in line] == [refused]
    assert not any("VANTOREL|FRAME|8192" in line for line in receiver.lines)
    assert not any("lost connection with client" in line for line in receiver.lines)
