"""The picture size that a mirror stream's parameter sets declare, judged
before the decoder sees them, on the real receiver embedded under Xvfb: a
picture wider than the cap, declared by an H.265 codec packet or by parameter
sets inside an H.264 frame, is refused with one error and not shown, and the
next codec packet within the cap plays; a 4K H.265 stream plays as before."""

import pytest

from sender import mirror
from support.receiver_process import Receiver, embedding, mirroring, sender_time, start_stream

# Wider than the cap of 4096, yet small to encode and to decode.
WIDE = (4352, 256)
REFUSED = (f"*** ERROR: mirror picture of {WIDE[0]} x {WIDE[1]} refused: above the limit of 4096 x 4096; its frames "
           "are not decoded until parameter sets within the limit arrive")


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """Three frames each, a key frame first: black for the wide and the 4K
    pictures, moving for the small ones."""
    folder = tmp_path_factory.mktemp("media")

    def stream(codec, width, height, pattern="ball"):
        data = mirror.encode(codec, folder / f"{width}x{height}.{codec}", width, height, frames=3, key_interval=3,
                             pattern=pattern, fast=True)
        return mirror.EncodedStream(codec, data, width, height)

    return {
        ("h264", "wide"): stream("h264", *WIDE, pattern="black"),
        ("h264", "first"): stream("h264", 320, 240),
        ("h264", "next"): stream("h264", 160, 128),
        ("h265", "wide"): stream("h265", *WIDE, pattern="black"),
        ("h265", "first"): stream("h265", 320, 240),
        ("h265", "next"): stream("h265", 3840, 2160, pattern="black"),
    }


def send_frames(stream, packets, frames, start):
    """Frames at 30 per second of sender time from `start` on."""
    for i, units in enumerate(frames):
        stream.send(packets.video(units, start + i * ((1 << 32) // 30)))


def send_codec_packet_and_frames(stream, packets, encoded):
    start = sender_time()
    stream.send(packets.codec(encoded.codec_payload(), start, geometry=(float(encoded.width), float(encoded.height))))
    send_frames(stream, packets, encoded.frames, start)


def send_parameter_sets_inside_a_frame(stream, packets, encoded):
    """The parameter sets in the encrypted video payload of the key frame, as
    an encoder writes them into its stream, with no codec packet."""
    send_frames(stream, packets, [encoded.parameter_set_list() + encoded.frames[0], *encoded.frames[1:]],
                sender_time())


@pytest.mark.parametrize("codec, deliver", [
    ("h265", send_codec_packet_and_frames),
    ("h264", send_parameter_sets_inside_a_frame),
], ids=["h265-codec-packet", "h264-inside-a-frame"])
def test_a_picture_above_the_cap_is_refused_until_a_codec_packet_within_it(netns_pair, encoded, codec, deliver):
    wide, first, following = (encoded[(codec, kind)] for kind in ("wide", "first", "next"))
    with embedding(True) as env:
        receiver = Receiver(netns_pair, *(["-h265"] if codec == "h265" else []), env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                start_stream(receiver, stream, packets, first)
                assert receiver.wait_for("VANTOREL|FRAME|320|240")
                deliver(stream, packets, wide)
                assert receiver.wait_for(REFUSED)
                mark = len(receiver.lines)
                send_codec_packet_and_frames(stream, packets, following)
                assert receiver.wait_for(f"VANTOREL|FRAME|{following.width}|{following.height}", since=mark,
                                         timeout=30)
                assert conn.teardown([110]).status == 200
        finally:
            assert receiver.stop() == 0
    assert receiver.lines.count(REFUSED) == 1
    assert not any(f"VANTOREL|FRAME|{WIDE[0]}" in line for line in receiver.lines)


def test_a_4k_h265_stream_plays(netns_pair, encoded):
    uhd = encoded[("h265", "next")]
    with embedding(True) as env:
        receiver = Receiver(netns_pair, "-h265", env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                send_codec_packet_and_frames(stream, packets, uhd)
                assert receiver.wait_for("VANTOREL|FRAME|3840|2160", timeout=30)
                assert conn.teardown([110]).status == 200
        finally:
            assert receiver.stop() == 0
    assert not any("refused: above the limit" in line for line in receiver.lines)
