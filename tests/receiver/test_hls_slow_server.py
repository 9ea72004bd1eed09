"""A slow web server and the receiver's answers (-hls 2, the default
player): playbin's demuxer stops its download at every scrub, and the stop
waits for a response already asked for, as a cancel between the response's
arrival and its take ended the receiver (libsoup 3.2). That wait is made on
the player's own thread: with every response of the sender's web server
late by about a second, scrubs, the playback information and the stop are
answered at once, and the receiver lives through them. With each response handed
over just as a stop that gave up on it would cancel (on demand), the stop
never cancels it."""

import statistics
import threading
import time

import pytest

from sender.hls import HlsSender
from support.hls_video import QuietHandler, hls_receiver, poll_info, segment, sender_side, VIDEO_SOURCE
from support.receiver_process import RTSP_PORT, late_http_responses

SCRUBS = 20
SCRUB_SPACING = 0.3


def make_video(folder):
    """Twenty seconds of test picture in segments of about a second, by address."""
    segment(folder, "slow", *VIDEO_SOURCE)
    return "slow.m3u8"


def late_handler(delay):
    class Handler(QuietHandler):
        def do_GET(self):
            time.sleep(delay)
            super().do_GET()
    return Handler


def timed(call):
    started = time.monotonic()
    response = call()
    assert response.status == 200, response
    return time.monotonic() - started


class InfoPoller:
    """/playback-info asked on a connection of its own every 0.1 s while it
    runs; the time each answer took."""

    def __init__(self, address):
        self.sender = HlsSender(address, RTSP_PORT)
        self.times = []
        self.running = True
        self.thread = threading.Thread(target=self.poll)

    def poll(self):
        while self.running:
            self.times.append(timed(self.sender.playback_info))
            time.sleep(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.sender.close()


def scrub_while_polled(netns_pair, sender):
    """The scrubs, SCRUB_SPACING apart, with the playback information polled
    beside them; the times their answers took."""
    with InfoPoller(netns_pair.address["a"]) as poller:
        scrubs = []
        for step in range(SCRUBS):
            scrubs.append(timed(lambda: sender.scrub(2 + step % 10)))
            time.sleep(SCRUB_SPACING)
    return scrubs, poller.times


@pytest.mark.parametrize("delay", [0.9, 1.0])
def test_scrubs_and_playback_information_do_not_wait_on_a_slow_server(netns_pair, tmp_path, delay):
    video = make_video(tmp_path)
    with hls_receiver(netns_pair, "-hls", "2") as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path, late_handler(delay)) as (sender, base):
        assert sender.play(base + video, start=0.0).status == 200
        poll_info(sender, lambda i: i["duration"] > 0, timeout=60)
        scrubs, infos = scrub_while_polled(netns_pair, sender)
        stop = timed(sender.stop)
        assert receiver.proc.poll() is None
    assert statistics.median(scrubs) < 0.2, scrubs
    assert max(infos) < 0.3, infos
    assert stop < 0.2, stop


def test_a_stop_never_cancels_a_response_that_arrives_as_it_would_give_up(netns_pair, tmp_path):
    video = make_video(tmp_path)
    env = late_http_responses(1500, until_cancel=True)
    with hls_receiver(netns_pair, "-hls", "2", env=env) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path) as (sender, base):
        assert sender.play(base + video, start=0.0).status == 200
        poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=60)
        scrub_while_polled(netns_pair, sender)
        assert receiver.proc.poll() is None
