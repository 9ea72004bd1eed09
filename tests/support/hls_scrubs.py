"""Scrubs of an HLS video for the scrub tests: a receiver (-hls 2 or 3)
handed one of the fixtures' videos and scrubbed by a sender in side "b",
whether a scrub reached its target, and the start-up warning of playbin3 on
a GStreamer whose HLS demuxer aborts on scrubs."""

import subprocess

import pytest

from support.hls_video import handed_over, make_app_fixture, make_fixture, poll_info, start_receiver

# Seconds after the target within which the position counts as reached; a
# backward target is 3 s behind the window before it.
REACHED = 2.0
PLAYER3_WARNING = "can end the program on a scrub with playbin3"
PLAYER_IDS = ["playbin", "playbin3-app-master"]
# playbin3 with the video app's master, which its demuxer aborted on most often.
PLAYERS = pytest.mark.parametrize("player, fixture", [("2", make_fixture), ("3", make_app_fixture)], ids=PLAYER_IDS)


def gstreamer_before_1_22_7():
    version = subprocess.run(["gst-launch-1.0", "--version"], capture_output=True, text=True, check=True).stdout
    numbers = version.split("GStreamer ", 1)[1].split()[0]
    return tuple(map(int, numbers.split(".")[:3])) < (1, 22, 7)


def scrubbed(netns_pair, folder, player, fixture, scrubs, cpus=None, env=None):
    """A receiver with the player (and `env` added to its environment),
    handed the fixture's video; `scrubs` gets the video's sender once it
    plays. The receiver must end cleanly; the receiver that started it."""
    playlists = fixture(folder)
    receiver = start_receiver(netns_pair, "-hls", player, cpus=cpus, env=env)
    try:
        with netns_pair.entered("b"), handed_over(receiver, netns_pair, folder, playlists) as sender:
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=60)
            scrubs(sender)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
    return receiver


def reached(sender, target):
    poll_info(sender, lambda i: target - 0.25 <= i["position"] <= target + REACHED)
