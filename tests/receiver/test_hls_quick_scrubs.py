"""Scrubs in quick succession: the receiver (-hls 2, the default player, and
3), handed a video by a sender in side "b" of the namespace pair, is
scrubbed twenty times 75 ms apart, as a dragged position bar does. It lives
through them, and the last scrub takes the position to its target, behind
where the drag began. playbin3 (GStreamer 1.22.0's HLS demuxer) aborted on
such scrubs; on such a GStreamer the receiver warns at the start.

playbin's demuxer cancels its download on every seek, and libsoup 3.2 ends
the process when the cancel comes after the download's response arrived and
before souphttpsrc took it. With each response handed over late, the quick
scrubs meet that moment on every run: the receiver lives through them and
reaches the last target all the same."""

import time

from support.hls_scrubs import PLAYER3_WARNING, PLAYERS, gstreamer_before_1_22_7, reached, scrubbed
from support.hls_video import make_fixture
from support.receiver_process import late_http_responses

# A dragged position bar: the positions it passes, 75 ms apart, ending
# behind where the drag began.
QUICK_TARGETS = [2 + 0.5 * step for step in range(19)] + [3]
QUICK_SPACING = 0.075


def quick_scrubs(sender):
    for target in QUICK_TARGETS:
        assert sender.scrub(target).status == 200
        time.sleep(QUICK_SPACING)
    reached(sender, QUICK_TARGETS[-1])


@PLAYERS
def test_quick_scrubs_end_at_the_last_target(netns_pair, tmp_path, player, fixture):
    receiver = scrubbed(netns_pair, tmp_path, player, fixture, quick_scrubs)
    warnings = sum(PLAYER3_WARNING in line for line in receiver.lines)
    assert warnings == (player == "3" and gstreamer_before_1_22_7())


def test_quick_scrubs_wait_for_responses_not_yet_taken(netns_pair, tmp_path):
    scrubbed(netns_pair, tmp_path, "2", make_fixture, quick_scrubs, env=late_http_responses(200))
