"""Scrubbing an HLS video on a busy machine: the receiver (-hls 2, the
default player, and 3), confined to one core that busy processes share with
it, is handed a video by a sender in side "b" of the namespace pair and
scrubbed back and forth within the video's first seconds, paused and played
again now and then. The receiver lives through every scrub, and every scrub
it answers 200 takes the position to its target, backwards as well as
forwards. playbin3 (GStreamer 1.22.0's HLS demuxer) aborted on such scrubs,
the video app's master (video-only variants, separate audio renditions) most
often."""

import itertools
import os
import time

import pytest

from support.busy_cores import busy
from support.hls_scrubs import PLAYER_IDS, gstreamer_before_1_22_7, reached, scrubbed
from support.hls_video import make_app_fixture, make_fixture

ROUNDS = 25
# Every other target lies behind the position that the scrub before it
# reached: playback alone never gets there, only a seek does.
TARGETS = [4, 1, 5, 2, 6, 3]
BUSY_PROCESSES = 16
# GStreamer 1.22.0's HLS demuxer aborts on a seek made while one of its
# downloads waits for its download thread. The receiver's pacing of
# playbin3's seeks narrows the race; it cannot close it. The sanitizer build on a core shared with the busy
# processes holds that thread off so long that single scrubs meet the race in
# most runs: there the load row would measure GStreamer's fault, not ours.
LOADED_PLAYERS = pytest.mark.parametrize("player, fixture", [
    ("2", make_fixture),
    pytest.param("3", make_app_fixture, marks=pytest.mark.skipif(
        os.environ.get("VANTOREL_SANITIZE") == "1" and gstreamer_before_1_22_7(),
        reason="GStreamer 1.22.0's HLS demuxer race, widened by the sanitizer build on a busy core")),
], ids=PLAYER_IDS)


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
