"""An HLS video from end to end: the receiver (-hls) in the namespace pair's
side "a" is handed a video by a sender in side "b", fetches its playlists
over the reverse channel, plays it from the sender's web server with
GStreamer's player (playbin and playbin3) while the sender polls playback
information, seeks and pauses, and returns to mirroring at its end."""

import functools
import http.server
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from sender import RtspConnection
from sender.hls import HlsSender
from support.receiver_process import RTSP_PORT, Receiver, wait_port

TESTS = Path(__file__).resolve().parent.parent
MASTER_URL = "sender://test/master.m3u8"
MEDIA_URL = "sender://test/media.m3u8"


def make_fixture(folder):
    """Twenty seconds of test picture and tone as MPEG-TS segments of about
    1 s and the media playlist naming them. Long enough that the player,
    paused again while a buffer after the scrub undoes the pause, does not
    reach the end meanwhile, even on a loaded machine."""
    playlist = folder / "media.m3u8"
    proc = subprocess.Popen(
        ["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=600", "!",
         "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "key-int-max=30", "!", "h264parse", "!",
         "hlssink2", "name=sink", "target-duration=1", "playlist-length=0", "max-files=0",
         f"location={folder}/segment%05d.ts", f"playlist-location={playlist}",
         "audiotestsrc", "num-buffers=862", "!", "avenc_aac", "!", "aacparse", "!", "sink.audio"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The playlist's end mark comes after the last segment is complete;
    # gst-launch does not always end by itself once hlssink2 wrote it.
    deadline = time.monotonic() + 120
    while "#EXT-X-ENDLIST" not in (playlist.read_text() if playlist.exists() else ""):
        assert proc.poll() in (None, 0) and time.monotonic() < deadline, "the HLS fixture was not made"
        time.sleep(0.1)
    proc.terminate()
    proc.wait(20)
    return playlist.read_text()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder, address):
    """A web server for the folder on the address (in the caller's namespace)."""
    server = http.server.ThreadingHTTPServer((address, 0), functools.partial(QuietHandler, directory=str(folder)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def wait_info(sender, condition, timeout):
    """Playback information, polled until the condition holds; the last
    one seen (or None) and whether it held."""
    deadline = time.monotonic() + timeout
    info = None
    while time.monotonic() < deadline:
        response = sender.playback_info()
        assert response.status == 200, response
        info = response.plist() if response.body else None
        if info and condition(info):
            return info, True
        time.sleep(0.2)
    return info, False


def poll_info(sender, condition, timeout=30):
    """Playback information, polled until the condition holds."""
    info, held = wait_info(sender, condition, timeout)
    assert held, f"playback information never matched; last {info}"
    return info


def assert_pause_holds(sender, attempts=20):
    """Pauses the player and checks that it holds its position. A full
    buffer sets the player playing again, so while the player still fills
    its buffer after the scrub, a pause may be undone, even before the
    player reports it: each attempt looks for a short while only, then
    pauses again. Once the player reports itself paused for the whole look,
    its position must stand."""
    later = None
    for _ in range(attempts):
        assert sender.rate(0).status == 200
        held, paused = wait_info(sender, lambda i: i["rate"] == 0.0, timeout=2)
        if not paused:
            continue
        time.sleep(0.5)
        later = sender.playback_info().plist()
        if later["rate"] == 0.0:
            assert later["position"] == pytest.approx(held["position"], abs=0.01)
            return
    raise AssertionError(f"the player never stayed paused; last {later}")


def mirror_session(netns_pair):
    argv = [sys.executable, "-m", "sender", netns_pair.address["a"], str(RTSP_PORT), "mirror", "--seconds", "2",
            "--size", "640x360"]
    return subprocess.run(netns_pair.command("b", argv), cwd=TESTS, capture_output=True, text=True, timeout=120)


def playlist_seconds(media):
    return sum(float(line.split(":", 1)[1].split(",", 1)[0]) for line in media.splitlines()
               if line.startswith("#EXTINF:"))


def play_and_control(receiver, netns_pair, folder, media):
    """The sender's side of the video: its web server, the hand-over, the
    controls while it plays, and its end."""
    seconds = playlist_seconds(media)
    web = serve(folder, netns_pair.address["b"])
    base = f"http://{netns_pair.address['b']}:{web.server_address[1]}/"
    # Relative segment names would resolve against the receiver.
    media = "".join(base + line if line.startswith("segment") else line for line in media.splitlines(keepends=True))
    master = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x240,"
              f'CODECS="avc1.64000d,mp4a.40.2"\n{MEDIA_URL}\n')
    control = RtspConnection(netns_pair.address["a"], RTSP_PORT)
    sender = HlsSender(netns_pair.address["a"], RTSP_PORT)
    feedback = None
    try:
        # HLS requests are no client feedback; the control connection sends it.
        assert control.options().status == 200
        feedback = control.keep_alive()
        assert sender.reverse().status == 101
        assert sender.play(MASTER_URL, start=0.0).status == 200
        assert sender.serve_playlists({MASTER_URL: master, MEDIA_URL: media}, 2) == [MASTER_URL, MEDIA_URL]
        assert receiver.wait_for("on_video_play: location = http://localhost:")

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
    finally:
        if feedback:
            feedback.stop()
        sender.close()
        control.close()
        web.shutdown()


@pytest.mark.parametrize("hls_option", [["-hls", "2"], ["-hls"]], ids=["playbin", "playbin3"])
def test_a_handed_over_video_plays_with_seek_pause_and_end(netns_pair, tmp_path, hls_option):
    media = make_fixture(tmp_path)
    receiver = Receiver(netns_pair, "-d", *hls_option, "-vs", "fakesink sync=true", env={"LANGUAGE": "en"})
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
        # The client's side: every socket and thread of the block lives in "b".
        with netns_pair.entered("b"):
            play_and_control(receiver, netns_pair, tmp_path, media)

        mark = len(receiver.lines)
        session = mirror_session(netns_pair)
        assert session.returncode == 0, (session.stdout, session.stderr, receiver.lines[-40:])
        assert receiver.wait_for("Begin streaming to GStreamer video pipeline", since=mark)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
