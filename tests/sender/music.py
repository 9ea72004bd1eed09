"""A sender's music session: an ALAC stream without mirroring, played in real
time, with the track information a sender sends beside it by SET_PARAMETER:
DMAP metadata, the cover-art picture and the track's progress in RTP times.
POST /feedback goes out every 2 s while the session lasts."""

import struct
import subprocess
import threading
import time

from .audio import ALAC_FRAME_SAMPLES, AudioSender, Tone
from .client import ConnectionClosed, RtspConnection
from .mirror import test_pattern
from .session import FEEDBACK_SECONDS, SYNC_SECONDS, pair_and_verify
from .setup import TimingResponder, key_setup, ntp_now

RTP_RATE = 44100


def dmap_item(tag, value):
    """One DMAP item: a 4-letter tag, a 4-byte big-endian length, the value."""
    if isinstance(value, str):
        value = value.encode()
    return tag.encode() + struct.pack(">I", len(value)) + value


def dmap_listing(items):
    """A listing item ("mlit") of (tag, value) pairs, as a sender's metadata."""
    return dmap_item("mlit", b"".join(dmap_item(tag, value) for tag, value in items))


def track(title, artist, album=None):
    """The DMAP metadata of a track."""
    items = [("minm", title), ("asar", artist)]
    if album is not None:
        items.append(("asal", album))
    return dmap_listing(items)


def cover_picture(path, width, height, pattern="red", gray=False, encoder="jpegenc"):
    """A JPEG picture of one colour, as a sender's cover art; `gray`: of one
    component; `encoder` "pngenc": a PNG."""
    convert = ["!", "videoconvert", "!", "video/x-raw,format=GRAY8"] if gray else []
    if encoder != "jpegenc":
        convert = ["!", "videoconvert"]
    subprocess.run(["gst-launch-1.0", "-q", *test_pattern(width, height, frames=1, pattern=pattern), *convert, "!",
                    encoder, "!", "filesink", f"location={path}"], check=True, capture_output=True, timeout=60)
    return path.read_bytes()


def declaring(picture, width, height):
    """The JPEG picture with its frame header declaring another size, as a
    sender may send it: the decoder sizes its frame by the header alone."""
    at = next(i for i in range(len(picture) - 1) if picture[i] == 0xFF and picture[i + 1] in (0xC0, 0xC1, 0xC2))
    return picture[:at + 5] + struct.pack(">HH", height, width) + picture[at + 9:]


def with_segment(picture, code, payload):
    """The JPEG picture with one more marker segment behind its SOI: an APPn
    (0xE0 to 0xEF) or a comment (0xFE) holding the payload."""
    return picture[:2] + jpeg_segment(code, payload) + picture[2:]


def jpeg_segment(code, payload):
    """A marker segment: 0xFF, the code, the length and the payload."""
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def flat_picture(width, height, components, adobe=None, precision=8, process=0xC0, sampling=None):
    """A JPEG picture of one flat colour in any number of components, as
    encoders GStreamer has do not write them: CMYK (4 components with an
    Adobe APP14 segment of transform 0), YCCK (transform 2) and the like.
    Every block codes a DC difference of 0 and an end of block, each with
    the one 1-bit code of its Huffman table. `sampling`: each component's
    factors as 0xHV (default 0x11)."""
    sampling = sampling or [0x11] * components
    picture = b"\xff\xd8"
    if adobe is not None:
        picture += jpeg_segment(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, adobe))
    picture += jpeg_segment(0xDB, b"\x00" + bytes([1] * 64))
    picture += jpeg_segment(process, struct.pack(">BHHB", precision, height, width, components) +
                            b"".join(bytes([i + 1, sampling[i], 0]) for i in range(components)))
    one_code = bytes([1] + [0] * 15)
    picture += jpeg_segment(0xC4, b"\x00" + one_code + b"\x00" + b"\x10" + one_code + b"\x00")
    picture += jpeg_segment(0xDA, bytes([components]) + b"".join(bytes([i + 1, 0]) for i in range(components)) +
                            b"\x00\x3f\x00")
    mcu_width = 8 * max(s >> 4 for s in sampling)
    mcu_height = 8 * max(s & 15 for s in sampling)
    mcus = -(-width // mcu_width) * -(-height // mcu_height)
    bits = 2 * mcus * sum((s >> 4) * (s & 15) for s in sampling)
    # Padded with 1 bits to the byte; no 0xFF can arise, so nothing is stuffed.
    data = bytes(bits // 8) + (bytes([(1 << (8 - bits % 8)) - 1]) if bits % 8 else b"")
    return picture + data + b"\xff\xd9"


def frame_header(width, height):
    """A baseline frame header of one component declaring the size."""
    return b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"


class TonePlayer:
    """Plays a tone on an audio stream in real time on its own thread: ALAC
    frames of 352 samples when due and a time sync every second."""

    def __init__(self, sender, key, iv):
        self.sender = sender
        self.tone = Tone(key, iv)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def rtp(self):
        """The RTP time of the next frame."""
        return self.tone.rtp

    def _run(self):
        start = next_sync = time.monotonic()
        period = ALAC_FRAME_SAMPLES / RTP_RATE
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_sync:
                self.sender.sync(self.tone.rtp, ntp_now(), first=self.tone.count == 0)
                next_sync += SYNC_SECONDS
            while start + self.tone.count * period <= now:
                self.sender.send(self.tone.next_packet())
            self._stop.wait(max(0.0, min(next_sync, start + self.tone.count * period) - time.monotonic()))

    def stop(self):
        self._stop.set()
        self._thread.join(5)


class Music:
    """One music session against the receiver at host:port. Make it where its
    sockets belong (a network namespace, say); start() pairs, sets up and
    starts playing; the track information goes out with metadata(),
    coverart() and progress(); restart_audio() tears the audio stream down
    and sets up a new one, as a sender does for the next track list."""

    def __init__(self, host, port):
        self.conn = RtspConnection(host, port, timeout=10)
        local = self.conn.sock.getsockname()[0]
        self.timing = TimingResponder(host=local)
        self.sender = AudioSender(host=host, source=local)
        self.feedback = self.player = None

    def start(self):
        verify = pair_and_verify(self.conn)
        self.feedback = self.conn.keep_alive(FEEDBACK_SECONDS)
        self.key, self.iv = key_setup(self.conn, verify, self.timing.port, name="Test Music")
        self.sender.setup(self.conn)
        assert self.conn.record().status == 200
        self.player = TonePlayer(self.sender, self.key, self.iv)

    def restart_audio(self):
        self.player.stop()
        assert self.conn.teardown([96]).status == 200
        self.sender.setup(self.conn)
        self.player = TonePlayer(self.sender, self.key, self.iv)

    def metadata(self, block):
        assert self.conn.set_parameter(block, "application/x-dmap-tagged").status == 200

    def coverart(self, picture, content_type="image/jpeg"):
        assert self.conn.set_parameter(picture, content_type).status == 200

    def progress(self, start, current, end):
        assert self.conn.set_parameter(f"progress: {start}/{current}/{end}\r\n").status == 200

    def close(self):
        if self.player:
            self.player.stop()
        if self.feedback:
            self.feedback.stop()
        try:
            self.conn.teardown()
        except (OSError, TimeoutError, ConnectionClosed):
            pass  # the receiver may have closed the connection
        self.conn.close()
        self.sender.close()
        self.timing.close()
