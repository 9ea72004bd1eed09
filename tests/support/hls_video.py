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

from sender import RtspConnection, parameter_sets
from sender.hls import HlsSender
from sender.mirror import encoder, test_pattern
from support.receiver_process import RTSP_PORT, Receiver, wait_port

MASTER_URL = "sender://test/master.m3u8"
MEDIA_URL = "sender://test/media.m3u8"
# The video app's variants and audio renditions.
VIDEO_URLS = ["sender://test/video-high.m3u8", "sender://test/video-low.m3u8"]
AUDIO_URLS = {"en": "sender://test/audio-en.m3u8", "de": "sender://test/audio-de.m3u8"}

VIDEO_SOURCE = ["videotestsrc", "num-buffers=600", "!", "video/x-raw,width=320,height=240,framerate=30/1", "!",
                "x264enc", "key-int-max=30", "!", "h264parse", "!", "sink.video"]


AUDIO_SOURCE = ["audiotestsrc", "num-buffers=862", "!", "avenc_aac", "!", "aacparse", "!", "sink.audio"]


def segment(folder, name, *sources):
    """The sources (gst-launch branches ending in hlssink2's pads) as MPEG-TS
    segments of about 1 s, name%05d.ts, and the media playlist naming them."""
    playlist = folder / f"{name}.m3u8"
    proc = subprocess.Popen(
        ["gst-launch-1.0", "-q", "hlssink2", "name=sink", "target-duration=1", "playlist-length=0", "max-files=0",
         f"location={folder}/{name}%05d.ts", f"playlist-location={playlist}", *sources],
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


def make_fixture(folder):
    """Twenty seconds of test picture and tone as MPEG-TS segments of about
    1 s: the playlists by address, a master naming one media playlist.
    Long enough that the player, paused again while a buffer after the
    scrub undoes the pause, does not reach the end meanwhile, even on a
    loaded machine."""
    media = segment(folder, "segment", *VIDEO_SOURCE, *AUDIO_SOURCE)
    master = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x240,"
              f'CODECS="avc1.64000d,mp4a.40.2"\n{MEDIA_URL}\n')
    return {MASTER_URL: master, MEDIA_URL: media}


def make_app_fixture(folder):
    """The same twenty seconds as a video app hands them over: a master of
    two video-only variants (one set of segments) and separate audio
    renditions in English and German, every variant naming the audio group.
    The receiver (LANGUAGE "en") asks for the English one only, so the
    German one has no playlist here."""
    video = segment(folder, "video", *VIDEO_SOURCE)
    renditions = "".join(
        f'#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",LANGUAGE="{language}",NAME="{name}",'
        f'DEFAULT={default},AUTOSELECT=YES,URI="{AUDIO_URLS[language]}"\n'
        for language, name, default in (("de", "Deutsch", "YES"), ("en", "English", "NO")))
    variants = "".join(f'#EXT-X-STREAM-INF:BANDWIDTH={bandwidth},RESOLUTION=320x240,CODECS="avc1.64000d",'
                       f'AUDIO="aud"\n{url}\n' for bandwidth, url in zip((500000, 400000), VIDEO_URLS))
    playlists = {MASTER_URL: "#EXTM3U\n" + renditions + variants,
                 AUDIO_URLS["en"]: segment(folder, "audio-en", *AUDIO_SOURCE)}
    playlists.update({url: video for url in VIDEO_URLS})
    return playlists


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
    segment(folder, "large", "filesrc", f"location={large}", "!", "h264parse", "!", "video/x-h264,framerate=30/1",
            "!", "sink.video")
    return "large.m3u8"


# The variants of a master listing 1080p, 4K and 8K H.264, by height.
VARIANT_URLS = {height: f"sender://test/v{height}.m3u8" for height in (1080, 2160, 4320)}


