"""What the sender last asked for holds on the receiver's player (-hls 2 and
3): a /stop sent right after a scrub, while the player still fills its
buffer at the scrub's target, is not undone by that buffering (the video
does not play on from the start); a pause sent right after the
hand-over, before the receiver has built the player, holds for that player
until the sender plays it; a /stop sent while the receiver still waits
for the video's master cancels that video: the playlists that come after it
start nothing, and the next video plays; and a /stop sent at once after a
/play by address, while the address still waits for the player, cancels
that video: no segment is fetched, and the next video plays."""

import threading
import time

import pytest

from support.hls_video import (MASTER_URL, QuietHandler, absolute_names, hand_over, handed_over, hls_receiver,
                               make_app_fixture, make_fixture, plays, poll_info, sender_side)

HOLD_SECONDS = 3.0
PLAYERS = pytest.mark.parametrize("player", ["2", "3"], ids=["playbin", "playbin3"])


def assert_still_for(sender, seconds):
    """Polls the playback information for the seconds: each one with a body
    has rate 0, all at one position (stopped, none has a body)."""
    infos = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        response = sender.playback_info()
        assert response.status == 200, response
        if response.body:
            infos.append(response.plist())
        time.sleep(0.2)
    assert all(info["rate"] == 0.0 for info in infos), infos
    assert len({info["position"] for info in infos}) <= 1, infos


@PLAYERS
def test_a_stop_right_after_a_scrub_holds(netns_pair, tmp_path, player):
    playlists = make_app_fixture(tmp_path)
    with (hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"),
          handed_over(receiver, netns_pair, tmp_path, playlists) as sender):
        poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)
        assert sender.scrub(9).status == 200
        assert sender.stop().status == 200
        assert_still_for(sender, HOLD_SECONDS)


@PLAYERS
def test_a_pause_right_after_the_hand_over_holds(netns_pair, tmp_path, player):
    playlists = make_fixture(tmp_path)
    with (hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"),
          handed_over(receiver, netns_pair, tmp_path, playlists) as sender):
        assert sender.rate(0).status == 200
        assert_still_for(sender, HOLD_SECONDS)
        assert sender.rate(1).status == 200
        poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.5)


@PLAYERS
def test_a_stop_before_the_master_comes_cancels_the_video(netns_pair, tmp_path, player):
    playlists = make_fixture(tmp_path)
    with (hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"),
          sender_side(netns_pair, tmp_path) as (sender, base)):
        assert sender.reverse().status == 101
        mark = len(receiver.lines)
        assert sender.play(MASTER_URL, start=0.0).status == 200
        event = sender.read_event()
        assert event.plist()["request"]["FCUP_Response_URL"] == MASTER_URL
        assert sender.stop().status == 200
        # Every playlist the receiver asks for from now on is delivered.
        served = {url: absolute_names(text, base) for url, text in playlists.items()}
        sender.answer_fcup(event, served[MASTER_URL].encode())
        deadline = time.monotonic() + HOLD_SECONDS
        while (left := deadline - time.monotonic()) > 0:
            try:
                event = sender.read_event(timeout=left)
            except TimeoutError:
                break
            sender.answer_fcup(event, served[event.plist()["request"]["FCUP_Response_URL"]].encode())
        assert not receiver.wait_for("on_video_play: location", timeout=0.1, since=mark)
        assert_still_for(sender, 1.0)
        hand_over(receiver, sender, base, playlists, every_playlist=False)
        poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)


@PLAYERS
def test_a_stop_at_once_after_a_play_by_address_cancels_it(netns_pair, tmp_path, player):
    make_fixture(tmp_path)
    fetched = threading.Event()

    class Watched(QuietHandler):
        def do_GET(self):
            if self.path.endswith(".ts"):
                fetched.set()
            super().do_GET()

    with (hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"),
          sender_side(netns_pair, tmp_path, Watched) as (sender, base)):
        # The address waits up to 0.1 s for the main loop's rebuild; the
        # /stop comes within a few milliseconds.
        assert sender.play(base + "segment.m3u8", start=0.0).status == 200
        assert sender.stop().status == 200
        assert not fetched.wait(HOLD_SECONDS)
        assert_still_for(sender, 1.0)
        plays(receiver, sender, base + "segment.m3u8")
        assert fetched.is_set()
