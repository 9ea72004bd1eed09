"""A live stream whose newest segments are not yet on its server (a CDN
that has not got them) plays on: its next two segments answer 404 for a
moment from their first request. playbin3's demuxer asks again every 10 ms,
so that five failures came within a tenth of a second and the receiver's
count of failing downloads ended the video. Where the segment is still
missing as the demuxer reloads its playlist, playbin3's demuxer of
GStreamer 1.22.0 goes on asking in a way whose next reload can end the
program on an assertion: there the receiver ends the video, and lives. A
segment that keeps failing still ends its video."""

import threading
import time

import pytest

from support.hls_video import QuietHandler, ffmpeg_hls, hls_receiver, sender_side

ENDED = "hls video has sent EOS"
STOPPED = "*** ERROR: HLS video stopped: its download of "
# Segments listed at first; one more each second.
WINDOW = 4
# The next two segments, listed one and two seconds after the first
# playlist.
NEXT_TWO = [f"clip-{index:03d}.ts" for index in (WINDOW, WINDOW + 1)]


def live_handler(durations, failing, status, seconds=None):
    """A handler of the sender's web server for "live.m3u8", a sliding live
    playlist (no end) of the segments clip-NNN.ts of the durations: WINDOW of
    them, the window one segment further each second from the playlist's
    first request on. The segments named in `failing` answer `status` for
    `seconds` from their first request (None: always). Its `failed` counts
    the failures answered for each name, `asked` the requests."""
    class Handler(QuietHandler):
        asked = {}
        failed = {}
        first_asked = {}
        started = []
        lock = threading.Lock()

        def playlist(self):
            with self.lock:
                if not self.started:
                    self.started.append(time.monotonic())
                newest = min(len(durations), WINDOW + int(time.monotonic() - self.started[0]))
            lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1",
                     f"#EXT-X-MEDIA-SEQUENCE:{newest - WINDOW}"]
            for index in range(newest - WINDOW, newest):
                lines += [f"#EXTINF:{durations[index]:.6f},", f"clip-{index:03d}.ts"]
            return ("\n".join(lines) + "\n").encode()

        def do_GET(self):
            name = self.path.rsplit("/", 1)[-1]
            with self.lock:
                self.asked[name] = self.asked.get(name, 0) + 1
                first = self.first_asked.setdefault(name, time.monotonic())
                failing_now = name in failing and (seconds is None or time.monotonic() - first < seconds)
                if failing_now:
                    self.failed[name] = self.failed.get(name, 0) + 1
            if name == "live.m3u8":
                body = self.playlist()
                self.send_response(200)
                self.send_header("Content-Type", "application/vnd.apple.mpegurl")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif failing_now:
                self.send_error(status)
            else:
                super().do_GET()

        @classmethod
        def newest_asked(cls):
            with cls.lock:
                return max((int(name[5:8]) for name in cls.asked if name.startswith("clip-")), default=-1)
    return Handler


@pytest.fixture(scope="module")
def live_segments(tmp_path_factory):
    """Forty-five seconds of test picture in segments of one second: their
    folder and durations."""
    folder = tmp_path_factory.mktemp("live")
    media = ffmpeg_hls(folder, "clip", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "30", "-an", "-hls_segment_filename",
                       str(folder / "clip-%03d.ts"), seconds=45)
    return folder, [float(line.split(":", 1)[1].split(",", 1)[0]) for line in media.splitlines()
                    if line.startswith("#EXTINF:")]


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)
    return condition()


# Player, how long the segments are missing, and whether the video plays on
# (else the receiver ends it with its line, naming the first of them, once
# it failed past the reload that lists the next). playbin asks again every
# half second: a little over 2 s makes its fifth failure.
@pytest.mark.parametrize("player,missing,plays_on", [
    ("2", 0.3, True), ("3", 0.3, True), ("2", 2.4, True), ("3", 2.4, False)],
    ids=["playbin 0.3 s", "playbin3 0.3 s", "playbin 2 s", "playbin3 2 s"])
def test_live_stream_past_missing_segments(netns_pair, live_segments, player, missing, plays_on):
    folder, durations = live_segments
    handler = live_handler(durations, NEXT_TWO, 404, missing)
    with hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, folder, handler) as (sender, base):
        assert sender.play(base + "live.m3u8", start=0.0).status == 200
        assert wait_until(lambda: handler.failed.get(NEXT_TWO[-1 if plays_on else 0]), 60), \
            (handler.asked, receiver.lines[-20:])
        if plays_on:
            # Still playing: not ended, and fetching the stream's new segments.
            newest = handler.newest_asked()
            assert not receiver.wait_for(ENDED, timeout=20), [line for line in receiver.lines if STOPPED in line]
            assert handler.newest_asked() >= newest + 15, (newest, handler.asked)
        else:
            assert receiver.wait_for(ENDED, timeout=30), (handler.asked, receiver.lines[-20:])
            # Not the failures of its first moment.
            assert handler.failed[NEXT_TWO[0]] > 5, handler.failed
        stopped = [line for line in receiver.lines if STOPPED in line]
    if plays_on:
        assert stopped == [], stopped
    else:
        assert len(stopped) == 1 and stopped[0].startswith(f"{STOPPED}{base}{NEXT_TWO[0]} failed "), stopped


# A segment that keeps answering 500 ends the video on playbin3 (with the
# line), whose demuxer would ask for it every 10 ms; playbin's asks a few
# times and plays on past it.
@pytest.mark.parametrize("player", ["2", "3"], ids=["playbin", "playbin3"])
def test_live_segment_that_keeps_failing(netns_pair, live_segments, player):
    folder, durations = live_segments
    failing = NEXT_TWO[0]
    handler = live_handler(durations, [failing], 500)
    with hls_receiver(netns_pair, "-hls", player) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, folder, handler) as (sender, base):
        assert sender.play(base + "live.m3u8", start=0.0).status == 200
        assert wait_until(lambda: handler.failed.get(failing), 60), (handler.asked, receiver.lines[-20:])
        if player == "3":
            assert receiver.wait_for(ENDED, timeout=15), (handler.asked, receiver.lines[-20:])
            # Nothing asks for it any more.
            asked = handler.asked[failing]
            time.sleep(1)
            assert handler.asked[failing] - asked <= 5, (asked, handler.asked)
        else:
            assert wait_until(lambda: handler.newest_asked() >= WINDOW + 8, 15), handler.asked
            assert not receiver.wait_for(ENDED, timeout=0.1) and handler.asked[failing] <= 10, handler.asked
        stopped = [line for line in receiver.lines if STOPPED in line]
    if player == "3":
        assert len(stopped) == 1 and stopped[0].startswith(f"{STOPPED}{base}{failing} failed "), stopped
    else:
        assert stopped == [], stopped
