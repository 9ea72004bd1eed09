"""A master listing 90,000 audio renditions, each of its own language and
without a URI (3.7 MiB), handed to the receiver (-hls): it is refused (400)
within a second of what a master of the same size takes that is refused
after one pass of the language choice, and another client's GET /info sent
behind it is answered within a second, since the server thread counts the
renditions before any work on each. (The time any 3.7 MiB answer takes to
arrive and parse, up to a second in the sanitizer build on a loaded
machine, is not the thread's work on renditions.)"""

import time

from sender import RtspConnection
from sender.hls import HlsSender
from support.receiver_process import RTSP_PORT, Receiver, wait_port

RENDITIONS = 90000
BOUND_SECONDS = 1.0


def handed_over(address, master, other):
    """A sender's video and its master; the master's answer, the seconds it
    took, and the seconds another client's GET /info sent behind it took."""
    with HlsSender(address, RTSP_PORT, timeout=60) as sender:
        assert sender.reverse().status == 101
        assert sender.play("sender://test/master.m3u8").status == 200
        event = sender.read_event()
        start = time.monotonic()
        sender.send_fcup_answer(event, master.encode())
        info_start = time.monotonic()
        assert other.info().status == 200
        info_seconds = time.monotonic() - info_start
        status = sender.control.read_response().status
        return status, time.monotonic() - start, info_seconds


def test_a_master_of_90000_renditions_is_refused_at_once_and_others_are_served(netns_pair):
    master = "#EXTM3U\n" + "".join(f'#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE="la{i:05}"\n' for i in range(RENDITIONS))
    assert 3.6 * 2**20 < len(master) < 3.8 * 2**20
    # As large and as many lines, refused for its one rendition's TYPE.
    plain = "#EXTM3U\n#EXT-X-MEDIA:TYPE=SOUND\n" + "#" * (len(master) // RENDITIONS - 1) + "\n"
    plain += plain[-(len(master) // RENDITIONS):] * (RENDITIONS - 1)
    receiver = Receiver(netns_pair, "-hls")
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
        with netns_pair.entered("b"):
            address = netns_pair.address["a"]
            with RtspConnection(address, RTSP_PORT, timeout=60) as other:
                plain_status, plain_seconds, _ = handed_over(address, plain, other)
                status, seconds, info_seconds = handed_over(address, master, other)
        assert (plain_status, status) == (400, 400)
        assert seconds < plain_seconds + BOUND_SECONDS, (seconds, plain_seconds)
        assert info_seconds < BOUND_SECONDS, info_seconds
        assert receiver.wait_for("master playlist rejected: 90000 renditions, more than 1000")
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
