"""The player's decoders on both players, with stand-in H.264 and H.265
decoders installed that rank above FFmpeg's and fail on every stream (as a
hardware decoder plugin ranks): H.264 in MPEG-TS, H.265 in fragmented MP4
and H.264 with MPEG-1 layer II audio in MPEG-TS each play, by address."""

import os
from pathlib import Path

import pytest

from support.hls_video import ffmpeg_hls, hls_receiver, plays, sender_side

SOURCES = ["-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-f", "lavfi", "-i", "sine=frequency=440"]
H264 = ["-c:v", "libx264", "-preset", "ultrafast"]
VIDEOS = {
    "H.264 in MPEG-TS": [*SOURCES, *H264, "-c:a", "aac"],
    "H.265 in fragmented MP4": [*SOURCES, "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                                "-tag:v", "hvc1", "-c:a", "aac", "-hls_segment_type", "fmp4"],
    "MPEG-1 layer II audio in MPEG-TS": [*SOURCES, *H264, "-c:a", "mp2"],
}
PLAYERS = {"playbin": "2", "playbin3": "3"}


def standin_registry(folder):
    """The environment that gives the receiver a registry of its own with
    the stand-in decoders in it."""
    plugins = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "gst-plugins"
    return {"GST_PLUGIN_PATH_1_0": str(plugins), "GST_REGISTRY_1_0": str(folder / "registry.bin")}


@pytest.mark.parametrize("player", PLAYERS)
def test_the_player_decodes_with_its_own_decoders(netns_pair, tmp_path, player):
    for number, arguments in enumerate(VIDEOS.values()):
        ffmpeg_hls(tmp_path, f"video{number}", *arguments, "-hls_fmp4_init_filename", f"video{number}-init.mp4",
                   "-hls_segment_filename", str(tmp_path / f"video{number}-%d.seg"), seconds=2)
    with hls_receiver(netns_pair, "-hls", PLAYERS[player], env=standin_registry(tmp_path)) as receiver, \
            netns_pair.entered("b"), sender_side(netns_pair, tmp_path) as (sender, base):
        for number, kind in enumerate(VIDEOS):
            mark = plays(receiver, sender, f"{base}video{number}.m3u8")
            assert receiver.wait_for("hls video has sent EOS", since=mark), kind
            assert not any("refused" in line for line in receiver.lines[mark:]), kind
