"""Masters that swell when rewritten for the local player: three senders in
turn hand the receiver (-hls) a 4 MiB master made of nothing but their
one-character URI prefix, every occurrence of which the receiver would turn
into its 22-byte local prefix, and leave. The receiver refuses each master,
plays nothing, and its resident memory hardly grows. A 4 MiB master naming
as many media URIs as fit (698,366) is refused before any table of them is
built: its peak costs little more than that of a 4 MiB master naming one."""

import contextlib

import pytest

from sender.hls import HlsSender
from support.receiver_process import RTSP_PORT, Receiver, memory_kib, wait_port

# The sanitizer build's freed blocks would count as growth.
pytestmark = pytest.mark.usefixtures("small_quarantine")

GROWTH_LIMIT_KIB = 64 * 1024
# A playlist answer's body holds up to 4 MiB, its property list included.
MASTER_BYTES = (4 << 20) - 4096


# Beside the limit on media URIs, what a refused master may cost more at its
# peak than one that is stored.
URI_PEAK_LIMIT_KIB = 8 * 1024


def hand_over(netns_pair, prefix, master=None):
    """One sender's video, its master (by default nothing but the prefix)
    and its leaving; the master's answer."""
    with HlsSender(netns_pair.address["a"], RTSP_PORT, timeout=30) as sender:
        assert sender.reverse().status == 101
        assert sender.play(f"{prefix}/master.m3u8").status == 200
        event = sender.read_event()
        master = master or "#EXTM3U\n" + prefix * (MASTER_BYTES - len("#EXTM3U\n"))
        return sender.answer_fcup(event, master.encode()).status


def filled(master):
    """The master filled up to MASTER_BYTES with comment lines."""
    line = "#" + "x" * 62 + "\n"
    master += line * ((MASTER_BYTES - len(master)) // len(line))
    return master + "#" * (MASTER_BYTES - len(master))


@contextlib.contextmanager
def hls_receiver(netns_pair):
    """A receiver (-hls) that takes senders from side "b"; it must end
    cleanly."""
    receiver = Receiver(netns_pair, "-hls")
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
        yield receiver
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr


def test_swelling_masters_are_refused_and_memory_hardly_grows(netns_pair):
    with hls_receiver(netns_pair) as receiver:
        # "ip netns exec" runs the receiver in its own process.
        before = memory_kib(receiver.proc.pid)
        answers = []
        with netns_pair.entered("b"):
            for prefix in "abc":
                mark = len(receiver.lines)
                answers.append(hand_over(netns_pair, prefix))
                # The answer may come before its log line is read.
                receiver.wait_for("master playlist rejected: ", timeout=5, since=mark)
        after = memory_kib(receiver.proc.pid)
        for name in ("VmRSS", "VmHWM"):
            assert after[name] - before[name] < GROWTH_LIMIT_KIB, (name, before, after)
        assert answers == [400, 400, 400]
        rejected = [line for line in receiver.lines if "master playlist rejected: " in line]
        assert len(rejected) == 3 and all("bytes as stored, more than 16777216" in line for line in rejected)
        assert not any("on_video_play" in line for line in receiver.lines)


def test_a_master_of_too_many_uris_is_refused_before_its_table(netns_pair):
    # "am3u8" and the character that closes it: the shortest URI under the
    # prefix "a".
    many = "#EXTM3U\n" + "am3u8\n" * ((MASTER_BYTES - len("#EXTM3U\n")) // 6)
    masters = {"one": filled("#EXTM3U\nam3u8\n"), "many": many}
    assert all(len(master) <= MASTER_BYTES for master in masters.values())
    growth, answers, rejected = {}, {}, []
    for name, master in masters.items():
        with hls_receiver(netns_pair) as receiver:
            before = memory_kib(receiver.proc.pid)["VmHWM"]
            with netns_pair.entered("b"):
                answers[name] = hand_over(netns_pair, "a", master)
            growth[name] = memory_kib(receiver.proc.pid)["VmHWM"] - before
            # The answer may come before its log line is read.
            receiver.wait_for("master playlist rejected: ", timeout=2)
            rejected += [line for line in receiver.lines if "master playlist rejected: " in line]
    assert answers == {"one": 200, "many": 400}
    assert len(rejected) == 1 and "698366 media URIs, more than 1000" in rejected[0], rejected
    assert growth["many"] <= growth["one"] + URI_PEAK_LIMIT_KIB, growth
