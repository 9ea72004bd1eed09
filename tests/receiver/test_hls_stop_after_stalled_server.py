"""A console stop (SIGTERM) ends the receiver within its bound, whatever an
HLS video's web server does and whatever the exit's own clean-up does: a
video whose server never answers, or trickles its headers, stopped a second
before, on either player; an exit handler that never returns (made on
demand), which the last resort ends; and a player still going down at the
end of the clean-up (its download's session held on demand), with which the
clean-up ends the process itself, without the exit's handlers. The leak
check of the sanitizer build is left out here: its time is not the stop's."""

import os
import signal
import time
from pathlib import Path

import pytest

from support.hls_video import VIDEO_SOURCE, played_by_address, segment, sender_side, start_receiver
from support.receiver_process import late_http_responses
from support.stalling_server import StallingServer, wait_stalled

PLAYERS = ("2", "3")
# The console stop's bound of 4 s, and time to see the process go.
STOP_BOUND = 6
NO_LEAK_CHECK = {"ASAN_OPTIONS": "detect_leaks=0"}


@pytest.fixture(scope="module")
def video_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("videos")
    segment(folder, "video", *VIDEO_SOURCE)
    return folder


def blocked_exit():
    library = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "libblocked_exit.so"
    return {"LD_PRELOAD": str(library)}


def with_preloads(*environments):
    """The environments merged, their preloaded libraries all kept."""
    merged = {}
    for env in environments:
        preload = " ".join(filter(None, (merged.get("LD_PRELOAD"), env.get("LD_PRELOAD"))))
        merged.update(env)
        if preload:
            merged["LD_PRELOAD"] = preload
    return merged


def console_stop(receiver):
    """SIGTERM; the receiver's exit code, once it ended within the bound."""
    receiver.proc.send_signal(signal.SIGTERM)
    try:
        return receiver.wait(STOP_BOUND)
    finally:
        if receiver.proc.poll() is None:
            receiver.proc.kill()
            receiver.wait()


@pytest.mark.parametrize("kind", ["silent", "trickle"])
@pytest.mark.parametrize("player", PLAYERS)
def test_a_console_stop_ends_the_receiver_after_a_stalled_video(netns_pair, video_folder, player, kind):
    receiver = start_receiver(netns_pair, "-hls", player, env=NO_LEAK_CHECK)
    try:
        with netns_pair.entered("b"), sender_side(netns_pair, video_folder) as (sender, _), \
                StallingServer(video_folder, netns_pair.address["b"], kind) as stalling:
            assert sender.play(stalling.base + "stall/video.m3u8", start=0.0).status == 200
            wait_stalled(stalling)
            assert sender.stop().status == 200
            time.sleep(1)
            assert console_stop(receiver) == 0
    finally:
        receiver.stop()


def test_the_last_resort_ends_an_exit_that_never_returns(netns_pair):
    receiver = start_receiver(netns_pair, "-hls", env=with_preloads(NO_LEAK_CHECK, blocked_exit()))
    assert console_stop(receiver) == 0


def test_a_player_still_going_down_ends_with_the_receiver(netns_pair, video_folder):
    # Each response of the player's downloads is held for a minute on its
    # session's thread: the stop of the video waits for that thread.
    env = with_preloads(NO_LEAK_CHECK, late_http_responses(60_000), blocked_exit())
    receiver = start_receiver(netns_pair, "-hls", env=env)
    try:
        with netns_pair.entered("b"), played_by_address(receiver, netns_pair, video_folder, "video.m3u8") as sender:
            time.sleep(1)
            assert sender.stop().status == 200
            time.sleep(1)
            assert console_stop(receiver) == 0
    finally:
        receiver.stop()
    assert any("the HLS player did not go down within 3 s" in line for line in receiver.lines)
