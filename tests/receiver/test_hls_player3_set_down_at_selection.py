"""A playbin3 player set down just as its HLS demuxer selected its streams
goes down, and the next video plays. The demuxer's output takes its lock
again after it posted "streams-selected" and may then wait for data without
looking whether it was stopped meanwhile (a stream whose data lay past a cut
never gets any); the player's change down waited for that output for good,
and with it the thread that takes every HLS player: no later video played
until the receiver was restarted. A busy machine orders it so now and then,
when a give-up's hand-over sets the player down; tracers in the receiver
order it so on demand: the demuxer gives up on a clip cut before its audio
(support/hls_give_up_tracer.cpp), and its output is held after its post
until the change down waits for it (support/hls_held_output_tracer.cpp)."""

import os
import time

from support.hls_video import (VIDEO_SOURCE, cut_clip, failing_handler, given_up_and_held_environment,
                               hls_receiver, poll_info, segment, sender_side)

HELD = "hlsheldoutput: the demuxer's output is held after its streams-selected"
GOES_ON = "hlsheldoutput: the demuxer's output goes on"
NEXT_VIDEO_BOUND = 20 if os.environ.get("VANTOREL_SANITIZE") == "1" else 10


def wait_error_line(receiver, text, timeout=60):
    deadline = time.monotonic() + timeout
    while not any(text in line for line in receiver.error_lines):
        assert time.monotonic() < deadline and receiver.proc.poll() is None, receiver.error_lines[-20:]
        time.sleep(0.05)


def test_a_player_set_down_as_its_demuxer_selects_streams_goes_down(netns_pair, tmp_path):
    cut_segment = cut_clip(tmp_path, "fmp4")
    segment(tmp_path, "video", *VIDEO_SOURCE)
    with hls_receiver(netns_pair, "-hls", "3", env=given_up_and_held_environment(tmp_path)) as receiver, \
            netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path, failing_handler(cut_segment, "cut")) as (sender, base):
        assert sender.play(base + "clip.m3u8", start=0.0).status == 200
        wait_error_line(receiver, HELD)
        wait_error_line(receiver, GOES_ON)
        assert sender.stop().status == 200
        started = time.monotonic()
        assert sender.play(base + "video.m3u8", start=0.0).status == 200
        poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=NEXT_VIDEO_BOUND)
        took = time.monotonic() - started
    assert took < NEXT_VIDEO_BOUND, took
