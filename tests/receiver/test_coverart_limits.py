"""Cover art ("-ca" without a file) whose JPEG frame header declares a
picture far larger than any cover: under 1 KiB declaring 40000 x 40000, sent
alone and behind a normal picture in the same message. The receiver,
embedded in a host window under Xvfb, logs and does not show it, keeps
showing the picture it had, and its memory hardly grows; a normal 600 x 600
cover is shown as before."""

from sender.music import cover_picture, declaring
from support.receiver_process import cover_art_session, memory_kib, ppm_pixels, reddish, snapshot

GROWTH_LIMIT_KIB = 64 * 1024
REFUSED = "cover art not shown: its JPEG frame headers declare up to 40000 x 40000, more than 4096 on a side"


def test_a_cover_declaring_a_huge_frame_is_not_shown(netns_pair, tmp_path):
    shown = cover_picture(tmp_path / "red.jpg", 600, 600, pattern="red")
    other = cover_picture(tmp_path / "blue.jpg", 600, 600, pattern="blue")
    # Of one component, so that the decoder's frame stays within what
    # GStreamer negotiates (1.6 GB) and is allocated.
    huge = declaring(cover_picture(tmp_path / "small.jpg", 16, 16, gray=True), 40000, 40000)
    assert len(huge) < 1024
    shot = tmp_path / "shot.ppm"
    with cover_art_session(netns_pair) as (receiver, music):
        music.coverart(shown)
        assert receiver.wait_for("VANTOREL|FRAME|600|600")
        before = memory_kib(receiver.proc.pid)
        since = len(receiver.lines)
        # jpegdec holds the last picture of what it is given until more
        # comes: the one behind the normal picture is decoded with the next.
        for picture in (other + huge, huge):
            mark = len(receiver.lines)
            music.coverart(picture)
            # Unchecked, the picture goes to the decoder unlogged; the wait
            # gives the decoder its time.
            receiver.wait_for(REFUSED, since=mark, timeout=30)
            after = memory_kib(receiver.proc.pid)
            for name in ("VmRSS", "VmHWM"):
                assert after[name] - before[name] < GROWTH_LIMIT_KIB, (name, before, after)
        assert sum(REFUSED in line for line in receiver.lines[since:]) == 2
        assert not any("VANTOREL|FRAME|" in line for line in receiver.lines[since:])
        assert snapshot(receiver, shot)
        width, height, pixels = ppm_pixels(shot.read_bytes())
        assert (width, height) == (600, 600)
        middle = (300 * 600 + 300) * 3
        assert reddish(pixels[middle:middle + 3])
