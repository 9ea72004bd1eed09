"""An HLS video for the receiver's player: the test video as MPEG-TS
segments, one whose parameter sets declare a larger picture, the sender's web
server for them, the hand-over of the video from side "b" of the namespace
pair (through the reverse channel, or by its address), and polling of the
playback information."""

import contextlib
from collections import Counter
import functools
import http.server
import os
from pathlib import Path
import random
import socket
import subprocess
import sys
import threading
import time

import pytest

from sender import RtspConnection, parameter_sets
from support import foreign_streams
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


def make_subtitled_fixture(folder, cues):
    """make_fixture's media playlist "segment.m3u8", and a master
    "master.m3u8" naming it and a subtitle rendition of one WebVTT segment
    holding the cues."""
    make_fixture(folder)
    (folder / "cues.vtt").write_text("WEBVTT\n\n" + cues)
    (folder / "subtitles.m3u8").write_text(
        "#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:20.0,\ncues.vtt\n#EXT-X-ENDLIST\n")
    (folder / "master.m3u8").write_text(
        '#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",LANGUAGE="en",NAME="English",DEFAULT=YES,'
        'AUTOSELECT=YES,URI="subtitles.m3u8"\n'
        '#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x240,CODECS="avc1.64000d,mp4a.40.2",SUBTITLES="subs"\n'
        "segment.m3u8\n")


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


# The variants of a master offering both H.264 and H.265, as a video app's
# does: 360p H.264 in MPEG-TS and 1080p HEVC in fragmented MP4.
MIXED_URLS = {"h264": "sender://test/mixed-h264.m3u8", "h265": "sender://test/mixed-h265.m3u8"}
MIXED_AUDIO_URL = "sender://test/mixed-audio.m3u8"


def ffmpeg_hls(folder, name, *arguments, seconds=6, segment_seconds=1):
    """An ffmpeg-made media playlist of segments of segment_seconds (name.m3u8
    and its segments in the folder) from the arguments (input and encoder)."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", *arguments, "-t", str(seconds), "-f", "hls", "-hls_time",
                    str(segment_seconds), "-hls_playlist_type", "vod", str(folder / f"{name}.m3u8")], check=True,
                   capture_output=True, timeout=120)
    return (folder / f"{name}.m3u8").read_text()


def make_mixed_fixture(folder, seconds=6):
    """A master of an H.264 variant (MPEG-TS segments, the lower bandwidth,
    listed first) and an HEVC one (fragmented MP4 with its EXT-X-MAP, a
    bandwidth the loopback carries, which the player climbs to), both naming
    one AAC rendition. The video's pictures are smaller than the master says,
    so that they encode in seconds."""
    source = ["-f", "lavfi", "-i", "testsrc=size=320x180:rate=30"]
    gop = ["-g", "30", "-an"]
    playlists = {
        MIXED_URLS["h264"]: ffmpeg_hls(folder, "mixed-h264", *source, "-c:v", "libx264", "-preset", "ultrafast",
                                       *gop, "-hls_segment_filename", str(folder / "mixed-h264-%03d.ts"),
                                       seconds=seconds),
        MIXED_URLS["h265"]: ffmpeg_hls(folder, "mixed-h265", *source, "-c:v", "libx265", "-preset", "ultrafast",
                                       "-x265-params", "log-level=none", "-tag:v", "hvc1", *gop,
                                       "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "mixed-h265-init.mp4",
                                       "-hls_segment_filename", str(folder / "mixed-h265-%03d.m4s"), seconds=seconds),
        MIXED_AUDIO_URL: ffmpeg_hls(folder, "mixed-audio", "-f", "lavfi", "-i", "sine=frequency=440", "-c:a", "aac",
                                    "-hls_segment_filename", str(folder / "mixed-audio-%03d.ts"), seconds=seconds),
    }
    playlists[MASTER_URL] = (
        "#EXTM3U\n"
        f'#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",LANGUAGE="en",NAME="English",DEFAULT=YES,AUTOSELECT=YES,'
        f'URI="{MIXED_AUDIO_URL}"\n'
        '#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=640x360,CODECS="avc1.64001e,mp4a.40.2",AUDIO="aud"\n'
        f'{MIXED_URLS["h264"]}\n'
        '#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=1920x1080,CODECS="hvc1.1.6.L120.90,mp4a.40.2",AUDIO="aud"\n'
        f'{MIXED_URLS["h265"]}\n')
    return playlists


def playlist_seconds(media):
    return sum(float(line.split(":", 1)[1].split(",", 1)[0]) for line in media.splitlines()
               if line.startswith("#EXTINF:"))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def one_segment_clip(folder, name="clip"):
    """Two seconds of H.265 in one fragmented-MP4 segment and its EXT-X-MAP,
    the kind of video playbin3's HLS demuxer gives up on; the media
    playlist's name."""
    ffmpeg_hls(folder, name, "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-c:v", "libx265", "-preset",
               "ultrafast", "-x265-params", "log-level=none", "-tag:v", "hvc1", "-g", "60", "-an",
               "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", f"{name}-init.mp4",
               "-hls_segment_filename", str(folder / f"{name}-%03d.m4s"), seconds=2, segment_seconds=2)
    assert (folder / f"{name}.m3u8").read_text().count("#EXTINF:") == 1
    return f"{name}.m3u8"


