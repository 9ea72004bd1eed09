"""Cover art shown in the video window ("-ca" without a file), embedded in a
host window under Xvfb: the sender's picture reaches the sink, stays for the
tracks of its artist, and is cleared 5 s of playback after a track of
another artist began; the names on the picture are plain text."""

import time

from sender.music import cover_picture, track
from support.receiver_process import cover_art_session, middle_pixel, reddish, snapshot


def test_cover_art_is_shown_and_cleared_after_another_artists_track(netns_pair, tmp_path):
    picture = cover_picture(tmp_path / "cover.jpg", 64, 48, pattern="red")
    shot = tmp_path / "shot.ppm"
    with cover_art_session(netns_pair) as (receiver, music):
        music.coverart(picture)
        assert receiver.wait_for("VANTOREL|FRAME|64|48")
        width, height, rgb = middle_pixel(receiver, shot)
        assert (width, height) == (64, 48)
        assert reddish(rgb)

        # Two tracks of the picture's artist, then one of another
        # artist; the audio thread takes one block at a time.
        for title in ("First <song>", "Second"):
            mark = len(receiver.lines)
            music.metadata(track(title, "Artist A"))
            assert receiver.wait_for(f"Title: {title}", since=mark)
        mark = len(receiver.lines)
        music.metadata(track("Other", "Artist B"))
        changed = time.monotonic()
        assert receiver.wait_for("VANTOREL|IDLE", since=mark, timeout=40)
        # The sender plays in real time: 5 s of its frames take 5 s.
        assert time.monotonic() - changed > 4
        assert not snapshot(receiver, shot)
    # The sender's names reach the overlay as text, not as markup.
    assert "markup" not in receiver.stderr, receiver.stderr[-3000:]
