"""A video handed over (-hls, both players) the moment a sender may: as
soon as the playback information turns empty after the player refused the
video before it (the refused player's end then comes while the next video's
playlists are handed over, or during the rebuild its /play asks for), and,
by address, as soon as a fresh receiver's port answers, before its main loop
has run (held there for a while, as on a loaded machine). Each plays. So
does a video by address whose /play holds the server thread right after it
handed the address over, as a loaded machine may, until the main loop has
rebuilt for it and runs again; its sender keeps its connections."""

import os
import threading
import time
from pathlib import Path

import pytest

from support.hls_video import (ended, hand_over, hls_receiver, large_video, launch_receiver, make_fixture,
                               poll_info, sender_side)
from support.receiver_process import SLOW_WAIT, late_log_line, wait_port

PLAYERS = {"playbin": ["-hls", "2"], "playbin3": ["-hls", "3"]}
TRIES = 3
# The player refuses the picture; now and then playbin3's demuxer gives up on
# the video's one segment first. Either ends the video alike.
PLAYER_ERRORS = ("*** ERROR: HLS video picture of 8192 x 8192 refused", "GStreamer error (video): ")
# Holds the receiver's main thread before the main loop's first run.
LATE_FIRST_LOOP = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "liblate_first_loop.so"
# The server thread's line right after a /play handed its address over.
HANDED_OVER = "on_video_play: location = "
# A message of the HLS player's bus, which the main loop prints as it runs:
# the run after the rebuild for the address has begun.
PLAYER_BUS = "GStreamer hls  bus message"


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    """The folder of a video the player refuses (its name) and of one it
    plays (by address "segment.m3u8"; its playlists as a video app hands
    them over)."""
    folder = tmp_path_factory.mktemp("videos")
    refused = large_video(folder, 8192, 8192, frames=30)
    return folder, refused, make_fixture(folder)


def stopped_by_error(receiver, since, timeout=30):
    """Whether a line of PLAYER_ERRORS comes from `since` on within the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(error in line for line in receiver.lines[since:] for error in PLAYER_ERRORS):
            return True
        time.sleep(0.01)
    return False


def assert_playing(sender):
    poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)


@pytest.mark.parametrize("player", PLAYERS)
def test_a_play_as_soon_as_a_refusal_empties_the_playback_information_plays(netns_pair, videos, player):
    folder, refused, playlists = videos
    with hls_receiver(netns_pair, *PLAYERS[player]) as receiver, netns_pair.entered("b"):
        with sender_side(netns_pair, folder) as (sender, base):
            assert sender.reverse().status == 101
            for _ in range(TRIES):
                mark = len(receiver.lines)
                assert sender.play(base + refused, start=0.0).status == 200
                assert stopped_by_error(receiver, mark)
                done, answer = ended(sender, interval=0.01)
                assert done, answer
                hand_over(receiver, sender, base, playlists)
                assert_playing(sender)


@pytest.mark.parametrize("player", PLAYERS)
def test_a_play_as_soon_as_a_fresh_receivers_port_answers_plays(netns_pair, videos, player):
    folder = videos[0]
    for _ in range(TRIES):
        receiver = launch_receiver(netns_pair, *PLAYERS[player], env={"LD_PRELOAD": str(LATE_FIRST_LOOP)})
        try:
            wait_port(netns_pair, interval=0.01).close()
            with netns_pair.entered("b"), sender_side(netns_pair, folder) as (sender, base):
                assert sender.play(base + "segment.m3u8", start=0.0).status == 200
                assert_playing(sender)
        finally:
            code = receiver.stop()
        assert code == 0, receiver.stderr


@pytest.mark.parametrize("player", PLAYERS)
def test_a_play_whose_server_thread_is_held_after_the_hand_over_plays(netns_pair, videos, tmp_path, player):
    folder = videos[0]
    release = tmp_path / "release"
    env = late_log_line(HANDED_OVER, release, SLOW_WAIT * 1000)
    with hls_receiver(netns_pair, *PLAYERS[player], env=env) as receiver, netns_pair.entered("b"):
        # The /play is answered once the server thread goes on.
        with sender_side(netns_pair, folder, timeout=SLOW_WAIT) as (sender, base):
            mark = len(receiver.lines)
            releaser = threading.Thread(target=lambda: (receiver.wait_for(PLAYER_BUS, since=mark), release.touch()))
            releaser.start()
            try:
                assert sender.play(base + "segment.m3u8", start=0.0).status == 200
            finally:
                releaser.join()
            # Well after the release: a rebuild it caused would have put the
            # player down and closed the connection by then.
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 1.0)
