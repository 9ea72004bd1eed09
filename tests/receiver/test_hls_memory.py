"""Masters that swell when rewritten for the local player: three senders in
turn hand the receiver (-hls) a 4 MiB master made of nothing but their
one-character URI prefix, every occurrence of which the receiver would turn
into its 22-byte local prefix, and leave. The receiver refuses each master,
plays nothing, and its resident memory hardly grows."""

import pytest

from sender.hls import HlsSender
from support.receiver_process import RTSP_PORT, Receiver, memory_kib, wait_port

# The sanitizer build's freed blocks would count as growth.
pytestmark = pytest.mark.usefixtures("small_quarantine")

GROWTH_LIMIT_KIB = 64 * 1024
# A playlist answer's body holds up to 4 MiB, its property list included.
MASTER_BYTES = (4 << 20) - 4096


def hand_over(netns_pair, prefix):
    """One sender's video, its master and its leaving; the master's answer."""
    with HlsSender(netns_pair.address["a"], RTSP_PORT, timeout=30) as sender:
        assert sender.reverse().status == 101
        assert sender.play(f"{prefix}/master.m3u8").status == 200
        event = sender.read_event()
        master = "#EXTM3U\n" + prefix * (MASTER_BYTES - len("#EXTM3U\n"))
        return sender.answer_fcup(event, master.encode()).status


def test_swelling_masters_are_refused_and_memory_hardly_grows(netns_pair):
    receiver = Receiver(netns_pair, "-hls")
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
        # "ip netns exec" runs the receiver in its own process.
        before = memory_kib(receiver.proc.pid)
        with netns_pair.entered("b"):
            answers = [hand_over(netns_pair, prefix) for prefix in "abc"]
        after = memory_kib(receiver.proc.pid)
        for name in ("VmRSS", "VmHWM"):
            assert after[name] - before[name] < GROWTH_LIMIT_KIB, (name, before, after)
        assert answers == [400, 400, 400]
        rejected = [line for line in receiver.lines if "master playlist rejected: " in line]
        assert len(rejected) == 3 and all("bytes as stored, more than 16777216" in line for line in rejected)
        assert not any("on_video_play" in line for line in receiver.lines)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
