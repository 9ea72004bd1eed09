"""Short clips on playbin3 (-hls 3): GStreamer 1.22.0's HLS demuxer now and
then downloads a one-segment video whole before its streams are exposed, and
then gives up on it ("Couldn't download fragments", though no download
failed); the busier the machine, the more often (here one play in twenty
beside builds, most plays on a single core shared with a busy process). Set
playing meanwhile, playbin3 aborted the program. Three receivers, each in a
namespace pair of its own, sharing two cores with two busy processes (the
sanitizer build is slow enough without them), are handed a one-segment HEVC
clip in fragmented MP4 by its address again and again at once: every play
plays (reaches playing with a position past 0)."""

import os
import threading

from support.busy_cores import busy
from support.hls_video import hls_receiver, one_segment_clip, sender_side, wait_info

PLAYS_PER_RECEIVER = 7
CORES = 2
BUSY_PROCESSES = 0 if os.environ.get("VANTOREL_SANITIZE") == "1" else 2


def every_play_plays(pair, folder, playlist, cpus, failures):
    """The clip handed over PLAYS_PER_RECEIVER times to a receiver of its own
    on the cores; a play that ends without playing is added to the failures."""
    with hls_receiver(pair, "-hls", "3", cpus=cpus) as receiver, pair.entered("b"), sender_side(pair, folder) as (sender, base):
        for play in range(PLAYS_PER_RECEIVER):
            mark = len(receiver.lines)
            assert sender.play(base + playlist, start=0.0).status == 200
            info, held = wait_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0, timeout=30,
                                   given_up=lambda: any("hls video has sent EOS" in line
                                                      for line in receiver.lines[mark:]))
            if not held:
                failures.append((pair.ns["a"], play, info, receiver.lines[mark:][-12:]))


def test_every_short_clip_plays_with_three_receivers_beside_each_other(netns_pairs, tmp_path):
    playlist = one_segment_clip(tmp_path)
    cpus = sorted(os.sched_getaffinity(0))[-CORES:]
    failures, errors = [], []

    def run(pair):
        try:
            every_play_plays(pair, tmp_path, playlist, cpus, failures)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=run, args=(pair,)) for pair in netns_pairs]
    with busy(cpus, BUSY_PROCESSES):
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not errors, errors
    assert not failures, failures
