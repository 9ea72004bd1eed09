"""Videos by address holding streams the player does not play, on both
players: DVB subtitle pictures of one 16384 x 16384 region in MPEG-TS (the
overlay that would draw them aborts the receiver), raw video in MOV whose
track says 16384 x 16384 and a YUV4MPEG segment whose header says so (no
decoder between them and the sink), and an MP4 whose samples hold an avcC
record, after which they are framed by that record and carry an 8192 x 8192
sequence parameter set (FFmpeg's decoder takes the record as new codec
data). Each: the receiver stays up, its memory grows by less than 64 MiB, no
caps above the cap reach the video sink; the MPEG-TS video without its
subtitle stream then plays."""

import re
import time

import pytest

from support import foreign_streams
from support.hls_video import plays, sender_side, start_receiver
from support.receiver_process import memory_kib

# The sanitizer build's freed blocks would count as growth.
pytestmark = pytest.mark.usefixtures("small_quarantine")

GROWTH_LIMIT_KIB = 64 * 1024
CAP = 4096
SIDE = 16384
# The video sink's caps events, in GStreamer's log on standard error.
SINK_LOG = {"GST_DEBUG": "basesink:5", "GST_DEBUG_NO_COLOR": "1"}
SINK_CAPS = re.compile(r"<videosink> received event .*caps=")


def refused(what):
    return f"*** ERROR: HLS video refused: {what}; the video is stopped"


# Each: what makes the video, the lines of which one shows the player is
# done with it, and the video played after it.
ROWS = {
    "DVB subtitle pictures": (lambda folder: foreign_streams.dvb_subtitles(folder, SIDE)[0],
                              [refused("its stream of subpicture/x-dvb is not played")], "plain.m3u8"),
    "raw video in MOV": (lambda folder: foreign_streams.raw_video(folder, SIDE),
                         [refused("its codec video/x-raw is not H.264 or H.265")], None),
    "YUV4MPEG": (lambda folder: foreign_streams.yuv4mpeg(folder, SIDE),
                 [refused("it needs the element y4mdec, which the player does not build")], None),
    # Refused, or never decoded: the video plays to its end.
    "an avcC record inside the samples": (foreign_streams.record_inside_samples,
                                          ["*** ERROR: HLS video picture of 8192 x 8192 refused",
                                           "GStreamer: End-Of-Stream (video)"], None),
}
PLAYERS = {"playbin": ["-hls", "2"], "playbin3": ["-hls", "3"]}
# playbin3 never gets as far as a decoder for a YUV4MPEG address.
CASES = [pytest.param(kind, player, id=f"{kind}-{player}") for kind in ROWS for player in PLAYERS
         if (kind, player) != ("YUV4MPEG", "playbin3")]


def wait_for_any(receiver, lines, since, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(receiver.wait_for(line, timeout=0.2, since=since) for line in lines):
            return True
    return False


def sink_sizes(receiver):
    """Every width and height in the caps the video sink took."""
    return [int(size) for line in receiver.error_lines if SINK_CAPS.search(line)
            for size in re.findall(r"(?:width|height)=\(int\)(\d+)", line)]


@pytest.mark.parametrize("kind,player", CASES)
def test_a_stream_the_player_does_not_play_is_never_shown(netns_pair, tmp_path, kind, player):
    make, lines, plain = ROWS[kind]
    name = make(tmp_path)
    receiver = start_receiver(netns_pair, *PLAYERS[player], env=SINK_LOG)
    receiver.tail_lines = 2000
    try:
        with netns_pair.entered("b"), sender_side(netns_pair, tmp_path) as (sender, base):
            before = memory_kib(receiver.proc.pid)
            mark = len(receiver.lines)
            assert sender.play(base + name, start=0.0).status == 200
            assert wait_for_any(receiver, lines, mark), lines
            # Unchecked, a decoder or overlay would now allocate its pictures.
            time.sleep(2)
            after = memory_kib(receiver.proc.pid)
            assert receiver.proc.poll() is None
            for field in ("VmRSS", "VmHWM"):
                assert after[field] - before[field] < GROWTH_LIMIT_KIB, (field, before, after)
            assert all(size <= CAP for size in sink_sizes(receiver)), sorted(set(sink_sizes(receiver)))[-3:]
            if plain:
                plays(receiver, sender, base + plain)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr[-3000:]
