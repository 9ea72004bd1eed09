"""GStreamer's debug output goes where GST_DEBUG_FILE sends it, a file or
"-" (standard output), while the receiver holds playbin3's HLS demuxer's log
category raised for its own watches: with GST_DEBUG naming the sink's
category at its debug level, the sink's lines while an HLS video plays, on
each player, are there and none is on standard error. (The receiver once sent
every line after its start-up to standard error when the file named one.)
playbin3's demuxer gives up on its video first (the test tracer of
support/hls_give_up_tracer.cpp): the give-up is still seen, and its raised
error lines reach neither standard error nor standard output."""

import pytest

from support import foreign_streams
from support.hls_video import give_up_environment, hls_receiver, one_segment_clip, plays, sender_side

PLAYERS = {"playbin": "2", "playbin3": "3"}
# A line the sink logs as it is set playing: the video played.
PLAYING = "PAUSED to PLAYING"
GIVE_UPS = 2


def category_lines(text, category):
    return [line for line in text.splitlines() if f" {category} " in line]


@pytest.mark.parametrize("output", ["a file", "-"])
@pytest.mark.parametrize("player", PLAYERS)
def test_gstreamer_debug_lines_go_where_gst_debug_file_says(netns_pair, tmp_path, player, output):
    log = tmp_path / "gstreamer.log"
    env = {"GST_DEBUG": "basesink:5", "GST_DEBUG_FILE": str(log) if output == "a file" else output}
    if player == "playbin3":
        env.update(give_up_environment(tmp_path, GIVE_UPS))
        playlist = one_segment_clip(tmp_path)
    else:
        foreign_streams.black_h264_ts(tmp_path / "plain.ts")
        playlist = foreign_streams.media_playlist(tmp_path, "plain.ts")
    with hls_receiver(netns_pair, "-hls", PLAYERS[player], env=env) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path) as (sender, base):
        plays(receiver, sender, base + playlist)
    stdout = "\n".join(receiver.lines)
    if player == "playbin3":
        assert stdout.count("it is handed over again") >= GIVE_UPS, stdout[-3000:]
    written = log.read_text() if output == "a file" else stdout
    assert any(PLAYING in line for line in category_lines(written, "basesink")), written[-3000:]
    assert not category_lines(receiver.stderr, "basesink"), receiver.stderr[-3000:]
    assert not category_lines(receiver.stderr + stdout, "adaptivedemux2"), receiver.stderr[-3000:]
