"""A WebVTT rendition of one cue that the subtitle path would stall on, in a
master that player 3 (playbin3) fetches by address: 18 KB of <u> tags (the
parser's markup fix-up searches the rest of the cue for each tag; a cue the
overlay draws in time, so the markup count alone refuses it) and one word of
81 KB on a single line (the overlay's drawing grows with its square). The
video is refused for that reason, and the next video plays."""

import time

import pytest

from support.hls_video import make_subtitled_fixture, plays, sender_side, start_receiver

# Unmended, the parser held 60 KB of such tags for 28 s and the overlay the
# long word for 10 s, and no refusal ever came. The tags' cue counts about
# twice the markup limit and half the drawing limit.
REFUSAL_WAIT = 60
CUE = "00:00:00.000 --> 00:00:20.000\n"
ROWS = {
    "tags": (CUE + "<u>" * 6000 + "\n\n", "holds more markup than the subtitle parser takes in time"),
    "long line": (CUE + "x" * 81000 + "\n\n", "holds larger cues than the subtitle overlay draws in time"),
}


@pytest.mark.parametrize("kind", ROWS)
def test_a_cue_the_subtitle_path_stalls_on_is_refused(netns_pair, tmp_path, kind):
    cues, reason = ROWS[kind]
    make_subtitled_fixture(tmp_path, cues)
    receiver = start_receiver(netns_pair, "-hls", "3")
    try:
        with netns_pair.entered("b"), sender_side(netns_pair, tmp_path) as (sender, base):
            mark = len(receiver.lines)
            assert sender.play(base + "master.m3u8", start=0.0).status == 200
            deadline = time.monotonic() + REFUSAL_WAIT
            while not receiver.wait_for("HLS video refused: its subtitle segment of", timeout=0.2, since=mark):
                assert sender.playback_info().status == 200
                assert time.monotonic() < deadline, receiver.lines[mark:][-20:]
            assert any(reason in line for line in receiver.lines[mark:]), receiver.lines[mark:][-20:]
            plays(receiver, sender, base + "segment.m3u8")
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
