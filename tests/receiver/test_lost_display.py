"""The receiver under Xvfb loses the X connection of its video sink's window:
the window's X client is killed, as `xdotool windowkill` and xkill do, and
the server closes the sink's connection. Xlib's own handling ended the
process with exit(), whose exit handlers cleaned the crypto library up under
the audio thread still decrypting: a crash. Now the receiver ends at once
with one line and exit code 1, in a music session with cover art as in a
mirror session. A recording ("-mp4") is finished first: that path ended the
process without it, and the file lost its last fragment's end."""

import time

import pytest

from sender import mirror
from sender.music import cover_picture
from support.mp4_files import decode_errors, finalised, top_level_boxes
from support.receiver_process import (Receiver, cover_art_session, endless_mirror, kill_window_client, mirroring,
                                      start_stream, x_display)

LOST = "*** ERROR: the connection to the X server at \"{}\" was lost: stopping"


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    path = tmp_path_factory.mktemp("stream") / "source.h264"
    return mirror.EncodedStream("h264", mirror.encode("h264", path, 320, 240, 10), 320, 240)


def assert_ended_in_order(receiver, code, display):
    assert code == 1, (code, receiver.lines[-20:])
    assert receiver.lines.count(LOST.format(display)) == 1, receiver.lines[-20:]


def test_music_session_with_cover_art_ends_in_order(netns_pair, tmp_path):
    normal = cover_picture(tmp_path / "red.jpg", 64, 48, pattern="red")
    with cover_art_session(netns_pair, embedded=False, exit_code=1) as (receiver, music):
        music.coverart(normal)
        kill_window_client(receiver.env["DISPLAY"])
        code = receiver.wait()
    assert_ended_in_order(receiver, code, receiver.env["DISPLAY"])


def test_mirror_session_ends_in_order(netns_pair, encoded):
    with x_display() as env:
        receiver = Receiver(netns_pair, "-vs", "ximagesink", env=env)
        try:
            with mirroring(netns_pair) as (conn, stream, packets):
                start_stream(receiver, stream, packets, encoded)
                kill_window_client(env["DISPLAY"])
                code = receiver.wait()
        finally:
            receiver.stop()
    assert_ended_in_order(receiver, code, env["DISPLAY"])


def test_mirror_recording_is_finished_before_the_end(netns_pair, tmp_path):
    with x_display() as env:
        receiver = Receiver(netns_pair, "-vs", "ximagesink", "-mp4", str(tmp_path / "recording"), env=env)
        try:
            with endless_mirror(netns_pair):
                assert receiver.wait_for("Begin streaming to GStreamer video pipeline", timeout=60)
                time.sleep(3)
                kill_window_client(env["DISPLAY"])
                code = receiver.wait()
        finally:
            receiver.stop()
    assert_ended_in_order(receiver, code, env["DISPLAY"])
    path = tmp_path / "recording.1.H264.AAC.mp4"
    assert finalised(path), top_level_boxes(path)
    assert decode_errors(path) == ""