def master(media):
    """A master of one H.264 variant, the media playlist at `media`."""
    return f'#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS="avc1.64000d"\n{media}\n'


def media_playlist_by_file(folder):
    """A master (its name) naming its media playlist by file://, which
    playbin3's demuxer fetches itself and fails on at once."""
    foreign_streams.black_h264_ts(folder / "local.ts")
    media = foreign_streams.media_playlist(folder, "local.ts")
    (folder / "master.m3u8").write_text(master(f"file://{folder}/{media}"))
    return "master.m3u8"


def give_up_environment(folder, times, late_play=False):
    """The environment that makes the first `times` HLS demuxers of
    playbin3 in a receiver give up on a one-segment video
    (support/hls_give_up_tracer.cpp): the tracer in a registry of the
    receiver's own. With late_play, a state change the receiver decides on
    at the demuxer's first buffering message is made after the demuxer's
    error."""
    mode = ",late-play" if late_play else ""
    return tracer_environment(folder, {"gst-give-up": f"hlsgiveup({times}{mode})"})


def given_up_and_held_environment(folder):
    """The environment that makes the first HLS demuxer of playbin3 in a
    receiver give up (give_up_environment) and then holds its output right
    after it selected its streams, until it is set down and the thread
    setting it down waits for that output (support/hls_held_output_tracer.cpp):
    the demuxer is set down for its give-up's hand-over as it selects."""
    return tracer_environment(folder, {"gst-give-up": "hlsgiveup(1)", "gst-held-output": "hlsheldoutput(1)"})


def tracer_environment(folder, tracers):
    """A receiver's environment with test tracers (by the plugin folder
    they are in), in a registry of the receiver's own."""
    support = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support"
    return {"GST_PLUGIN_PATH_1_0": ":".join(str(support / plugins) for plugins in tracers),
            "GST_REGISTRY_1_0": str(folder / "tracers-registry.bin"), "GST_TRACERS": ";".join(tracers.values())}


def late_download_loop_environment(times=1, hold_ms=2000):
    """The environment that preloads support/late_download_loop.c into a
    receiver: the download loops of its first `times` HLS demuxers of
    playbin3 start to run only once they were told to quit, or after
    `hold_ms`."""
    library = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "liblate_download_loop.so"
    return {"LD_PRELOAD": str(library), "LATE_DOWNLOAD_LOOPS": str(times), "LATE_DOWNLOAD_HOLD_MS": str(hold_ms)}


def hidden_thread_waits_environment():
    """The environment that preloads support/hidden_thread_waits.c into a
    receiver: the system keeps what its threads wait in to itself."""
    library = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "libhidden_thread_waits.so"
    return {"LD_PRELOAD": str(library)}


def mirror_session(netns_pair):
    """A two-second mirror session of the test sender from side "b", run to
    its end."""
    argv = [sys.executable, "-m", "sender", netns_pair.address["a"], str(RTSP_PORT), "mirror", "--seconds", "2",
            "--size", "640x360"]
    return subprocess.run(netns_pair.command("b", argv), cwd=Path(__file__).resolve().parent.parent,
                          capture_output=True, text=True, timeout=120)


