"""A scrub into segments that the sender's web server no longer delivers
(from 10 s on: answered 404, or never answered), then a scrub back to 2 s,
on the receiver's playbin3 player (-hls 3), whose seeks are made one at a
time: the first seek never completes, and the second is made all the same
(after the player's error, or after the bound); the video plays on from
there."""

import threading

import pytest

from support.hls_video import QuietHandler, handed_over, hls_receiver, make_fixture, poll_info

FIRST_MISSING = 10


def failing_handler(stalled):
    """A handler of the sender's web server: once its `failing` is set, the
    segments from FIRST_MISSING on are answered 404, or (stalled) not at all
    until its `released` is set."""
    class Handler(QuietHandler):
        failing = threading.Event()
        released = threading.Event()

        def do_GET(self):
            name = self.path.rsplit("/", 1)[-1]
            if self.failing.is_set() and name.startswith("segment") and int(name[7:12]) >= FIRST_MISSING:
                if stalled:
                    self.released.wait(120)
                    return
                self.send_error(404)
                return
            super().do_GET()
    return Handler


@pytest.mark.parametrize("stalled", [False, True], ids=["missing", "stalled"])
def test_a_scrub_after_a_seek_into_missing_segments_is_made(netns_pair, tmp_path, stalled):
    playlists = make_fixture(tmp_path)
    handler = failing_handler(stalled)
    try:
        with (hls_receiver(netns_pair, "-hls", "3") as receiver, netns_pair.entered("b"),
              handed_over(receiver, netns_pair, tmp_path, playlists, handler=handler) as sender):
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)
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
