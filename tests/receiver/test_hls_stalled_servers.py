"""A video whose web server stalls holds nothing of the next one, on either
player: a server that never answers, one that trickles its headers, one
that answers 14 s late, and one that stops answering in the middle of the
video. After the stalled video's /stop, a video from a good server plays
within a few seconds; ten trickling videos in a row leave the receiver's
threads and descriptors as they were, and each next video plays."""

from collections import Counter
import os
import time

import pytest

from support.hls_video import (VIDEO_SOURCE, hls_receiver, idle_threads_and_descriptors, poll_info, segment,
                               sender_side, threads_and_descriptors)
from support.stalling_server import KINDS, StallingServer, wait_stalled

PLAYERS = ("2", "3")
# Well below every stall: libsoup's own time-out of 15 s, the late answer
# of 14 s. The sanitizer build starts a player more slowly.
NEXT_VIDEO_BOUND = 10 if os.environ.get("VANTOREL_SANITIZE") == "1" else 5
TRICKLING_ROUNDS = 10


@pytest.fixture(scope="module")
def video_folder(tmp_path_factory):
    """Twenty seconds of test picture in segments of about a second."""
    folder = tmp_path_factory.mktemp("videos")
    segment(folder, "video", *VIDEO_SOURCE)
    return folder


def time_to_play(sender, address):
    """How long the video at the address took to show its first picture."""
    started = time.monotonic()
    assert sender.play(address, start=0.0).status == 200
    poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=60)
    return time.monotonic() - started


def stalled_then_next(sender, stalling, good_base):
    """The stalled video until its server holds a request, its /stop, and
    the next video from the good server: the time it took to play."""
    held = stalling.stalled
    assert sender.play(stalling.base + "stall/video.m3u8", start=0.0).status == 200
    wait_stalled(stalling, more_than=held)
    assert sender.stop().status == 200
    return time_to_play(sender, good_base + "video.m3u8")


# playbin3's demuxer fetches the segments itself, with no source to stop:
# a server that stops answering them held nothing there.
@pytest.mark.parametrize("player, kind", [(player, kind) for player in PLAYERS for kind in KINDS
                                          if (player, kind) != ("3", "silent-segments")])
def test_the_next_video_plays_at_once(netns_pair, video_folder, player, kind):
    with hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, video_folder) as (sender, base), \
            StallingServer(video_folder, netns_pair.address["b"], kind) as stalling:
        took = stalled_then_next(sender, stalling, base)
        assert receiver.proc.poll() is None
    assert took < NEXT_VIDEO_BOUND, took


def held(pid):
    """The process's threads by name and descriptors by kind (a socket, a
    pipe, ...), as a player it keeps makes them anew each time."""
    threads, descriptors = threads_and_descriptors(pid)
    return Counter(threads) + Counter(d.split(":[")[0] for d in descriptors)


def assert_no_more_held(before, pid, timeout=30):
    deadline = time.monotonic() + timeout
    while (more := held(pid) - before) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert not more, more


@pytest.mark.parametrize("player", PLAYERS)
def test_trickling_videos_in_a_row_leave_nothing_behind(netns_pair, video_folder, player):
    with hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, video_folder) as (sender, base), \
            StallingServer(video_folder, netns_pair.address["b"], "trickle") as stalling:
        took = []
        for round in range(TRICKLING_ROUNDS):
            took.append(stalled_then_next(sender, stalling, base))
            assert sender.stop().status == 200
            # What a stopped video's player keeps until the next one's.
            if round == 0:
                idle_threads_and_descriptors(receiver.proc.pid)
                after_one = held(receiver.proc.pid)
        assert_no_more_held(after_one, receiver.proc.pid)
    assert max(took) < NEXT_VIDEO_BOUND, took
