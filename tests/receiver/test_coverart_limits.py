"""Cover art ("-ca" without a file) whose JPEG frame header declares a
picture far larger than any cover: under 1 KiB declaring 40000 x 40000, sent
alone and behind a normal picture in the same message. The receiver,
embedded in a host window under Xvfb, logs and does not show it, keeps
showing the picture it had, and its memory hardly grows; a normal 600 x 600
cover is shown as before. The check walks the pictures by their segments:
a frame header inside a comment or an APP2 segment is no frame header, and a
PNG or a picture cut short is refused."""

from sender.music import cover_picture, declaring, frame_header, with_segment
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


def test_a_cover_is_walked_by_its_segments(netns_pair, tmp_path):
    fake = frame_header(40000, 40000)
    cut = cover_picture(tmp_path / "c.jpg", 200, 100)
    assert cut.rindex(b"\xff\xda") < len(cut) - 100
    refused = [(cover_picture(tmp_path / "d.png", 200, 100, encoder="pngenc"), "cover art not shown: it is not a JPEG"),
               (cut[:len(cut) - 40], "cover art not shown: it ends inside a JPEG picture")]
    # Shown: the payloads of a comment and of an ICC profile's APP2 segment
    # hold what would read as a frame header.
    shown = [(600, 600, with_segment(cover_picture(tmp_path / "a.jpg", 600, 600), 0xFE, b"made by " + fake)),
             (320, 240, with_segment(cover_picture(tmp_path / "b.jpg", 320, 240), 0xE2,
                                     b"ICC_PROFILE\x00\x01\x01" + fake + bytes(64)))]
    with cover_art_session(netns_pair) as (receiver, music):
        for picture, why in refused:
            mark = len(receiver.lines)
            music.coverart(picture)
            assert receiver.wait_for(why, since=mark)
        for width, height, picture in shown:
            mark = len(receiver.lines)
            music.coverart(picture)
            assert receiver.wait_for(f"VANTOREL|FRAME|{width}|{height}", since=mark)
        frames = [line for line in receiver.lines if "VANTOREL|FRAME|" in line]
        assert len(frames) == 2, frames
        assert sum("cover art not shown" in line for line in receiver.lines) == 2
