"""Recording to MP4 ("-mp4") with real sessions of the test sender: the
receiver in the namespace pair's side "a", the sender in side "b". Each file
is read back with ffprobe and decoded with ffmpeg."""

import math
import re
import struct
import subprocess
import time

from sender.audio import ALAC_FRAME_SAMPLES, AudioSender, Tone, TONE_HZ
from sender.session import pair_and_verify
from sender.setup import TimingResponder, key_setup, ntp_now
from support.mp4_files import audio_packets, decode_errors, streams
from support.receiver_process import RTSP_PORT, Receiver, start_sender, wait_port

SMALL = ["--size", "320x240"]
SUMMARY = re.compile(r"torn down after (\d+) video frames(?: and (\d+) audio packets)?")


def recorder(netns_pair, tmp_path, *args):
    receiver = Receiver(netns_pair, "-mp4", str(tmp_path / "recording"), *args)
    assert receiver.wait_for("Mux renderer initialized")
    wait_port(netns_pair).close()
    return receiver


def count(receiver, text):
    return sum(text in line for line in receiver.lines)


def wait_count(receiver, text, n, timeout=60):
    deadline = time.monotonic() + timeout
    while count(receiver, text) < n and time.monotonic() < deadline:
        time.sleep(0.05)
    return count(receiver, text) >= n


def mirror(netns_pair, receiver, args, seconds="3"):
    """One whole session of the sender's "mirror" command; returns the frames
    and audio packets it sent once the receiver finished the recording."""
    finished = count(receiver, "Stopped recording")
    sender = start_sender(netns_pair, [netns_pair.address["a"], str(RTSP_PORT)], [*args, *SMALL], seconds=seconds)
    out, err = sender.communicate(timeout=120)
    assert sender.returncode == 0, (out, err, receiver.lines[-30:])
    assert wait_count(receiver, "Stopped recording", finished + 1), receiver.lines[-30:]
    frames, packets = SUMMARY.search(out).groups()
    return int(frames), int(packets or 0)


def test_sessions_record_into_the_next_free_numbers(netns_pair, tmp_path):
    earlier = tmp_path / "recording.1.H264.AAC.mp4"
    earlier.write_bytes(b"an earlier run's recording")
    receiver = recorder(netns_pair, tmp_path, "-h265")
    try:
        sessions = [
            (["--audio", "eld"], "recording.2.H264.AAC.mp4", ["h264", "aac"]),
            (["--audio"], "recording.3.ALAC.mp4", ["alac"]),  # music is recorded alone, mirrored or not
            (["--h265", "--audio", "eld"], "recording.4.H265.AAC.mp4", ["hevc", "aac"]),
        ]
        for args, name, codecs in sessions:
            frames, packets = mirror(netns_pair, receiver, args)
            path = tmp_path / name
            found = streams(path)
            assert [codec for codec, _ in found] == codecs, name
            counts = dict(found)
            # Audio before the first video frame cannot be placed, and the
            # session's last frames may still be on their way when the
            # teardown ends the recording: how much depends on the load.
            if "h264" in counts or "hevc" in counts:
                assert frames * 3 // 4 <= counts.get("h264", counts.get("hevc")) <= frames, (name, frames)
            audio = counts.get("aac", counts.get("alac"))
            assert packets * 3 // 4 <= audio <= packets, (name, packets)
            assert decode_errors(path) == "", name
    finally:
        assert receiver.stop() == 0
    assert earlier.read_bytes() == b"an earlier run's recording"
    assert sorted(p.name for p in tmp_path.glob("recording.*")) == [
        "recording.1.H264.AAC.mp4", "recording.2.H264.AAC.mp4", "recording.3.ALAC.mp4", "recording.4.H265.AAC.mp4"]


def test_audio_half_a_second_late_follows_silence(netns_pair, tmp_path):
    receiver = recorder(netns_pair, tmp_path)
    try:
        mirror(netns_pair, receiver, ["--audio", "eld", "--audio-delay", "0.5"])
    finally:
        assert receiver.stop() == 0
    path = tmp_path / "recording.1.H264.AAC.mp4"
    first, second = audio_packets(path)[:2]
    assert first == (0.0, 0.5, 88200)
    assert second[0] == 0.5 and second[2] == 7
    assert decode_errors(path) == ""


def tone_samples(frames):
    """The tone's interleaved samples over `frames` ALAC frames."""
    period = 44100 // TONE_HZ
    return [round(6000 * math.sin(2 * math.pi * (i // 2 % period) / period))
            for i in range(frames * ALAC_FRAME_SAMPLES * 2)]


def music_without_teardown(netns_pair, seconds):
    """A music session (the ALAC tone, no mirroring) that ends by closing its
    connection without TEARDOWN, as a sender that goes away; returns the
    packets sent."""
    conn = wait_port(netns_pair)
    with netns_pair.entered("b"):
        timing = TimingResponder(host=netns_pair.address["b"])
        audio = AudioSender(host=netns_pair.address["a"], source=netns_pair.address["b"])
    try:
        key, iv = key_setup(conn, pair_and_verify(conn), timing.port)
        tone = Tone(key, iv)
        audio.setup(conn)
        assert conn.record().status == 200
        feedback = conn.keep_alive()
        audio.sync(tone.rtp, ntp_now(), first=True)
        start = time.monotonic()
        while tone.count < seconds * 44100 // ALAC_FRAME_SAMPLES:
            time.sleep(max(0.0, start + tone.count * ALAC_FRAME_SAMPLES / 44100 - time.monotonic()))
            audio.send(tone.next_packet())
        feedback.stop()
    finally:
        conn.close()
        audio.close()
        timing.close()
    return tone.count


def test_music_recording_is_finished_when_the_last_connection_closes(netns_pair, tmp_path):
    receiver = recorder(netns_pair, tmp_path)
    try:
        packets = music_without_teardown(netns_pair, 3)
        assert wait_count(receiver, "Stopped recording", 1), receiver.lines[-30:]
        assert receiver.proc.poll() is None
        path = tmp_path / "recording.1.ALAC.mp4"
        ((codec, recorded),) = streams(path)
        # The packets still on their way when the connection closes are not
        # recorded: how many depends on the load.
        assert codec == "alac" and packets * 3 // 4 <= recorded <= packets, (recorded, packets)
        assert decode_errors(path) == ""
        pcm = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "s16le", "-"],
                             capture_output=True, timeout=60).stdout
        samples = list(struct.unpack(f"<{len(pcm) // 2}h", pcm))
        # The tone, frame by frame; the last frame, of no known length, may end the track early.
        assert len(samples) >= (recorded - 1) * ALAC_FRAME_SAMPLES * 2
        assert samples == tone_samples(recorded)[:len(samples)]
    finally:
        assert receiver.stop() == 0