def serve(folder, address, handler=QuietHandler):
    """A web server for the folder on the address (in the caller's namespace)."""
    server = http.server.ThreadingHTTPServer((address, 0), functools.partial(handler, directory=str(folder)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def launch_receiver(netns_pair, *options, cpus=None, env=None):
    """A receiver playing HLS videos with the options (among them "-hls"),
    its player's picture shown in real time, as it starts; `env` adds to its
    environment."""
    return Receiver(netns_pair, "-d", *options, "-vs", "fakesink sync=true", env={"LANGUAGE": "en", **(env or {})},
                    cpus=cpus)


def start_receiver(netns_pair, *options, cpus=None, env=None):
    """launch_receiver, once it listens."""
    receiver = launch_receiver(netns_pair, *options, cpus=cpus, env=env)
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        wait_port(netns_pair).close()
    except BaseException:
        receiver.stop()
        raise
    return receiver


@contextlib.contextmanager
def hls_receiver(netns_pair, *options, env=None, cpus=None):
    """start_receiver for the block; once it is left without an error, the
    receiver's exit code (0) is checked too."""
    receiver = start_receiver(netns_pair, *options, env=env, cpus=cpus)
    try:
        yield receiver
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr


@contextlib.contextmanager
def sender_side(netns_pair, folder, handler=QuietHandler, timeout=5.0):
    """The sender's side of a video, to be entered in side "b": its web
    server for the folder (requests answered by the handler class), a control
    connection that sends feedback, and the video's sender, which waits up to
    `timeout` seconds for each answer. Yields the sender and the web server's
    address."""
    web = serve(folder, netns_pair.address["b"], handler)
    base = f"http://{netns_pair.address['b']}:{web.server_address[1]}/"
    control = RtspConnection(netns_pair.address["a"], RTSP_PORT)
    sender = HlsSender(netns_pair.address["a"], RTSP_PORT, timeout=timeout)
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


def absolute_names(playlist, base):
    """The playlist with the names of its segments and of its EXT-X-MAP
    under base (those without a scheme): relative ones would resolve against
    the receiver."""
    def absolute(line):
        if line.startswith("#EXT-X-MAP:"):
            return line.replace('URI="', 'URI="' + base, 1)
        return base + line if line.strip() and not line.startswith("#") and ":" not in line else line
    return "".join(absolute(line) for line in playlist.splitlines(keepends=True))


@contextlib.contextmanager
def handed_over(receiver, netns_pair, folder, playlists, every_playlist=True, handler=QuietHandler):
    """The video handed over as a video app does, its playlists (as a fixture
    makes them) through the reverse channel (to be entered in side "b"):
    every one, or (every_playlist False) those the receiver asks for before
    it plays, in the sender's `asked`. The web server answers with the
    handler class. Yields the video's sender once the receiver's player has
    the video."""
    with sender_side(netns_pair, folder, handler) as (sender, base):
        assert sender.reverse().status == 101
        hand_over(receiver, sender, base, playlists, every_playlist)
        yield sender


def hand_over(receiver, sender, base, playlists, every_playlist=True):
    """handed_over's /play and playlists, by a sender whose reverse channel
    is open and whose web server serves the segments at base."""
    # Relative segment names would resolve against the receiver.
    playlists = {url: absolute_names(text, base) for url, text in playlists.items()}
    mark = len(receiver.lines)
    played = "on_video_play: location = http://localhost:"
    assert sender.play(MASTER_URL, start=0.0).status == 200
    if every_playlist:
        asked = sender.serve_playlists(playlists, len(playlists))
        assert sorted(asked) == sorted(playlists) and asked[0] == MASTER_URL, asked
    else:
        # The receiver plays as soon as it has the last playlist it asks for.
        sender.serve_playlists(playlists, done=lambda: receiver.wait_for(played, timeout=0.5, since=mark))
    assert receiver.wait_for(played, since=mark)


def master_played_through(netns_pair, folder, playlists, player):
    """The master handed over (handed_over, asking only what the receiver
    asks for) to a receiver with player `player`, until the video's end:
    whether it ended, the receiver's lines and the URLs it asked for."""
    with hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"):
        with handed_over(receiver, netns_pair, folder, playlists, every_playlist=False) as sender:
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)
            ended = receiver.wait_for("hls video has sent EOS", timeout=30)
    return ended, receiver.lines, sender.asked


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


def wait_info(sender, condition, timeout, given_up=lambda: False):
    """Playback information, polled until the condition holds or the wait
    is given up; the last one seen (or None) and whether it held."""
    deadline = time.monotonic() + timeout
    info = None
    while time.monotonic() < deadline and not given_up():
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


def plays(receiver, sender, address):
    """The video at the address plays (where playbin3's HLS demuxer gives up
    on a short one, the receiver hands it over again). Where in the
    receiver's lines its play begins."""
    mark = len(receiver.lines)
    assert sender.play(address, start=0.0).status == 200
    poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=60)
    return mark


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


