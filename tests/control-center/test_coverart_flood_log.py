"""A peer's flood of covers under the control center, which shows no covers:
vantorel runs the real receiver in namespace "a", a music session from "b"
sends 20,000 covers back to back, some of them empty. Each cover replaced
before it was handed on wrote a line, untrue there, into the control
center's log; now no cover line reaches it."""
import time

from receiver.conftest import netns_pair  # noqa: F401 (a fixture)
from real_receiver import RTSP_PORT
from sender.music import Music, flat_picture

COVERS = 20000
PICTURE = flat_picture(16, 16, 3)


def test_cover_flood_leaves_the_log_alone(netns_pair, running_center):
    cc = running_center.cc
    with netns_pair.entered("b"):
        music = Music(netns_pair.address["a"], RTSP_PORT)
    try:
        music.start()
        for i in range(COVERS):
            music.coverart(PICTURE if i % 100 else b"")
        # Longer than a burst of covers lasts after its last cover.
        time.sleep(2)
    finally:
        music.close()
    running_center.close()
    cover_lines = [entry for entry in cc.log_entries() if "cover art" in entry]
    assert cover_lines == [], cover_lines[:5]
