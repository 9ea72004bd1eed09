"""The RTP output modes ("-vrtp", "-artp"): the receiver sends the mirrored
video (payloaded, not decoded) and the decoded sound as RTP to loopback in
its namespace, where GStreamer test pipelines take them apart and decode
them: pictures of the size the sender mirrored, samples of the tone it sent.
The pipelines are the examples of "taviro -h", as written; the receiver runs
with its automatic video sink and no display, which the mirror video sent on
by RTP does not need (it refused to start)."""

import math
import re
import struct
import subprocess
import threading

import pytest

from sender.audio import TONE_HZ
from support.receiver_process import RTSP_PORT, Receiver, start_sender, taviro_path, wait_port

VIDEO_PORT, AUDIO_PORT = 5000, 5002
WIDTH, HEIGHT = 320, 240


def help_example(option):
    """The example pipeline that "taviro -h" gives for the option."""
    usage = subprocess.run([taviro_path(), "-h"], capture_output=True, text=True, timeout=30).stdout
    return re.search(rf'^{option} pl .*?e\.g\. "([^"]*)"', usage, re.MULTILINE | re.DOTALL).group(1)


class RtpReceiver:
    """gst-launch-1.0 in side "a" receiving RTP on a loopback port into a file;
    its output is kept, with -v the caps it negotiated."""

    def __init__(self, netns_pair, port, caps, elements, path):
        argv = ["gst-launch-1.0", "-v", "-e", "udpsrc", "address=127.0.0.1", f"port={port}", f"caps={caps}", "!",
                *elements, "!", "filesink", f"location={path}"]
        self.proc = subprocess.Popen(netns_pair.command("a", argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines = []
        self.playing = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.playing.wait(30), self.lines

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            if "Setting pipeline to PLAYING" in line:
                self.playing.set()

    def stop(self):
        self.proc.send_signal(2)  # -e: end of stream first, so the file is complete
        self.proc.wait(30)
        self.reader.join(5)
        return "".join(self.lines)


@pytest.mark.parametrize("codec", ["h264", "h265"])
def test_video_and_audio_are_sent_as_rtp(netns_pair, tmp_path, codec):
    encoding = codec.upper()
    video = RtpReceiver(netns_pair, VIDEO_PORT,
                        f"application/x-rtp,media=video,clock-rate=90000,encoding-name={encoding}",
                        [f"rtp{codec}depay", "!", f"{codec}parse", "!", f"avdec_{codec}", "!", "videoconvert", "!",
                         "video/x-raw,format=I420"], tmp_path / "video.yuv")
    audio = RtpReceiver(netns_pair, AUDIO_PORT,
                        "application/x-rtp,media=audio,clock-rate=44100,encoding-name=L16,channels=2",
                        ["rtpL16depay"], tmp_path / "audio.raw")
    video_tail, audio_tail = help_example("-vrtp"), help_example("-artp")
    assert (f"port={VIDEO_PORT}" in video_tail, f"port={AUDIO_PORT}" in audio_tail) == (True, True)
    receiver = Receiver(netns_pair, "-h265", "-vs", "autovideosink", "-vrtp", video_tail, "-artp", audio_tail,
                        unset=("DISPLAY", "WAYLAND_DISPLAY"))
    try:
        assert receiver.wait_for("*** Audio RTP mode enabled")
        assert f"*** Audio RTP mode enabled: sending to {audio_tail}" in receiver.lines
        wait_port(netns_pair).close()
        sender = start_sender(netns_pair, [netns_pair.address["a"], str(RTSP_PORT)],
                              ["--size", f"{WIDTH}x{HEIGHT}", "--audio", *(["--h265"] if codec == "h265" else [])])
        out, err = sender.communicate(timeout=120)
        assert sender.returncode == 0, (out, err, receiver.lines[-30:])
    finally:
        assert receiver.stop() == 0
        video_log = video.stop()
        audio.stop()

    assert f"width=(int){WIDTH}, height=(int){HEIGHT}" in video_log
    frame = WIDTH * HEIGHT * 3 // 2
    size = (tmp_path / "video.yuv").stat().st_size
    assert size % frame == 0 and size // frame >= 30, size

    # Big-endian 16-bit stereo: both channels carry the tone, exactly as sent.
    raw = (tmp_path / "audio.raw").read_bytes()
    samples = struct.unpack(f">{len(raw) // 2}h", raw)
    assert len(samples) >= 2 * 44100, len(samples)
    period = 44100 // TONE_HZ
    tone = [round(6000 * math.sin(2 * math.pi * i / period)) for i in range(period)]
    left, right = samples[0::2], samples[1::2]
    assert left == right
    middle = left[len(left) // 4:len(left) * 3 // 4]
    phase = next(p for p in range(period) if list(middle[:period]) == tone[p:] + tone[:p])
    assert all(s == tone[(phase + i) % period] for i, s in enumerate(middle))
