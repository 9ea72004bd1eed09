"""Scrubbing an HLS video on a busy machine: the receiver (-hls, its default
player), confined to one core that busy processes share with it, is handed a
video by a sender in side "b" of the namespace pair and scrubbed back and
forth within the video's first seconds, paused and played again now and
then. The receiver lives through every scrub, and every scrub it answers 200
takes the position to its target, backwards as well as forwards. Whether a
pause holds is the playback test's business: under this load the player's
buffering may undo one, which says nothing about the scrubs."""

import contextlib
import itertools
import os
import subprocess
import sys
import time

from support.hls_video import handed_over, make_fixture, poll_info, start_receiver

ROUNDS = 25
# Every other target lies behind the position that the scrub before it
# reached: playback alone never gets there, only a seek does.
TARGETS = [4, 1, 5, 2, 6, 3]
# Seconds after the target within which the position counts as reached; a
# backward target is 3 s behind the window before it.
REACHED = 2.0
BUSY_PROCESSES = 16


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


def test_every_scrub_on_a_busy_machine_reaches_its_target(netns_pair, tmp_path):
    media = make_fixture(tmp_path)
    # One core of the machine: the load stays off the others.
    cpus = sorted(os.sched_getaffinity(0))[-1:]
    with busy(cpus, BUSY_PROCESSES):
        receiver = start_receiver(netns_pair, "-hls", cpus=cpus)
        try:
            with netns_pair.entered("b"), handed_over(receiver, netns_pair, tmp_path, media) as sender:
                poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=60)
                for round, target in zip(range(ROUNDS), itertools.cycle(TARGETS)):
                    assert sender.scrub(target).status == 200
                    poll_info(sender, lambda i: target - 0.25 <= i["position"] <= target + REACHED)
                    if round % 3 == 2:
                        assert sender.rate(0).status == 200
                        time.sleep(0.5)
                        assert sender.rate(1).status == 200
        finally:
            code = receiver.stop()
    assert code == 0, receiver.stderr