def ended(sender, timeout=30, interval=0.2):
    """Whether the receiver answers the sender's playback information, asked
    every `interval` seconds, with none, as after a video's end, within the
    timeout; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        response = sender.playback_info()
        if response.status == 200 and not response.body:
            return True, response
        time.sleep(interval)
    return False, response


def threads_and_descriptors(pid):
    """The names of the process's threads and what its descriptors refer to."""
    # A thread that ends, or a descriptor that closes, while they are listed
    # is no longer there (a thread's name read as it ends fails so too).
    threads = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as name:
                threads.append(name.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    descriptors = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            descriptors.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return sorted(threads), sorted(descriptors)


# GLib's process-wide workers: the first player's proxy settings start them
# once, for the life of the process, each with a wake-up descriptor and one
# socket of a pair, now and then a third wake-up descriptor between them
# (seen once in a sanitizer run: three eventfds and the pair for the two).
PROCESS_WORKERS = ("gmain", "dconf worker")
WORKER_DESCRIPTORS = 3
# GStreamer's system clock thread: the first asynchronous wait on the clock
# starts it, for the life of the process; it holds no descriptor.
CLOCK_THREAD = "GstSystemClock"


def idle_threads_and_descriptors(pid, still=1.0, timeout=10):
    """threads_and_descriptors once they have stayed the same for `still`
    seconds: the receiver prints its start-up line before it starts the
    server's and the responder's threads, which a loaded machine may not
    have run yet when the test reads the line."""
    deadline = time.monotonic() + timeout
    seen = threads_and_descriptors(pid)
    since = time.monotonic()
    while time.monotonic() - since < still and time.monotonic() < deadline:
        time.sleep(0.2)
        now = threads_and_descriptors(pid)
        if Counter(now[0]) != Counter(seen[0]) or Counter(now[1]) != Counter(seen[1]):
            seen, since = now, time.monotonic()
    return seen


def left_over(idle, pid):
    """The threads and the descriptors the process has beyond those it had
    idle, less GLib's workers and theirs, and the clock's thread."""
    threads, descriptors = threads_and_descriptors(pid)
    threads = Counter(threads) - Counter(idle[0])
    threads.pop(CLOCK_THREAD, None)
    workers = sum(threads.pop(name, 0) for name in PROCESS_WORKERS)
    descriptors = sorted((Counter(descriptors) - Counter(idle[1])).elements())
    return sorted(threads.elements()), descriptors if len(descriptors) > WORKER_DESCRIPTORS * workers else []


def assert_nothing_left(idle, pid, timeout=30):
    """Waits until the process has no threads or descriptors beyond those it
    had idle (less GLib's workers), as once a video's player is gone."""
    deadline = time.monotonic() + timeout
    while any(left := left_over(idle, pid)) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert not any(left), left


def cut_clip(folder, layout):
    """Two seconds of H.264 and AAC in one segment, its name: in MPEG-TS,
    interleaved ("ts") or the sound beginning 1.2 s in ("ts, late audio"),
    past the first third of the segment; or in fragmented MP4 ("fmp4"), which
    holds all the video of a segment before its audio."""
    audio = ["-f", "lavfi", "-i", "sine=frequency=440", "-c:a", "aac"]
    if layout == "ts, late audio":
        audio = ["-itsoffset", "1.2", *audio]
    kind = "m4s" if layout == "fmp4" else "ts"
    fragmented = ["-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "clip-init.mp4"] if kind == "m4s" else []
    media = ffmpeg_hls(folder, "clip", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", *audio, "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "30", *fragmented, "-hls_segment_filename",
                       str(folder / f"clip-%03d.{kind}"), seconds=2, segment_seconds=2)
    assert media.count("#EXTINF:") == 1, media
    return f"clip-000.{kind}"


def failing_handler(name, failure):
    """A handler of the sender's web server that counts the requests for each
    name (its `asked`) and answers the one named with the failure: "500",
    "cut" (its first third, then the connection shut) or "junk" (the same
    random bytes in its place every time)."""
    class Handler(QuietHandler):
        asked = []

        def do_GET(self):
            asked = self.path.rsplit("/", 1)[-1]
            self.asked.append(asked)
            if asked != name:
                super().do_GET()
            elif failure.isdigit():
                self.send_error(int(failure))
            elif failure == "junk":
                body = random.Random(77).randbytes(100000)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                body = open(self.translate_path(self.path), "rb").read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 3])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
    return Handler
