"""Cover art ("-ca" without a file) that the decoder cannot take, in a music
session to a receiver embedded in a host window under Xvfb. jpegdec fails on
pictures of 2 or 4 components (CMYK and YCCK, as print tools write them) and
on some sampling layouts, and its failure stopped the cover-art pipeline,
after which the receiver made its pipelines anew and dropped the sender:
the music session ended. libjpeg decodes no 12-bit samples and no lossless
process. A frame header the decoder does not take is refused with a warning
and the picture shown stays; a layout the check does not judge fails in the
decoder, which starts afresh. Either way the session goes on and the next
cover is shown."""

import time

import pytest

from sender.music import cover_picture, flat_picture, track
from support.receiver_process import cover_art_session, ppm_pixels, snapshot

REFUSED = "cover art not shown: its JPEG frame header ({}) is not one the decoder takes"
DECODER_FAILED = "cover art not shown: the decoder failed on it; the next cover is shown"

REFUSED_BY_HEADER = [
    ("cmyk", flat_picture(64, 64, 4, adobe=0), "SOF0, 8-bit samples, 4 components, length 20"),
    ("ycck", flat_picture(64, 64, 4, adobe=2), "SOF0, 8-bit samples, 4 components, length 20"),
    ("two components", flat_picture(64, 64, 2), "SOF0, 8-bit samples, 2 components, length 14"),
    ("12-bit", flat_picture(64, 64, 3, precision=12, process=0xC1), "SOF1, 12-bit samples, 3 components, length 17"),
    ("lossless", flat_picture(64, 64, 3, process=0xC3), "SOF3, 8-bit samples, 3 components, length 17"),
]
# The middle pixel of each normal cover: the strongest channel.
COLOURS = {"red": 0, "blue": 2}


@pytest.fixture
def covers(tmp_path):
    """Two normal covers of one size in two colours, told apart on a snapshot."""
    return [(colour, cover_picture(tmp_path / f"{colour}.jpg", 64, 48, pattern=colour)) for colour in COLOURS]


def shown_colour(receiver, path, timeout=20):
    """The strongest channel of the middle pixel shown, once a picture is."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if snapshot(receiver, path):
            width, height, pixels = ppm_pixels(path.read_bytes())
            middle = (height // 2 * width + width // 2) * 3
            rgb = pixels[middle:middle + 3]
            yield max(range(3), key=lambda channel: rgb[channel])
        time.sleep(0.2)


def test_covers_the_decoder_cannot_take_leave_the_session_going(netns_pair, covers, tmp_path):
    shot = tmp_path / "shot.ppm"
    shown = 0

    def show_next(receiver, music):
        nonlocal shown
        colour, picture = covers[shown % 2]
        shown += 1
        music.coverart(picture)
        assert any(channel == COLOURS[colour] for channel in shown_colour(receiver, shot)), colour

    def session_goes_on(receiver, music, title):
        mark = len(receiver.lines)
        music.metadata(track(title, "Artist A"))
        assert receiver.wait_for(f"Title: {title}", since=mark)
        show_next(receiver, music)

    with cover_art_session(netns_pair) as (receiver, music):
        show_next(receiver, music)
        for name, picture, frame in REFUSED_BY_HEADER:
            mark = len(receiver.lines)
            music.coverart(picture)
            assert receiver.wait_for(REFUSED.format(frame), since=mark), name
            # The picture shown stays until the next one.
            assert not any("VANTOREL|IDLE" in line for line in receiver.lines[mark:]), name
            session_goes_on(receiver, music, name)

        # libjpeg takes sampling factors of 1 to 4 only; jpegdec failed on
        # 0 without a word, as it dropped an empty message.
        for name, picture, warning in [
            ("sampling factor 0", flat_picture(64, 64, 3, sampling=[0x11, 0x10, 0x11]),
             "cover art not shown: a component of its JPEG frame header has a sampling factor outside 1 to 4"),
            ("empty", b"", "cover art not shown: 1 cover messages without a picture; the cover shown stays"),
        ]:
            mark = len(receiver.lines)
            music.coverart(picture)
            assert receiver.wait_for(warning, since=mark), name
            session_goes_on(receiver, music, name)

        # Three components whose second one is sampled more often than the
        # first vertically: jpegdec takes no such layout.
        mark = len(receiver.lines)
        music.coverart(flat_picture(64, 64, 3, sampling=[0x11, 0x12, 0x11]))
        assert receiver.wait_for(DECODER_FAILED, since=mark)
        session_goes_on(receiver, music, "layout")
    assert not any("lost connection" in line for line in receiver.lines)
