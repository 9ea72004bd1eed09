"""Covers the decoder fails on, sent back to back in a music session to a
receiver embedded in a host window under Xvfb, while the decoder still works
on a large cover. The engine hands on only the newest of the covers that
come faster than its audio thread takes them, and a cover the decoder fails
on restarts the cover-art pipeline, which drops the covers queued behind it:
both went unwarned. Every cover not shown is now warned or counted, and the
next normal cover is shown. A flood of covers that decode is counted in one
line, not warned cover by cover."""

import re
import time

from sender.music import cover_picture, flat_picture
from support.receiver_process import SLOW_WAIT, cover_art_session, middle_pixel, reddish

# Three components whose second one is sampled more often than the first
# vertically: jpegdec fails on it.
BAD_LAYOUT = flat_picture(64, 64, 3, sampling=[0x11, 0x12, 0x11])
# Decoded, converted and scaled for a good while: the covers behind it queue up.
LARGE = flat_picture(4096, 4096, 3)
COVERS = 100
PER_COVER = ["cover art not shown: the decoder failed on it; the next cover is shown",
             "cover art not shown: the cover before it failed; the next cover is shown"]
COUNTED = [re.compile(r"cover art not shown: (\d+) covers queued behind the one the decoder failed on"),
           re.compile(r"cover art not shown: (\d+) covers replaced by newer ones before they were handed on")]


def covers_warned(lines):
    return sum(any(text in line for text in PER_COVER) for line in lines) + \
        sum(int(m.group(1)) for counted in COUNTED for m in map(counted.search, lines) if m)


def test_every_failing_cover_sent_back_to_back_is_warned(netns_pair, tmp_path):
    normal = cover_picture(tmp_path / "red.jpg", 64, 48, pattern="red")
    with cover_art_session(netns_pair) as (receiver, music):
        music.coverart(normal)
        assert receiver.wait_for("VANTOREL|FRAME|64|48")
        mark = len(receiver.lines)
        # Handed on one by one, before the others come.
        for _ in range(3):
            music.coverart(LARGE)
            time.sleep(0.05)
        for _ in range(COVERS):
            music.coverart(BAD_LAYOUT)
        deadline = time.monotonic() + SLOW_WAIT
        while covers_warned(receiver.lines[mark:]) < COVERS and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)  # no more than those
        lines = receiver.lines[mark:]
        assert covers_warned(lines) == COVERS, [line for line in lines if "cover art" in line]

        mark = len(receiver.lines)
        music.coverart(normal)
        assert receiver.wait_for("VANTOREL|FRAME|", since=mark)
        assert reddish(middle_pixel(receiver, tmp_path / "shot.ppm")[2])


def test_a_flood_of_covers_is_counted_in_one_line(netns_pair, tmp_path):
    picture = cover_picture(tmp_path / "red.jpg", 64, 48, pattern="red")
    with cover_art_session(netns_pair) as (receiver, music):
        mark = len(receiver.lines)
        for _ in range(1000):
            music.coverart(picture)
        assert receiver.wait_for("covers replaced by newer ones", since=mark)
        time.sleep(1.5)  # longer than a burst lasts after its last cover
        cover_lines = [line for line in receiver.lines[mark:] if "cover art not shown" in line]
    replaced = [m for m in map(COUNTED[1].search, cover_lines) if m]
    assert len(cover_lines) == len(replaced) == 1, cover_lines[:5]
    assert 0 < int(replaced[0].group(1)) < 1000
