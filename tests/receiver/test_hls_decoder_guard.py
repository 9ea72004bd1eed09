"""Videos by address (-hls) in MP4 that would have the player's decoders
allocate pictures far above the cap: an H.264 record declaring 8192 x 8192,
one that reads 320 x 240 first and 8192 x 8192 to FFmpeg's escaping pass,
Motion JPEG and ProRes whose frames are larger than their track says. The
player would rebuild its decoder after the first refusal, and the decoders
of other codecs take their size from their own bitstream. Each is stopped
with its error line, or (the escaping pass, which only a record handed to
the decoder gets, while the parser hands it the stream's units) never
decoded, and the receiver's memory grows by less than 64 MiB; the first
also ends as a video at its end does: the player and its threads and
descriptors go, the sender's playback information is empty, and the next
video plays."""

import subprocess
import time

import pytest

from sender import mirror
from support import mp4_files
from support.hls_video import (assert_nothing_left, ended, make_fixture, poll_info, sender_side, start_receiver,
                               idle_threads_and_descriptors)
from support.receiver_process import memory_kib

# The sanitizer build's freed blocks would count as growth.
pytestmark = pytest.mark.usefixtures("small_quarantine")

GROWTH_LIMIT_KIB = 64 * 1024
LARGE_SPS = "67420028d7a00200004019"
# 320 x 240 as written; 8192 x 8192 once FFmpeg escapes it again (00 00 00 f5
# becomes 00 00 03 00 f5, which it reads raw).
ESCAPED_LARGE_SPS = "67420028d401000000f58010000200cff40a0fdb2004"
SIZE_REFUSED = ("*** ERROR: HLS video picture of 8192 x 8192 refused: above the limit of 4096 x 4096; the video is "
                "stopped")


def codec_refused(codec):
    return f"*** ERROR: HLS video refused: its codec {codec} is not H.264 or H.265; the video is stopped"


def h264_with_record(folder, sps_hex, width, height):
    """30 black frames of width x height from x264 in MP4, their avcC record
    holding the sequence parameter set given in its place."""
    stream = folder / "frames.h264"
    subprocess.run(["gst-launch-1.0", "-q", *mirror.test_pattern(width, height, frames=30, pattern="black"), "!",
                    *mirror.encoder("h264", 30)[:-1],
                    "video/x-h264,profile=constrained-baseline,stream-format=byte-stream", "!", "filesink",
                    f"location={stream}"], check=True, capture_output=True, timeout=120)
    annexb = stream.read_bytes()
    pps = [u for u in mirror.split_annexb(annexb) if mirror.nal_type(u, False) == 8]
    path = folder / "large.mp4"
    mp4_files.h264_mp4(path, annexb, width, height, record=mp4_files.avcc_record([bytes.fromhex(sps_hex)], pps))
    return path.name


def refused(receiver, sender, base, name, line):
    """Hands over the video by address and waits for its error line, or
    (line None) its end; the memory before and some seconds after."""
    before = memory_kib(receiver.proc.pid)
    mark = len(receiver.lines)
    assert sender.play(base + name, start=0.0).status == 200
    if line:
        assert receiver.wait_for(line, timeout=60, since=mark)
    else:
        done, answer = ended(sender)
        assert done, answer
    # Unchecked, the decoder would now allocate its pictures.
    time.sleep(2)
    return before, memory_kib(receiver.proc.pid)


def assert_growth_within_limit(before, after):
    for name in ("VmRSS", "VmHWM"):
        assert after[name] - before[name] < GROWTH_LIMIT_KIB, (name, before, after)


@pytest.mark.parametrize("hls_option", [["-hls", "2"], ["-hls", "3"]], ids=["playbin", "playbin3"])
def test_a_refused_video_ends_for_good_and_the_next_one_plays(netns_pair, tmp_path, hls_option):
    large = h264_with_record(tmp_path, LARGE_SPS, 64, 64)
    make_fixture(tmp_path)
    receiver = start_receiver(netns_pair, *hls_option)
    receiver.tail_lines = 2000
    try:
        with netns_pair.entered("b"), sender_side(netns_pair, tmp_path) as (sender, base):
            sender.playback_info()  # the sender's connection is open before the count
            idle = idle_threads_and_descriptors(receiver.proc.pid)
            before, after = refused(receiver, sender, base, large, SIZE_REFUSED)
            assert_growth_within_limit(before, after)
            # The end, as at the end of a video: no playback information.
            done, answer = ended(sender)
            assert done, answer
            assert_nothing_left(idle, receiver.proc.pid)
            assert_growth_within_limit(before, memory_kib(receiver.proc.pid))

            assert sender.play(base + "segment.m3u8", start=0.0).status == 200
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2, timeout=60)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
    assert receiver.lines.count(SIZE_REFUSED) == 1


FIXTURES = {
    "escaping pass": (lambda folder: h264_with_record(folder, ESCAPED_LARGE_SPS, 320, 240), None),
    "Motion JPEG": (lambda folder: mp4_files.motion_jpeg(folder / "mjpeg.mp4", 16000) or "mjpeg.mp4",
                    codec_refused("image/jpeg")),
    "ProRes": (lambda folder: mp4_files.prores(folder / "prores.mov", 4800) or "prores.mov",
               codec_refused("video/x-prores")),
}


@pytest.mark.parametrize("kind", FIXTURES)
def test_a_decoder_that_would_take_a_larger_size_from_its_stream_is_stopped(netns_pair, tmp_path, kind):
    make, line = FIXTURES[kind]
    name = make(tmp_path)
    receiver = start_receiver(netns_pair, "-hls")
    receiver.tail_lines = 2000
    try:
        with netns_pair.entered("b"), sender_side(netns_pair, tmp_path) as (sender, base):
            before, after = refused(receiver, sender, base, name, line)
        assert_growth_within_limit(before, after)
    finally:
        code = receiver.stop()
    assert code == 0, receiver.stderr
    if line:
        assert receiver.lines.count(line) == 1