def make_variant_fixture(folder):
    """A master of three seconds of H.264 video in three variants, each
    declared by the master and by its sequence parameter sets: 1920 x 1080
    and 3840 x 2160 really encoded (black, two pictures a second, which keeps
    the 4K encoding to seconds), and 7680 x 4320 as a small picture whose
    parameter sets are rewritten to declare it."""
    playlists = {}
    for height, width in ((1080, 1920), (2160, 3840)):
        playlists[VARIANT_URLS[height]] = segment(
            folder, f"v{height}", "videotestsrc", "num-buffers=6", "pattern=black", "!",
            f"video/x-raw,width={width},height={height},framerate=2/1", "!", "x264enc", "speed-preset=ultrafast",
            "key-int-max=2", "threads=1", "!", "h264parse", "!", "sink.video")
    playlists[VARIANT_URLS[4320]] = (folder / large_video(folder, 7680, 4320, frames=90)).read_text()
    # Highest first, as many masters list them: the player starts with the
    # first variant. Bandwidths far below what the loopback carries, so that
    # it does not turn to a lower one.
    playlists[MASTER_URL] = "#EXTM3U\n" + "".join(
        f'#EXT-X-STREAM-INF:BANDWIDTH={bandwidth},RESOLUTION={width}x{height},CODECS="avc1.{level}"\n'
        f"{VARIANT_URLS[height]}\n"
        for width, height, bandwidth, level in ((7680, 4320, 300000, "64003c"), (3840, 2160, 200000, "640033"),
                                                (1920, 1080, 100000, "640028")))
    return playlists


def playlist_seconds(media):
    return sum(float(line.split(":", 1)[1].split(",", 1)[0]) for line in media.splitlines()
               if line.startswith("#EXTINF:"))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder, address, handler=QuietHandler):
    """A web server for the folder on the address (in the caller's namespace)."""
    server = http.server.ThreadingHTTPServer((address, 0), functools.partial(handler, directory=str(folder)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_receiver(netns_pair, *options, cpus=None, env=None):
    """A receiver playing HLS videos with the options (among them "-hls"),
    its player's picture shown in real time, once it listens; `env` adds to
    its environment."""
    receiver = Receiver(netns_pair, "-d", *options, "-vs", "fakesink sync=true", env={"LANGUAGE": "en", **(env or {})},
                        cpus=cpus)
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
    except BaseException:
        receiver.stop()
        raise
    return receiver


@contextlib.contextmanager
def hls_receiver(netns_pair, *options):
    """start_receiver for the block; once it is left without an error, the
    receiver's exit code (0) is checked too."""
    receiver = start_receiver(netns_pair, *options)
    try:
        yield receiver
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr


@contextlib.contextmanager
def sender_side(netns_pair, folder, handler=QuietHandler):
    """The sender's side of a video, to be entered in side "b": its web
    server for the folder (requests answered by the handler class), a control
    connection that sends feedback, and the video's sender. Yields the sender
    and the web server's address."""
    web = serve(folder, netns_pair.address["b"], handler)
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
def handed_over(receiver, netns_pair, folder, playlists, every_playlist=True, handler=QuietHandler):
    """The video handed over as a video app does, its playlists (as a fixture
    makes them) through the reverse channel (to be entered in side "b"):
    every one, or (every_playlist False) those the receiver asks for before
    it plays, in the sender's `asked`. The web server answers with the
    handler class. Yields the video's sender once the receiver's player has
    the video."""
    with sender_side(netns_pair, folder, handler) as (sender, base):
        # Relative segment names would resolve against the receiver.
        playlists = {url: "".join(base + line if line.strip() and not line.startswith(("#", "sender:")) else line
                                  for line in text.splitlines(keepends=True))
                     for url, text in playlists.items()}
        mark = len(receiver.lines)
        played = "on_video_play: location = http://localhost:"
        assert sender.reverse().status == 101
        assert sender.play(MASTER_URL, start=0.0).status == 200
        if every_playlist:
            asked = sender.serve_playlists(playlists, len(playlists))
            assert sorted(asked) == sorted(playlists) and asked[0] == MASTER_URL, asked
        else:
            # The receiver plays as soon as it has the last playlist it asks for.
            sender.serve_playlists(playlists, done=lambda: receiver.wait_for(played, timeout=0.5, since=mark))
        assert receiver.wait_for(played, since=mark)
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


def assert_pause_holds(sender, seconds=0.5, where=lambda info: True):
    """Pauses the player and checks that, once it reports itself paused
    where the condition says, it holds that position for the seconds, also
    while it still fills its buffer after a scrub. The information it held."""
    assert sender.rate(0).status == 200
    held = poll_info(sender, lambda i: i["rate"] == 0.0 and where(i), timeout=15)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.2)
        info = sender.playback_info().plist()
        assert (info["rate"], info["position"]) == (0.0, pytest.approx(held["position"], abs=0.01)), info
    return held
