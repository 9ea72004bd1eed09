"""Segments that the sender's web server does not deliver. Never answered
(from 10 s on, once the video plays): a scrub there, then a scrub back to
2 s, on the receiver's playbin3 player (-hls 3), whose seeks are made one at
a time: the first seek never completes, the second is made after the bound,
and the video plays on from there. Answered 404 (from 10 s on after a scrub
there, or from the start), the player posts an error: playbin3 run on after
it aborted the receiver (an assertion in playbin3), and both players kept
their threads and descriptors. The video ends as at its end: the sender's
playback information is empty, the player and its threads go, the receiver
stays up, and the next video plays."""

import threading

import pytest

from support.hls_video import (QuietHandler, assert_nothing_left, ended, handed_over, hls_receiver, make_fixture,
                               poll_info, idle_threads_and_descriptors)

FIRST_MISSING = 10


def failing_handler(stalled, first_missing=FIRST_MISSING):
    """A handler of the sender's web server: once its `failing` is set, the
    segments from first_missing on are answered 404, or (stalled) not at all
    until its `released` is set."""
    class Handler(QuietHandler):
        failing = threading.Event()
        released = threading.Event()

        def do_GET(self):
            name = self.path.rsplit("/", 1)[-1]
            if self.failing.is_set() and name.startswith("segment") and int(name[7:12]) >= first_missing:
                if stalled:
                    self.released.wait(120)
                    return
                self.send_error(404)
                return
            super().do_GET()
    return Handler


def playing(info):
    return info["rate"] == 1.0 and info["position"] > 0.2


def test_a_scrub_after_a_seek_into_stalled_segments_is_made(netns_pair, tmp_path):
    playlists = make_fixture(tmp_path)
    handler = failing_handler(stalled=True)
    try:
        with (hls_receiver(netns_pair, "-hls", "3") as receiver, netns_pair.entered("b"),
              handed_over(receiver, netns_pair, tmp_path, playlists, handler=handler) as sender):
            poll_info(sender, playing)
            # Only once the player plays: it downloads ahead, and a failure
            # then would keep it from playing at all.
            handler.failing.set()
            mark = len(receiver.lines)
            assert sender.scrub(15).status == 200
            assert receiver.wait_for("SCRUB: seek to 15.000000", since=mark)
            assert sender.scrub(2).status == 200
            assert receiver.wait_for("SCRUB: seek to 2.000000", timeout=30, since=mark)
            poll_info(sender, lambda i: i["rate"] == 1.0 and 2.5 < i["position"] < FIRST_MISSING)
    finally:
        handler.released.set()


@pytest.mark.parametrize("player, scrub", [("3", True), ("2", False), ("3", False)],
                         ids=["playbin3 scrub", "playbin from the start", "playbin3 from the start"])
def test_segments_that_fail_end_the_video_and_the_next_one_plays(netns_pair, tmp_path, player, scrub):
    playlists = make_fixture(tmp_path)
    handler = failing_handler(stalled=False, first_missing=FIRST_MISSING if scrub else 0)
    with hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"):
        idle = idle_threads_and_descriptors(receiver.proc.pid)
        if not scrub:
            handler.failing.set()
        with handed_over(receiver, netns_pair, tmp_path, playlists, handler=handler) as sender:
            if scrub:
                poll_info(sender, playing)
                handler.failing.set()
                assert sender.scrub(15).status == 200
            done, answer = ended(sender)
            assert done, answer
        assert receiver.wait_for("hls video has sent EOS")
        assert_nothing_left(idle, receiver.proc.pid)
        with handed_over(receiver, netns_pair, tmp_path, playlists) as sender:
            poll_info(sender, playing, timeout=60)
