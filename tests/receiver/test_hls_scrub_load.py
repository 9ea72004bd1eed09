"""Scrubbing an HLS video on a busy machine and in quick succession: the
receiver (-hls 2, the default player, and 3), confined to one core that
busy processes share with it, is handed a video by a sender in side "b" of
the namespace pair and scrubbed back and forth within the video's first
seconds, paused and played again now and then; without the load, it is
scrubbed twenty times 75 ms apart, as a dragged position bar does. The
receiver lives through every scrub, and every scrub it answers 200 takes the
position to its target, backwards as well as forwards. playbin3 (GStreamer
1.22.0's HLS demuxer) aborted on such scrubs, the video app's master (video-
only variants, separate audio renditions) most often."""

import contextlib
import itertools
import os
import subprocess
import sys
import time

import pytest

from support.hls_video import handed_over, make_app_fixture, make_fixture, poll_info, start_receiver

ROUNDS = 25
# Every other target lies behind the position that the scrub before it
# reached: playback alone never gets there, only a seek does.
TARGETS = [4, 1, 5, 2, 6, 3]
# Seconds after the target within which the position counts as reached; a
# backward target is 3 s behind the window before it.
REACHED = 2.0
BUSY_PROCESSES = 16
# A dragged position bar: the positions it passes, 75 ms apart, ending
# behind where the drag began.
QUICK_TARGETS = [2 + 0.5 * step for step in range(19)] + [3]
QUICK_SPACING = 0.075
# The start-up warning of playbin3 on a GStreamer whose HLS demuxer aborts on scrubs.
PLAYER3_WARNING = "can end the program on a scrub with playbin3"


def gstreamer_before_1_22_7():
    version = subprocess.run(["gst-launch-1.0", "--version"], capture_output=True, text=True, check=True).stdout
    numbers = version.split("GStreamer ", 1)[1].split()[0]
    return tuple(map(int, numbers.split(".")[:3])) < (1, 22, 7)


PLAYER_IDS = ["playbin", "playbin3-app-master"]
PLAYERS = pytest.mark.parametrize("player, fixture", [("2", make_fixture), ("3", make_app_fixture)], ids=PLAYER_IDS)
# That demuxer aborts on a seek made while one of its downloads waits for its
# download thread. The receiver's pacing of playbin3's seeks narrows the race;
# it cannot close it. The sanitizer build on a core shared with the busy
# processes holds that thread off so long that single scrubs meet the race in
# most runs: there the load row would measure GStreamer's fault, not ours.
LOADED_PLAYERS = pytest.mark.parametrize("player, fixture", [
    ("2", make_fixture),
    pytest.param("3", make_app_fixture, marks=pytest.mark.skipif(
        os.environ.get("VANTOREL_SANITIZE") == "1" and gstreamer_before_1_22_7(),
        reason="GStreamer 1.22.0's HLS demuxer race, widened by the sanitizer build on a busy core")),
], ids=PLAYER_IDS)


@contextlib.contextmanager
def busy(cpus, count):
    """`count` processes that spin on the cores for the block."""
    confined = ["taskset", "-c", ",".join(map(str, cpus))]
    spinners = [subprocess.Popen([*confined, sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()




def scrubbed(netns_pair, folder, player, fixture, scrubs, cpus=None):
    """A receiver with the player, handed the fixture's video; `scrubs` gets
    the video's sender once it plays. The receiver must end cleanly; the
    receiver that started it."""
    playlists = fixture(folder)
    receiver = start_receiver(netns_pair, "-hls", player, cpus=cpus)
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


@LOADED_PLAYERS
def test_every_scrub_on_a_busy_machine_reaches_its_target(netns_pair, tmp_path, player, fixture):
    def scrubs(sender):
        for round, target in zip(range(ROUNDS), itertools.cycle(TARGETS)):
            assert sender.scrub(target).status == 200
            reached(sender, target)
            if round % 3 == 2:
                assert sender.rate(0).status == 200
                time.sleep(0.5)
                assert sender.rate(1).status == 200

    # One core of the machine: the load stays off the others.
    cpus = sorted(os.sched_getaffinity(0))[-1:]
    with busy(cpus, BUSY_PROCESSES):
        scrubbed(netns_pair, tmp_path, player, fixture, scrubs, cpus)


@PLAYERS
def test_quick_scrubs_end_at_the_last_target(netns_pair, tmp_path, player, fixture):
    def scrubs(sender):
        for target in QUICK_TARGETS:
            assert sender.scrub(target).status == 200
            time.sleep(QUICK_SPACING)
        reached(sender, QUICK_TARGETS[-1])

    receiver = scrubbed(netns_pair, tmp_path, player, fixture, scrubs)
    warnings = sum(PLAYER3_WARNING in line for line in receiver.lines)
    assert warnings == (player == "3" and gstreamer_before_1_22_7())
