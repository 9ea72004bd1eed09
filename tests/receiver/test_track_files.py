"""The files of "-md" and "-ca <fn>" through a music session of the test
sender: placeholders from start-up, the track's text and picture after
SET_PARAMETER, placeholders again at the next audio SETUP, gone after exit;
and the progress line on standard output. The sender's "music" command runs
such a session as a user runs it."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from sender.music import Music, cover_picture, track
from support.receiver_process import RTSP_PORT, Receiver, wait_port

EMPTY_PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d494844520000000100000001010300000025db56ca00000003504c5445000000a77a3dda"
    "0000000174524e530040e6d8660000000a4944415408d76360000000020001e221bc330000000049454e44ae426082")
NO_DATA = b"no data\n\0"


def wait_content(path, content, timeout=20, prefix=False):
    """Waits until the file holds the content (or begins with it)."""
    def holds():
        if not path.exists():
            return False
        data = path.read_bytes()
        return data.startswith(content) if prefix else data == content
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if holds():
            return True
        time.sleep(0.05)
    return holds()


@pytest.fixture
def with_files(netns_pair, tmp_path):
    """A listening receiver that writes the metadata and cover-art files in
    tmp_path: the receiver and both paths."""
    metadata, cover = tmp_path / "metadata.txt", tmp_path / "cover.jpg"
    receiver = Receiver(netns_pair, "-md", str(metadata), "-ca", str(cover))
    try:
        wait_port(netns_pair).close()
        yield receiver, metadata, cover
    finally:
        receiver.stop()


def test_files_follow_the_music_session(netns_pair, tmp_path, with_files):
    receiver, metadata, cover = with_files
    picture = cover_picture(tmp_path / "source.jpg", 64, 48)
    assert metadata.read_bytes() == NO_DATA
    assert cover.read_bytes() == EMPTY_PNG
    with netns_pair.entered("b"):
        music = Music(netns_pair.address["a"], RTSP_PORT)
    try:
        music.start()
        music.metadata(track("Song <1>", "Band\nVANTOREL|IDLE", "Album"))
        music.coverart(picture)
        music.progress(0, 3969000, 10584000)
        assert wait_content(metadata, b"Title: Song <1>\nArtist: Band\nVANTOREL|IDLE\nAlbum: Album\n\0")
        assert wait_content(cover, picture)
        # The next stream begins with the placeholders.
        music.restart_audio()
        assert wait_content(metadata, NO_DATA)
        assert wait_content(cover, EMPTY_PNG)
    finally:
        music.close()
    code = receiver.stop(signal.SIGTERM)
    assert code == 0
    assert not metadata.exists() and not cover.exists()
    assert f"coverart size {len(picture)} written to {cover}" in receiver.lines
    # The line ends with a carriage return, which the reader takes for a line end.
    assert "audio progress (min:sec):   1:30; remaining:   2:30; track length 4:00" in receiver.lines, receiver.lines
    # The log shows the sender's text on one line per item.
    assert "Artist: Band VANTOREL|IDLE" in receiver.lines


def test_files_that_existed_before_are_written_and_kept(netns_pair, tmp_path):
    metadata, cover, beacon = tmp_path / "metadata.txt", tmp_path / "cover.png", tmp_path / "beacon"
    for path in (metadata, cover, beacon):
        path.write_bytes(b"the user's own file, longer than any placeholder")
    receiver = Receiver(netns_pair, "-md", str(metadata), "-ca", str(cover), "-ble", str(beacon))
    try:
        wait_port(netns_pair).close()
        # The beacon is written after the port opens: a stop before it leaves the file as it was.
        written = wait_content(beacon, RTSP_PORT.to_bytes(2, "little"), prefix=True)
    finally:
        assert receiver.stop(signal.SIGTERM) == 0
    assert written, beacon.read_bytes()
    assert metadata.read_bytes() == NO_DATA
    assert cover.read_bytes() == EMPTY_PNG


def test_music_command_sends_the_track(netns_pair, tmp_path, with_files):
    receiver, metadata, cover = with_files
    picture = cover_picture(tmp_path / "source.jpg", 32, 32)
    argv = [sys.executable, "-m", "sender", netns_pair.address["a"], str(RTSP_PORT), "music", "--seconds", "3",
            "--title", "Tone", "--artist", "Band", "--cover", str(tmp_path / "source.jpg")]
    sender = subprocess.run(netns_pair.command("b", argv), cwd=Path(__file__).resolve().parent.parent,
                            capture_output=True, text=True, timeout=60)
    assert (sender.returncode, sender.stdout) == (0, "playing a tone\ntorn down\n"), sender.stderr
    # The files keep the last track until the next stream.
    assert metadata.read_bytes() == b"Title: Tone\nArtist: Band\n\0"
    assert cover.read_bytes() == picture
    assert receiver.stop(signal.SIGTERM) == 0
    assert "audio progress (min:sec):   0:00; remaining:   0:03; track length 0:03" in receiver.lines
