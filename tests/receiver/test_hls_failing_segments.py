"""A segment whose download keeps failing ends its video after a few
seconds, and the attempts stop. playbin3's demuxer asked again for a
segment answered 500 every 10 ms for as long as the receiver ran (some
eighty requests a second to the peer's server), the only segment or the
third of six, with neither an end nor a line: now five failures in a row
over a few seconds end the video, with one line naming the segment. A
segment whose connection is cut in its body still ends the video by the
demuxer alone, and playbin still ends a segment answered 500, 404 or 403
by itself after four requests half a second apart, with no line of the
receiver's: the receiver's count had ended a video whose third segment
answered 404 ahead of playbin, before its first picture.
A last segment cut before any data of one of its streams came ends its
video too, each of five plays in a row: playbin3 sat for good at position 0
on a fragmented MP4 segment whose audio lay past the cut, and on an MPEG-TS
one whose audio began past it; one whose audio is interleaved ends as
before."""

import re
import time

import pytest

from support.hls_video import cut_clip, ended, failing_handler, ffmpeg_hls, hls_receiver, sender_side

ENDED = "hls video has sent EOS"
HANDED_OVER = "it is handed over again"
STOPPED = "*** ERROR: HLS video stopped: its download of "


# Each played five times in a row.
@pytest.mark.parametrize("layout", ["fmp4", "ts, late audio", "ts"])
def test_a_cut_segment_never_holds_its_video(netns_pair, tmp_path, layout):
    segment = cut_clip(tmp_path, layout)
    handler = failing_handler(segment, "cut")
    with hls_receiver(netns_pair, "-hls", "3") as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path, handler) as (sender, base):
        for run in range(5):
            mark = len(receiver.lines)
            assert sender.play(base + "clip.m3u8", start=0.0).status == 200
            assert receiver.wait_for(ENDED, timeout=15, since=mark), (run, receiver.lines[-20:])
            assert ended(sender)[0], run


# Player, failure, segments of one second, the failing one's index, and
# whether the receiver ends the video with its line (elsewhere the player
# ends it by itself). The only segment no media: the demuxer's error came
# with its give-up's, and the video was handed over ten times.
@pytest.mark.parametrize("player,failure,segments,failing,line", [
    ("3", "500", 1, 0, True), ("3", "500", 6, 2, True), ("3", "cut", 1, 0, False), ("3", "junk", 1, 0, False),
    ("2", "500", 1, 0, False), ("2", "404", 6, 2, False), ("2", "403", 6, 2, False)],
    ids=["playbin3 500 only segment", "playbin3 500 third of six", "playbin3 cut only segment",
         "playbin3 junk only segment", "playbin 500", "playbin 404 third of six", "playbin 403 third of six"])
def test_a_failing_segment_ends_its_video(netns_pair, tmp_path, player, failure, segments, failing, line):
    ffmpeg_hls(tmp_path, "clip", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-c:v", "libx264",
               "-preset", "ultrafast", "-g", "30", "-an", "-hls_segment_filename", str(tmp_path / "clip-%03d.ts"),
               seconds=segments)
    segment = f"clip-{failing:03d}.ts"
    handler = failing_handler(segment, failure)
    with hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path, handler) as (sender, base):
        assert sender.play(base + "clip.m3u8", start=0.0).status == 200
        assert receiver.wait_for(ENDED, timeout=15), (handler.asked.count(segment), receiver.lines[-20:])
        # Nothing asks for it any more.
        asked = handler.asked.count(segment)
        time.sleep(1)
        assert handler.asked.count(segment) - asked <= 5, (asked, handler.asked.count(segment))
        stopped = [text for text in receiver.lines if STOPPED in text]
        # The demuxer takes a body cut short for a whole one (no error, status
        # 200): where its streams were not exposed yet, on a busy machine one
        # play in a hundred or so, that is its give-up and handed over.
        if failure != "cut":
            assert not any(HANDED_OVER in text for text in receiver.lines), receiver.lines[-20:]
    if line:
        assert len(stopped) == 1 and re.fullmatch(
            re.escape(f"{STOPPED}{base}{segment} failed ") + r"\d+ times in a row \(HTTP 500\)", stopped[0]), stopped
    else:
        assert stopped == [], stopped
