"""An HLS video from end to end: the receiver (-hls) in the namespace pair's
side "a" is handed a video by a sender in side "b", fetches its playlists
over the reverse channel, plays it from the sender's web server with
GStreamer's player (playbin and playbin3) while the sender polls playback
information, seeks and pauses, and returns to mirroring at its end."""

import pytest

from sender import RtspConnection
from support.hls_video import (MEDIA_URL, assert_pause_holds, handed_over, make_fixture, mirror_session,
                               playlist_seconds, poll_info, start_receiver)
from support.receiver_process import RTSP_PORT


def play_and_control(receiver, netns_pair, folder, playlists):
    """The sender's side of the video: the hand-over, the controls while it
    plays, and its end."""
    seconds = playlist_seconds(playlists[MEDIA_URL])
    with handed_over(receiver, netns_pair, folder, playlists) as sender:
        info = poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)
        assert info["duration"] == pytest.approx(seconds, abs=0.1)
        (seekable,) = info["seekableTimeRanges"]
        assert seekable["start"] == pytest.approx(0.0, abs=0.05)
        assert seekable["duration"] == pytest.approx(seconds, abs=0.1)
        later = poll_info(sender, lambda i: i["position"] > info["position"])
        assert later["rate"] == 1.0

        assert sender.scrub(3).status == 200
        poll_info(sender, lambda i: i["position"] >= 2.9)
        assert_pause_holds(sender)

        # The playlists are for the receiver's own player only.
        with RtspConnection(netns_pair.address["a"], RTSP_PORT) as stranger:
            playlist = stranger.request("GET", "/master.m3u8", [("Host", f"localhost:{RTSP_PORT}")],
                                        protocol="HTTP/1.1", cseq=None)
        assert playlist.status == 403

        mark = len(receiver.lines)
        assert sender.rate(1).status == 200
        assert receiver.wait_for("hls video has sent EOS", timeout=60, since=mark)
        assert receiver.wait_for("Initialized GStreamer video renderer 1", since=mark)


@pytest.mark.parametrize("hls_option", [["-hls", "2"], ["-hls", "3"]], ids=["playbin", "playbin3"])
def test_a_handed_over_video_plays_with_seek_pause_and_end(netns_pair, tmp_path, hls_option):
    playlists = make_fixture(tmp_path)
    receiver = start_receiver(netns_pair, *hls_option)
    try:
        # The client's side: every socket and thread of the block lives in "b".
        with netns_pair.entered("b"):
            play_and_control(receiver, netns_pair, tmp_path, playlists)

        mark = len(receiver.lines)
        session = mirror_session(netns_pair)
        assert session.returncode == 0, (session.stdout, session.stderr, receiver.lines[-40:])
        assert receiver.wait_for("Begin streaming to GStreamer video pipeline", since=mark)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
