"""Mirroring after an HLS video, on both players (-hls 2 and 3). The video
plays for a few seconds, then its sender closes its connections:
- having sent /stop: the mirror session that follows at once shows its
  picture (its frames reach the video sink), as after a video that played to
  its end; the sender's connection outlived the player;
- without /stop (a sender gone, the video plays on): none of the mirror
  session's frames is pushed into the player, which has no source for them
  (each was a GStreamer critical warning and a buffer lost)."""

import re
import time

import pytest

from support.hls_video import hls_receiver, make_fixture, mirror_session, played_by_address, poll_info

# The mirror pipeline's sink is "fakesink_h264"; GStreamer's log of the sink
# base class on standard error names every buffer it renders.
SINK_LOG = {"GST_DEBUG": "basesink:5", "GST_DEBUG_NO_COLOR": "1"}
RENDERED = "<fakesink_h264> rendering object"
SENT = re.compile(r"torn down after (\d+) video frames")
PLAYERS = pytest.mark.parametrize("player", ["2", "3"], ids=["playbin", "playbin3"])


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    folder = tmp_path_factory.mktemp("video")
    make_fixture(folder)
    return folder


def mirrored_after(receiver, netns_pair, video, stop):
    """The video played for 3 s by a sender that then (with /stop, if `stop`)
    closes its connections, and a mirror session after it: the session's
    frames sent, and the receiver's standard error meanwhile."""
    with netns_pair.entered("b"), played_by_address(receiver, netns_pair, video, "segment.m3u8") as sender:
        poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] >= 3.0, timeout=60)
        if stop:
            mark = len(receiver.lines)
            assert sender.stop().status == 200
            # The mirror pipelines take the player's place; the sender keeps
            # its connection meanwhile.
            assert receiver.wait_for("Initialized GStreamer video renderer 1", since=mark)
            time.sleep(1)
            assert sender.playback_info().status == 200
    mark = len(receiver.error_lines)
    session = mirror_session(netns_pair)
    assert session.returncode == 0, (session.stdout, session.stderr)
    return int(SENT.search(session.stdout).group(1)), receiver.error_lines[mark:]


@PLAYERS
def test_a_mirror_session_after_a_stopped_video_shows_its_picture(netns_pair, video, player):
    with hls_receiver(netns_pair, "-hls", player, env=SINK_LOG) as receiver:
        receiver.tail_lines = 200
        sent, errors = mirrored_after(receiver, netns_pair, video, stop=True)
        rendered = sum(RENDERED in line for line in errors)
        # A session's last frames may still be on their way when it ends.
        assert rendered >= sent // 2, (rendered, sent, receiver.output_tail())


@PLAYERS
def test_a_mirror_session_while_a_video_plays_on_is_not_pushed_into_the_player(netns_pair, video, player):
    with hls_receiver(netns_pair, "-hls", player) as receiver:
        sent, errors = mirrored_after(receiver, netns_pair, video, stop=False)
        assert sent > 0
        critical = [line for line in errors if "CRITICAL" in line]
        assert not critical, (len(critical), critical[:3])
