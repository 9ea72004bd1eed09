"""A sender's whole mirroring session, as a device runs it: pairing (with the
PIN when the receiver asks for one), the key SETUP with a timing responder,
the mirror stream's and optionally the audio stream's SETUP, a moving test
pattern encoded live and a tone (ALAC) or silent AAC-ELD frames sent in real
time on one media clock while POST /feedback goes out every 2 s, and the
teardown."""

import os
import queue
import subprocess
import threading
import time

from .audio import AudioSender, Tone
from .client import ConnectionClosed, RtspConnection
from .mirror import AccessUnits, MirrorConnection, MirrorPackets, encoder, frame_timestamp, test_pattern
from .pairing import Device, PinPairing, Verify
from .setup import NTP_ERA, TimingResponder, key_setup, mirror_setup

FEEDBACK_SECONDS = 2
SYNC_SECONDS = 1
STREAM_ID = 1


def pair_and_verify(conn):
    """Pair-setup and pair-verify as a sender does; returns the verification."""
    device = Device()
    server_pk = device.pair_setup(conn)
    verify = Verify(device)
    assert verify.run(conn, server_pk).status == 200
    return verify


def txt_record(data):
    """The key=value entries of a DNS TXT record's wire form."""
    entries, i = {}, 0
    while i < len(data):
        entry = data[i + 1:i + 1 + data[i]].decode("utf-8", "replace")
        i += 1 + data[i]
        key, _, value = entry.partition("=")
        entries[key] = value
    return entries


def asks_for_pin(conn):
    """Whether the receiver's AirPlay record says that it wants a PIN ("pw")."""
    response = conn.request_plist("GET", "/info", {"qualifier": ["txtAirPlay"]})
    assert response.status == 200, response
    return txt_record(response.plist()["txtAirPlay"]).get("pw") == "true"


def pair(conn, pin=None, ask_pin=None):
    """Pairs and verifies; where the receiver wants a PIN, first pairs with
    `pin` or, without one, with what ask_pin() returns once the receiver
    shows its PIN. Returns the verification and whether a PIN was used."""
    if not asks_for_pin(conn):
        return pair_and_verify(conn), False
    response = PinPairing.start(conn)
    assert response.status == 200, f"/pair-pin-start answered {response.status}"
    if pin is None:
        assert ask_pin, "the receiver asks for a PIN"
        pin = ask_pin()
    device = Device()
    server_pk = PinPairing(device, pin).run(conn)
    verify = Verify(device)
    assert verify.run(conn, server_pk).status == 200
    return verify, True


class LiveVideo:
    """A GStreamer child that encodes a moving test pattern in real time; a
    thread splits its output into access units."""

    def __init__(self, codec, width, height, fps, frames=None, key_interval=None):
        argv = ["gst-launch-1.0", "-q", *test_pattern(width, height, fps, frames, "smpte", speed=4, live=True), "!",
                *encoder(codec, key_interval or fps, live=True), "!", "fdsink", "fd=1"]
        self.encoder_name = encoder(codec, 1)[0]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.units = AccessUnits(codec == "h265")
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while chunk := os.read(fd, 65536):
            for unit in self.units.feed(chunk):
                self.queue.put(unit)
        for unit in self.units.finish():
            self.queue.put(unit)
        self.queue.put(None)

    def next_frame(self, timeout=30):
        """The next access unit, or None at the end of the stream; queue.Empty
        when none came within the time-out."""
        frame = self.queue.get(timeout=timeout)
        if frame is None and self.proc.wait(10) != 0:
            raise RuntimeError(f"the encoder failed: {self.proc.stderr.read().decode(errors='replace')[-500:]}")
        return frame

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.thread.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def media_ntp(base_seconds, offset):
    """The sender's NTP time of the media clock `offset` seconds after the
    first video frame, which lies at base_seconds (since 1970)."""
    return ((base_seconds + NTP_ERA) << 32) + round(offset * (1 << 32))


