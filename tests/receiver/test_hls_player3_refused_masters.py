"""playbin3's demuxer refused over and over (-hls 3): a master by address
naming its media playlist by file: fails the demuxer at once, and on a busy
machine its download thread had not begun to run its loop by then; set down
so, the demuxer never returned from its change to ready (GStreamer 1.22),
and each such player stayed for good with its threads, until player 3
played nothing more. Its download loops are made late on demand here, for
the first few demuxers: the receiver waits for them before it sets the
demuxers down, its threads do not grow with the refused videos, and a plain
video plays after them, every time. Where the system keeps what threads
wait in to itself, the receiver cannot tell when a loop runs and waits for
nothing: each demuxer went down only at the wait's bound of 10 s."""

from support import foreign_streams
from support.hls_video import (assert_nothing_left, hidden_thread_waits_environment, hls_receiver,
                               idle_threads_and_descriptors, late_download_loop_environment, media_playlist_by_file,
                               plays, sender_side)

REFUSED_VIDEOS = 20
LATE_LOOPS = 6
PLAIN_PLAYS = 3
# A refusal comes within a second or two, and one held loop's wait more.
REFUSAL_WAIT = 20


def test_refused_masters_leave_nothing_behind_and_plain_videos_play(netns_pair, tmp_path):
    master = media_playlist_by_file(tmp_path)
    foreign_streams.black_h264_ts(tmp_path / "plain.ts")
    plain = foreign_streams.media_playlist(tmp_path, "plain.ts")
    env = late_download_loop_environment(LATE_LOOPS)
    with hls_receiver(netns_pair, "-hls", "3", env=env) as receiver, netns_pair.entered("b"), \
            sender_side(netns_pair, tmp_path) as (sender, base):
        sender.playback_info()  # the sender's connection is open before the count
        idle = idle_threads_and_descriptors(receiver.proc.pid)
        for _ in range(REFUSED_VIDEOS):
            mark = len(receiver.lines)
            assert sender.play(base + master, start=0.0).status == 200
            assert receiver.wait_for("hls video has sent EOS", timeout=REFUSAL_WAIT, since=mark), \
                receiver.lines[mark:][-20:]
        assert_nothing_left(idle, receiver.proc.pid)
        for _ in range(PLAIN_PLAYS):
            plays(receiver, sender, base + plain)
    # Each demuxer was set down once its loop ran, none at the wait's bound.
    assert not any("has not come to its loop" in line for line in receiver.lines)


def test_where_what_threads_wait_in_is_hidden_nothing_is_waited_for(netns_pair, tmp_path):
    master = media_playlist_by_file(tmp_path)
    foreign_streams.black_h264_ts(tmp_path / "plain.ts")
    plain = foreign_streams.media_playlist(tmp_path, "plain.ts")
    with hls_receiver(netns_pair, "-hls", "3", env=hidden_thread_waits_environment()) as receiver, \
            netns_pair.entered("b"), sender_side(netns_pair, tmp_path) as (sender, base):
        for _ in range(PLAIN_PLAYS):
            mark = len(receiver.lines)
            assert sender.play(base + master, start=0.0).status == 200
            assert receiver.wait_for("hls video has sent EOS", timeout=REFUSAL_WAIT, since=mark)
        plays(receiver, sender, base + plain)
    assert not any("has not come to its loop" in line for line in receiver.lines)
