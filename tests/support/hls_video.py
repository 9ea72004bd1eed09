"""An HLS video for the receiver's player: the test video as MPEG-TS
segments, one whose parameter sets declare a larger picture, the sender's web
server for them, the hand-over of the video from side "b" of the namespace
pair (through the reverse channel, or by its address), and polling of the
playback information."""

import contextlib
import functools
import http.server
import subprocess
import threading
import time

import pytest

from sender import RtspConnection
from sender.hls import HlsSender
from sender import parameter_sets
from sender.mirror import encoder, test_pattern
from support.receiver_process import RTSP_PORT, Receiver, wait_port

MASTER_URL = "sender://test/master.m3u8"
MEDIA_URL = "sender://test/media.m3u8"


def make_fixture(folder):
    """Twenty seconds of test picture and tone as MPEG-TS segments of about
    1 s and the media playlist naming them. Long enough that the player,
    paused again while a buffer after the scrub undoes the pause, does not
    reach the end meanwhile, even on a loaded machine."""
    playlist = folder / "media.m3u8"
    segments(["videotestsrc", "num-buffers=600", "!", "video/x-raw,width=320,height=240,framerate=30/1", "!",
              "x264enc", "key-int-max=30", "!", "h264parse"], folder / "segment%05d.ts", playlist,
             ["audiotestsrc", "num-buffers=862", "!", "avenc_aac", "!", "aacparse", "!", "sink.audio"])
    return playlist.read_text()


def segments(video, location, playlist, more=()):
    """MPEG-TS segments of about 1 s and their media playlist, made by
    hlssink2 from the video elements (and `more`, linked to the sink)."""
    proc = subprocess.Popen(
        ["gst-launch-1.0", "-q", *video, "!", "hlssink2", "name=sink", "target-duration=1", "playlist-length=0",
         "max-files=0", f"location={location}", f"playlist-location={playlist}", *more],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The playlist's end mark comes after the last segment is complete;
    # gst-launch does not always end by itself once hlssink2 wrote it.
    deadline = time.monotonic() + 120
    while "#EXT-X-ENDLIST" not in (playlist.read_text() if playlist.exists() else ""):
        assert proc.poll() in (None, 0) and time.monotonic() < deadline, "the HLS segments were not made"
        time.sleep(0.1)
    proc.terminate()
    proc.wait(20)


def large_video(folder, width, height, frames=60):
    """A video by address whose parameter sets declare width x height: a
    small black picture encoded, its sequence parameter sets rewritten, in
    MPEG-TS segments of one second and their media playlist "large.m3u8"."""
    small = folder / "small.h264"
    subprocess.run(["gst-launch-1.0", "-q", *test_pattern(64, 64, frames=frames, pattern="black"), "!",
                    *encoder("h264", 30)[:-1], "video/x-h264,profile=constrained-baseline,stream-format=byte-stream",
                    "!", "filesink", f"location={small}"], check=True, capture_output=True, timeout=120)
    large = folder / "large.h264"
    large.write_bytes(parameter_sets.with_sps(small.read_bytes(), False,
                                              lambda sps: parameter_sets.h264_sps_with_size(sps, width, height)))
    segments(["filesrc", f"location={large}", "!", "h264parse", "!", "video/x-h264,framerate=30/1"],
             folder / "large%05d.ts", folder / "large.m3u8")
    return "large.m3u8"


def playlist_seconds(media):
    return sum(float(line.split(":", 1)[1].split(",", 1)[0]) for line in media.splitlines()
               if line.startswith("#EXTINF:"))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder, address):
    """A web server for the folder on the address (in the caller's namespace)."""
    server = http.server.ThreadingHTTPServer((address, 0), functools.partial(QuietHandler, directory=str(folder)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_receiver(netns_pair, *options, cpus=None):
    """A receiver playing HLS videos with the options (among them "-hls"),
    its player's picture shown in real time, once it listens."""
    receiver = Receiver(netns_pair, "-d", *options, "-vs", "fakesink sync=true", env={"LANGUAGE": "en"}, cpus=cpus)
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
    except BaseException:
        receiver.stop()
        raise
    return receiver


@contextlib.contextmanager
def sender_side(netns_pair, folder):
    """The sender's side of a video, to be entered in side "b": its web
    server for the folder, a control connection that sends feedback, and the
    video's sender. Yields the sender and the web server's address."""
    web = serve(folder, netns_pair.address["b"])
    base = f"http://{netns_pair.address['b']}:{web.server_address[1]}/"
    control = RtspConnection(netns_pair.address["a"], RTSP_PORT)
    sender = HlsSender(netns_pair.address["a"], RTSP_PORT)
    feedback = None
    try:
        # HLS requests are no client feedback; the control connection sends it.
        assert control.options().status == 200
        feedback = control.keep_alive()
        yield sender, base
    finally:
        if feedback:
            feedback.stop()
        sender.close()
        control.close()
        web.shutdown()


@contextlib.contextmanager
def handed_over(receiver, netns_pair, folder, media):
    """The video handed over as a video app does, its playlists through the
    reverse channel (to be entered in side "b"). Yields the video's sender
    once the receiver's player has the video."""
    with sender_side(netns_pair, folder) as (sender, base):
        # Relative segment names would resolve against the receiver.
        media = "".join(base + line if line.startswith("segment") else line
                        for line in media.splitlines(keepends=True))
        master = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x240,"
                  f'CODECS="avc1.64000d,mp4a.40.2"\n{MEDIA_URL}\n')
        assert sender.reverse().status == 101
        assert sender.play(MASTER_URL, start=0.0).status == 200
        assert sender.serve_playlists({MASTER_URL: master, MEDIA_URL: media}, 2) == [MASTER_URL, MEDIA_URL]
        assert receiver.wait_for("on_video_play: location = http://localhost:")
        yield sender


@contextlib.contextmanager
def played_by_address(receiver, netns_pair, folder, playlist):
    """The video handed over by the address of its playlist on the sender's
    web server, which the receiver's player fetches itself (to be entered in
    side "b"). Yields the video's sender once the player has the address."""
    with sender_side(netns_pair, folder) as (sender, base):
        mark = len(receiver.lines)
        assert sender.play(base + playlist, start=0.0).status == 200
        assert receiver.wait_for(f"on_video_play: location = {base}{playlist}", since=mark)
        yield sender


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
