"""playbin3's HLS demuxer giving up on a one-segment video, on demand: a
tracer in the receiver (support/hls_give_up_tracer.cpp) holds the output of
the demuxers it is told to until they gave up, as the demuxer does now and
then on a busy machine ("Can't push EOS on non-exposed pad", then "Couldn't
download fragments" though no download failed). The video is handed to a new
player and plays, whatever GST_DEBUG names, and nothing of the demuxer the
user did not ask for reaches standard error; the player is set playing only
once prerolled (set playing before, playbin3 aborted the program); a /stop
or a new /play during the hand-over's waits ends it. A real download
failure (a segment answered 404) ends the video at once, never handed
over."""

import time

import pytest

from support.hls_video import (QuietHandler, ffmpeg_hls, give_up_environment, hls_receiver, one_segment_clip,
                               sender_side, wait_info)

HAND_OVERS = 10
# Give-ups before a video plays, where a test needs a few: the last hand-over
# waits 1 s, time to act on it, and a give-up the machine's load adds stays
# within the hand-overs.
FEW = 4
GAVE_UP = "Couldn't download fragments"
HANDED_OVER = "it is handed over again"
ENDED = "hls video has sent EOS"
LATE_PLAY = "hlsgiveup: the buffering's handling waits for the demuxer's error"


def playing(info):
    return info["rate"] == 1.0 and info["position"] > 0.2


def counting_handler(missing=()):
    """A handler of the sender's web server that counts the requests for each
    name (its `asked`) and answers those named in `missing` 404."""
    class Handler(QuietHandler):
        asked = []

        def do_GET(self):
            name = self.path.rsplit("/", 1)[-1]
            self.asked.append(name)
            if name in missing:
                self.send_error(404)
                return
            super().do_GET()
    return Handler


def demuxer_lines(stderr):
    return [line for line in stderr.splitlines() if "adaptivedemux2" in line]


def gave_up(receiver, times, since=0):
    """Waits until the demuxers gave up as often (their errors)."""
    deadline = time.monotonic() + 60
    while sum(GAVE_UP in line for line in receiver.lines[since:]) < times:
        assert time.monotonic() < deadline and receiver.proc.poll() is None, receiver.lines[-20:]
        time.sleep(0.02)


def hand_overs(receiver, since=0):
    return sum(HANDED_OVER in line for line in receiver.lines[since:])


def plays(receiver, sender, address):
    """The video at the address plays; it may be handed over meanwhile, and
    has not ended."""
    mark = len(receiver.lines)
    assert sender.play(address, start=0.0).status == 200
    info, held = wait_info(sender, playing, timeout=60,
                           given_up=lambda: any(ENDED in line for line in receiver.lines[mark:]))
    assert held, (info, receiver.lines[-20:])


# GST_DEBUG as users set it, and the demuxer's lines it asks for on standard
# error (of what level; None: none): not at all, naming another category,
# naming the demuxer's above its error level (kept), every category at
# warnings, turning the demuxer's off (the give-up is still seen). Where it
# asks for none, the give-up's own error lines are the raised ones that must
# stay off standard error. Late play:
# the receiver handles the demuxer's first buffering message, held there
# while the demuxer gives up, so that a start decided there is made after the
# give-up (made before the player prerolled, playbin3 aborted the program).
@pytest.mark.parametrize("levels,printed,late_play", [
    (None, None, False), ("basesink:5", None, False), ("adaptivedemux2:5", "DEBUG", False),
    ("*:2", "ERROR", False), ("adaptivedemux2:0", None, False), (None, None, True)])
def test_a_video_given_up_on_plays(netns_pair, tmp_path, levels, printed, late_play):
    playlist = one_segment_clip(tmp_path)
    env = give_up_environment(tmp_path, FEW, late_play)
    if levels:
        env["GST_DEBUG"] = levels
    with hls_receiver(netns_pair, "-hls", "3", env=env) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path) as (sender, base):
        plays(receiver, sender, base + playlist)
        assert hand_overs(receiver) >= FEW
    assert receiver.stderr.count(LATE_PLAY) == (FEW if late_play else 0), receiver.stderr[-3000:]
    lines = demuxer_lines(receiver.stderr)
    if printed:
        assert any(printed in line for line in lines), receiver.stderr[-3000:]
    else:
        assert not lines, lines


def test_a_video_given_up_on_more_often_than_it_is_handed_over_ends(netns_pair, tmp_path):
    playlist = one_segment_clip(tmp_path)
    with hls_receiver(netns_pair, "-hls", "3", env=give_up_environment(tmp_path, HAND_OVERS + 1)) as receiver, \
            netns_pair.entered("b"), sender_side(netns_pair, tmp_path) as (sender, base):
        assert sender.play(base + playlist, start=0.0).status == 200
        assert receiver.wait_for(ENDED, timeout=60)
        assert hand_overs(receiver) == HAND_OVERS


def test_a_stop_or_a_new_video_during_the_hand_overs_wait_ends_it(netns_pair, tmp_path):
    first, second = one_segment_clip(tmp_path), one_segment_clip(tmp_path, "second")
    handler = counting_handler()
    with hls_receiver(netns_pair, "-hls", "3", env=give_up_environment(tmp_path, 2 * FEW)) as receiver, \
            netns_pair.entered("b"), sender_side(netns_pair, tmp_path, handler) as (sender, base):
        # A /stop during the wait after the last give-up: nothing plays.
        assert sender.play(base + first, start=0.0).status == 200
        gave_up(receiver, FEW)
        assert sender.stop().status == 200
        mark, asked = len(receiver.lines), len(handler.asked)
        time.sleep(2)
        assert hand_overs(receiver, mark) == 0 and handler.asked[asked:] == [], receiver.lines[mark:]
        # A new video during that wait plays, and stays.
        assert sender.play(base + first, start=0.0).status == 200
        gave_up(receiver, FEW, since=mark)
        asked = len(handler.asked)
        plays(receiver, sender, base + second)
        time.sleep(2)
        assert first not in handler.asked[asked:], handler.asked[asked:]


# A segment answered 404: the one of a one-segment video (the demuxer logs the
# give-up's line there too) and the third of six.
@pytest.mark.parametrize("segments,missing", [(1, 0), (6, 2)])
def test_a_segment_answered_404_ends_the_video_at_once(netns_pair, tmp_path, segments, missing):
    if segments == 1:
        playlist = one_segment_clip(tmp_path)
    else:
        ffmpeg_hls(tmp_path, "clip", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-c:v", "libx264",
                   "-preset", "ultrafast", "-g", "30", "-an", "-hls_segment_filename", str(tmp_path / "clip-%03d.ts"),
                   seconds=segments)
        playlist = "clip.m3u8"
    segment = next(line for line in (tmp_path / playlist).read_text().splitlines()
                   if line and not line.startswith("#")).replace("000", f"{missing:03d}")
    handler = counting_handler({segment})
    with hls_receiver(netns_pair, "-hls", "3") as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path, handler) as (sender, base):
        assert sender.play(base + playlist, start=0.0).status == 200
        assert receiver.wait_for(ENDED, timeout=60)
        assert hand_overs(receiver) == 0, receiver.lines[-20:]
        assert handler.asked.count(playlist) == 1, handler.asked
