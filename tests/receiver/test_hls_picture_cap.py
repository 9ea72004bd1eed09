"""A video by address (-hls) whose parameter sets declare a picture of 8192 x
8192, as a peer may name one: the receiver's player takes the address from
the sender's /play and fetches the MPEG-TS segments itself, and its decoder
would allocate each picture at that size (some 3 GB for a second of it). The
receiver stops the video before the decoder takes its caps, with an error
line, its memory grows by less than 64 MiB, it stays up, and the next video
by address plays."""

import time

import pytest

from support.hls_video import large_video, make_fixture, played_by_address, poll_info, start_receiver
from support.receiver_process import memory_kib

# The sanitizer build's freed blocks would count as growth.
pytestmark = pytest.mark.usefixtures("small_quarantine")

GROWTH_LIMIT_KIB = 64 * 1024
REFUSED = ("*** ERROR: HLS video picture of 8192 x 8192 refused: above the limit of 4096 x 4096; the video is "
           "stopped")


def test_a_video_above_the_cap_is_stopped_and_the_next_one_plays(netns_pair, tmp_path):
    large = large_video(tmp_path, 8192, 8192)
    make_fixture(tmp_path)
    receiver = start_receiver(netns_pair, "-hls")
    # Where the player stood lies far before the end of its debug output.
    receiver.tail_lines = 2000
    try:
        before = memory_kib(receiver.proc.pid)
        with netns_pair.entered("b"):
            with played_by_address(receiver, netns_pair, tmp_path, large):
                # Unchecked, the decoder takes the segments unlogged; the
                # wait gives it its time, and the check a while to be undone.
                refused = receiver.wait_for(REFUSED, timeout=60)
                time.sleep(2)
                after = memory_kib(receiver.proc.pid)
            for name in ("VmRSS", "VmHWM"):
                assert after[name] - before[name] < GROWTH_LIMIT_KIB, (name, before, after)
            assert refused
            assert receiver.proc.poll() is None

            with played_by_address(receiver, netns_pair, tmp_path, "segment.m3u8") as sender:
                poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=60)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
    assert receiver.lines.count(REFUSED) == 1
