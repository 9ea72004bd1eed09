"""A pause sent right after a scrub, while the receiver's player (-hls 2 and
3) still fills its buffer at the scrub's target: the player stays paused, its
position still, once the buffer is full, and plays on when the sender asks
for it again. The video is handed over as a video app does (video-only
variants, separate audio renditions), whose scrubs make the player buffer."""

import pytest

from support.hls_video import assert_pause_holds, handed_over, make_app_fixture, poll_info, start_receiver

TARGET = 9
# Seconds after the target within which the position counts as reached.
REACHED = 2.0
HOLD_SECONDS = 3.0


@pytest.mark.parametrize("player", ["2", "3"], ids=["playbin", "playbin3"])
def test_a_pause_after_a_scrub_holds_until_the_sender_plays(netns_pair, tmp_path, player):
    playlists = make_app_fixture(tmp_path)
    receiver = start_receiver(netns_pair, "-hls", player)
    try:
        with netns_pair.entered("b"), handed_over(receiver, netns_pair, tmp_path, playlists) as sender:
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)
            assert sender.scrub(TARGET).status == 200
            held = assert_pause_holds(sender, HOLD_SECONDS,
                                      lambda i: TARGET - 0.25 <= i["position"] <= TARGET + REACHED)
            assert sender.rate(1).status == 200
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > held["position"] + 0.5)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
