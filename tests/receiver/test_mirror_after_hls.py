"""Mirroring after an HLS video the sender stopped, on both players (-hls 2
and 3): the video plays for 3 s, the sender sends /stop and closes its
connections, and the mirror session that follows at once shows its picture
(its frames reach the video sink), as after a video that played to its
end."""

import re

import pytest

from support.hls_video import hls_receiver, make_fixture, mirror_session, played_by_address, poll_info

# The mirror pipeline's sink is "fakesink_h264"; GStreamer's log of the sink
# base class on standard error names every buffer it renders.
SINK_LOG = {"GST_DEBUG": "basesink:5", "GST_DEBUG_NO_COLOR": "1"}
RENDERED = "<fakesink_h264> rendering object"
SENT = re.compile(r"torn down after (\d+) video frames")


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    folder = tmp_path_factory.mktemp("video")
    make_fixture(folder)
    return folder


@pytest.mark.parametrize("player", ["2", "3"], ids=["playbin", "playbin3"])
def test_a_mirror_session_after_a_stopped_video_shows_its_picture(netns_pair, video, player):
    with hls_receiver(netns_pair, "-hls", player, env=SINK_LOG) as receiver:
        receiver.tail_lines = 200
        with netns_pair.entered("b"), played_by_address(receiver, netns_pair, video, "segment.m3u8") as sender:
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] >= 3.0)
            assert sender.stop().status == 200
        mark = len(receiver.error_lines)
        session = mirror_session(netns_pair)
        assert session.returncode == 0, (session.stdout, session.stderr)
        sent = int(SENT.search(session.stdout).group(1))
        rendered = sum(RENDERED in line for line in receiver.error_lines[mark:])
        # A session's last frames may still be on their way when it ends.
        assert rendered >= sent // 2, (rendered, sent, receiver.output_tail())
