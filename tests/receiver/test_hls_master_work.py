"""A master listing 90,000 audio renditions, each of its own language and
without a URI (3.7 MiB), handed to the receiver (-hls): it is refused (400)
within a second, and another client's GET /info sent meanwhile is answered
within a second too, since the server thread counts the renditions before
any work on each."""

import threading
import time

from sender import RtspConnection
from sender.hls import HlsSender
from support.receiver_process import RTSP_PORT, Receiver, wait_port

RENDITIONS = 90000
BOUND_SECONDS = 1.0


def test_a_master_of_90000_renditions_is_refused_at_once_and_others_are_served(netns_pair):
    master = "#EXTM3U\n" + "".join(f'#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE="la{i:05}"\n' for i in range(RENDITIONS))
    assert 3.6 * 2**20 < len(master) < 3.8 * 2**20
    receiver = Receiver(netns_pair, "-hls")
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
        with netns_pair.entered("b"):
            address = netns_pair.address["a"]
            with HlsSender(address, RTSP_PORT, timeout=60) as sender, \
                    RtspConnection(address, RTSP_PORT, timeout=60) as other:
                assert sender.reverse().status == 101
                assert sender.play("sender://test/master.m3u8").status == 200
                event = sender.read_event()
                answered = {}

                def answer():
                    start = time.monotonic()
                    answered["status"] = sender.answer_fcup(event, master.encode()).status
                    answered["seconds"] = time.monotonic() - start

                thread = threading.Thread(target=answer)
                thread.start()
                # Behind the master's bytes on the wire.
                time.sleep(0.1)
                start = time.monotonic()
                info = other.info()
                info_seconds = time.monotonic() - start
                thread.join(120)
        assert answered["status"] == 400 and answered["seconds"] < BOUND_SECONDS, answered
        assert info.status == 200 and info_seconds < BOUND_SECONDS, info_seconds
        assert receiver.wait_for("master playlist rejected: 90000 renditions, more than 1000")
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