class Mirroring:
    """One session against the receiver at host:port. run() streams until the
    video ends (`seconds`) or Ctrl+C (KeyboardInterrupt), then tears down;
    say() reports the steps. `audio` is None, "alac" (a tone) or "eld" (silent
    AAC-ELD frames), starting `audio_delay` seconds after the first frame."""

    def __init__(self, host, port, size=(1280, 720), codec="h264", audio=None, fps=30, say=print, audio_delay=0.0):
        self.host, self.port = host, port
        self.width, self.height = size
        self.codec, self.audio, self.fps, self.say = codec, audio, fps, say
        self.audio_delay = audio_delay
        self.frames_sent = self.audio_packets_sent = self.feedbacks = 0

    def run(self, seconds=None, pin=None, ask_pin=None):
        frames = round(seconds * self.fps) if seconds is not None else None
        with RtspConnection(self.host, self.port, timeout=10) as conn:
            local = conn.sock.getsockname()[0]
            self.say(f"connected to {self.host} port {self.port}")
            # Feedback every 2 s from now on, as long as the session lasts,
            # also while the user reads and types a PIN.
            feedback = conn.keep_alive(FEEDBACK_SECONDS)
            timing = sender = video = stream = tone = None
            try:
                verify, with_pin = pair(conn, pin, ask_pin)
                self.say("paired with the PIN" if with_pin else "paired")
                timing = TimingResponder(host=local)
                key, iv = key_setup(conn, verify, timing.port, name="Test Sender")
                data_port = mirror_setup(conn, STREAM_ID)
                if self.audio:
                    sender = AudioSender(host=self.host, source=local)
                    tone = Tone(key, iv, eld=self.audio == "eld")
                    sender.setup(conn, ct=tone.ct, spf=tone.frame_samples)
                assert conn.record().status == 200
                video = LiveVideo(self.codec, self.width, self.height, self.fps, frames)
                stream = MirrorConnection(self.host, data_port, source=local, timeout=10)
                codec = "H.265" if self.codec == "h265" else "H.264"
                self.say(f"mirroring {self.width}x{self.height} {codec} ({video.encoder_name})"
                         + {None: "", "alac": " with a tone", "eld": " with silent AAC-ELD sound"}[self.audio]
                         + (f" for {seconds:g} s" if seconds is not None else " until interrupted"))
                try:
                    self._stream(video, stream, sender, tone, key)
                except KeyboardInterrupt:
                    self.say("interrupted")
                if sender:
                    assert conn.teardown([96]).status == 200
                try:
                    assert conn.teardown([110]).status == 200
                    assert conn.teardown().status == 200
                except (ConnectionClosed, ConnectionError):
                    pass  # the receiver may end the session itself once the mirror stream is torn down
            finally:
                feedback.stop()
                self.feedbacks = feedback.answered
                for part in (stream, video, sender, timing):
                    if part:
                        part.close()
        self.say(f"torn down after {self.frames_sent} video frames"
                 + (f" and {self.audio_packets_sent} audio packets" if self.audio else "")
                 + f"; {self.feedbacks} feedback requests")

    @staticmethod
    def _first_frame(video, timeout=60):
        """The encoder's first access unit (None at once at the end);
        GStreamer may take a while to start."""
        try:
            return video.next_frame(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the encoder sent no picture") from None

    def _stream(self, video, stream, sender, tone, key):
        """Sends each frame, audio packet and sync when it is due."""
        packets = MirrorPackets(key, STREAM_ID)
        frame = self._first_frame(video)
        if frame is None:
            return
        base = time.time_ns() // 1_000_000_000
        geometry = (float(self.width), float(self.height))
        stream.send(packets.codec(video.units.codec_payload(), frame_timestamp(0, base, self.fps), geometry=geometry))
        start = time.monotonic()
        frame_period = 1 / self.fps
        # Audio plays on the video's clock: a sync gives the time of its sample
        # on that clock, as a device does.
        audio_start = next_sync = start + self.audio_delay
        audio_period = tone.frame_samples / 44100 if tone else None
        while True:
            now = time.monotonic()
            frame_due = start + self.frames_sent * frame_period
            if now >= frame_due:
                if frame is None:
                    try:
                        frame = video.next_frame(timeout=0)
                    except queue.Empty:
                        pass  # the encoder is late: polled for below
                    else:
                        if frame is None:
                            return
                if frame is not None:
                    stream.send(packets.video(frame, frame_timestamp(self.frames_sent, base, self.fps)))
                    self.frames_sent += 1
                    frame = None
            if tone:
                if now >= next_sync:
                    sender.sync(tone.rtp, media_ntp(base, self.audio_delay + tone.count * audio_period),
                                first=tone.count == 0)
                    next_sync += SYNC_SECONDS
                while audio_start + tone.count * audio_period <= now:
                    sender.send(tone.next_packet())
                    self.audio_packets_sent += 1
            due = [start + self.frames_sent * frame_period]
            if tone:
                due += [next_sync, audio_start + tone.count * audio_period]
            wait = min(due) - time.monotonic()
            # A frame that is due but not yet encoded is polled for.
            time.sleep(0.002 if frame is None and wait <= 0 else max(0.0, wait))
