"""The mirror stream of a sender: real H.264 and H.265 encoded at test time,
turned into codec packets and length-prefixed video packets, encrypted with
the stream key and sent with 128-byte headers over TCP, whole or split at
awkward boundaries."""

import fcntl
import functools
import hashlib
import random
import socket
import struct
import subprocess
import termios
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

START_CODE = b"\x00\x00\x00\x01"
VIDEO, CODEC, ONCE_PER_SECOND, PERFORMANCE = 0, 1, 2, 5
OPTION_RUNNING, OPTION_STOPPING = 0x16, 0x56


# --- encoding ---------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def has_element(name):
    """Whether this machine's GStreamer has the element."""
    return subprocess.run(["gst-inspect-1.0", "--exists", name], capture_output=True).returncode == 0


def encoder(codec, key_interval, live=False, options=()):
    """The encoder elements of a codec up to its Annex-B caps: x264enc, or
    openh264enc where the "ugly" plugins are missing; x265enc for H.265.
    `live` trades quality for speed, for encoding in real time; `options`
    are more properties of x264enc or x265enc."""
    if codec == "h265":
        fast = ["speed-preset=ultrafast", "tune=zerolatency", "bitrate=4000"] if live else []
        return ["x265enc", f"key-int-max={key_interval}", *fast, *options, "!",
                "video/x-h265,stream-format=byte-stream,alignment=au"]
    if has_element("x264enc"):
        fast = ["speed-preset=ultrafast", "tune=zerolatency", "bitrate=4000"] if live else []
        elements = ["x264enc", f"key-int-max={key_interval}", "bframes=0", *fast, *options]
    else:
        elements = ["openh264enc", f"gop-size={key_interval}", "bitrate=4000000"]
    return [*elements, "!", "video/x-h264,stream-format=byte-stream,alignment=au"]


def test_pattern(width, height, fps=30, frames=None, pattern="ball", speed=0, live=False):
    """videotestsrc with its caps (`live`: in real time); x265enc needs I420
    in front, else it writes 4:4:4."""
    count = [f"num-buffers={frames}"] if frames is not None else []
    moving = [f"horizontal-speed={speed}"] if speed else []
    return ["videotestsrc", *count, f"pattern={pattern}", *moving, f"is-live={str(live).lower()}", "!",
            f"video/x-raw,format=I420,width={width},height={height},framerate={fps}/1"]


def encode(codec, path, width=320, height=240, frames=12, key_interval=5, pattern="ball", fast=False, options=()):
    """Encodes a test picture (moving by default) into an Annex-B file with
    GStreamer; `fast` with the live encoder settings, for large pictures."""
    subprocess.run(["gst-launch-1.0", "-q", *test_pattern(width, height, frames=frames, pattern=pattern), "!",
                    *encoder(codec, key_interval, live=fast, options=options), "!", "filesink", f"location={path}"],
                   check=True, capture_output=True, timeout=120)
    return path.read_bytes()


def encode_with_ffmpeg(codec, path, width, height, pixel_format, frames=6):
    """A moving test picture in an Annex-B file, encoded by ffmpeg's libx264
    or libx265 from the pixel format given: these write the chroma formats
    and depths GStreamer's encoders take no input for (4:0:0, and 12-bit for
    H.265 in gray)."""
    encoder = ["-c:v", "libx265", "-x265-params", "log-level=error", "-f", "hevc"] if codec == "h265" else \
        ["-c:v", "libx264", "-f", "h264"]
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={width}x{height}:rate=30", "-frames:v", str(frames), "-pix_fmt", pixel_format,
                    "-bf", "0", "-g", str(frames), *encoder, str(path)], check=True, capture_output=True, timeout=120)
    return path.read_bytes()


def split_annexb(data):
    """The NAL units of an Annex-B stream, without their start codes."""
    units, i, start = [], 0, None
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        if start is not None:
            end = j - 1 if j > 0 and data[j - 1] == 0 else j
            units.append(data[start:end])
        start = i = j + 3
    if start is not None:
        units.append(data[start:])
    return units


def nal_type(unit, h265):
    return (unit[0] >> 1) & 0x3f if h265 else unit[0] & 0x1f


class AccessUnits:
    """Splits an Annex-B stream, fed in pieces as it arrives, into access
    units: lists of NAL units without parameter sets and delimiters. Keeps
    the first parameter sets it meets. A NAL unit is complete when the next
    start code arrives, an access unit when the next one begins."""

    def __init__(self, h265):
        self.h265 = h265
        self.parameter_sets = {}
        self._names = {32: "vps", 33: "sps", 34: "pps"} if h265 else {7: "sps", 8: "pps"}
        self._buffer = b""
        self._start = None  # where the unit in progress begins in _buffer
        self._scan = 0
        self._current = []

    def feed(self, data):
        """The access units that `data` completes."""
        self._buffer += data
        done = []
        while True:
            j = self._buffer.find(b"\x00\x00\x01", self._scan)
            if j < 0:
                break
            if self._start is not None:
                end = j - 1 if j > self._start and self._buffer[j - 1] == 0 else j
                self._add(self._buffer[self._start:end], done)
            self._start = self._scan = j + 3
        # Keep the unit in progress and two bytes that may begin a start code.
        keep = self._start if self._start is not None else max(0, len(self._buffer) - 2)
        self._buffer = self._buffer[keep:]
        self._scan = max(0, len(self._buffer) - 2)
        if self._start is not None:
            self._start = 0
        return done

    def finish(self):
        """The access units left at the end of the stream."""
        done = []
        if self._start is not None and self._buffer:
            self._add(self._buffer, done)
        self._buffer, self._start, self._scan = b"", None, 0
        if self._current:
            done.append(self._current)
            self._current = []
        return done

    def _add(self, unit, done):
        if not unit:
            return
        kind = nal_type(unit, self.h265)
        vcl = self._is_vcl(unit)
        # A picture's first slice, and a delimiter, parameter set or SEI after
        # a picture's slices, begin the next access unit.
        starts_next = (vcl and unit[2 if self.h265 else 1] & 0x80) or \
            kind in ((32, 33, 34, 35, 39) if self.h265 else (6, 7, 8, 9))
        if starts_next and any(self._is_vcl(u) for u in self._current):
            done.append(self._current)
            self._current = []
        if kind in self._names:
            self.parameter_sets.setdefault(self._names[kind], unit)
        elif kind != (35 if self.h265 else 9):
            self._current.append(unit)

    def _is_vcl(self, unit):
        kind = nal_type(unit, self.h265)
        return kind < 32 if self.h265 else kind in (1, 5)

    def parameter_set_list(self):
        return [self.parameter_sets[name] for name in (("vps", "sps", "pps") if self.h265 else ("sps", "pps"))]

    def prefix(self):
        return b"".join(START_CODE + unit for unit in self.parameter_set_list())

    def codec_payload(self):
        return codec_payload_h265(*self.parameter_set_list()) if self.h265 else codec_payload_h264(*self.parameter_set_list())


class EncodedStream(AccessUnits):
    """Parameter sets and access units of a whole encoded stream."""

    def __init__(self, codec, data, width, height):
        super().__init__(codec == "h265")
        self.codec, self.width, self.height = codec, width, height
        self.frames = self.feed(data) + self.finish()


# --- packets ----------------------------------------------------------------

def codec_payload_h264(sps, pps, remainder=b""):
    """An avcC record with one SPS and one PPS."""
    return (bytes([1, sps[1], sps[2], sps[3], 0xff, 0xe1]) + struct.pack(">H", len(sps)) + sps +
            b"\x01" + struct.pack(">H", len(pps)) + pps + remainder)


def codec_payload_h265(vps, sps, pps):
    """The sender's H.265 codec payload: "hvc1" at 4, an hvcC record whose
    three NAL-unit arrays start at offset 117."""
    head = bytearray(117)
    head[0:4] = struct.pack(">I", 117 + 15 + len(vps) + len(sps) + len(pps))
    head[4:8] = b"hvc1"
    head[94] = 1          # hvcC configuration version
    head[94 + 21] = 0x0f  # length size 4
    head[116] = 3         # three arrays
    arrays = b"".join(bytes([0xa0 + i, 0, 1]) + struct.pack(">H", len(unit)) + unit
                      for i, unit in enumerate((vps, sps, pps)))
    return bytes(head) + arrays


def padded(units, size):
    """The units and one filler-data unit (H.264 type 12), so that their video
    payload is `size` bytes long."""
    filler = size - len(video_payload(units)) - 4
    assert filler >= 2, "the units alone are larger"
    return [*units, b"\x0c" + b"\xff" * (filler - 2) + b"\x80"]


def video_payload(units):
    return b"".join(struct.pack(">I", len(unit)) + unit for unit in units)


def converted(units):
    return b"".join(START_CODE + unit for unit in units)


def header(payload_size, kind, timestamp=0, option=OPTION_RUNNING, geometry=(320.0, 240.0), raw_size=None):
    """A 128-byte packet header; `geometry` (width, height) goes to every
    geometry field, or give all six as (source w, source h, x, y, w, h)."""
    head = bytearray(128)
    struct.pack_into("<i" if raw_size is None else "<I", head, 0, payload_size if raw_size is None else raw_size)
    head[4] = kind
    head[6] = option
    struct.pack_into("<Q", head, 8, timestamp)
    if len(geometry) == 2:
        geometry = (geometry[0], geometry[1], 0.0, 0.0, geometry[0], geometry[1])
    source_w, source_h, x, y, w, h = geometry
    struct.pack_into("<ff", head, 16, w, h)
    struct.pack_into("<ffff", head, 40, source_w, source_h, x, y)
    struct.pack_into("<ff", head, 56, w, h)
    return bytes(head)


def frame_timestamp(index, base_seconds=1_700_000_000, fps=30):
    """Sender clock, 32.32 fixed point seconds since 1970."""
    return (base_seconds << 32) + index * ((1 << 32) // fps)


def stream_cipher(session_key, stream_id):
    """The sender's AES-128-CTR encryptor: one key stream over all video payloads."""
    key = hashlib.sha512(b"AirPlayStreamKey%d" % stream_id + session_key).digest()[:16]
    iv = hashlib.sha512(b"AirPlayStreamIV%d" % stream_id + session_key).digest()[:16]
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()


class MirrorPackets:
    """Builds a sender's packets; video payloads are encrypted in order."""

    def __init__(self, session_key, stream_id):
        self.cipher = stream_cipher(session_key, stream_id)

    def codec(self, payload, timestamp, option=OPTION_RUNNING, geometry=(320.0, 240.0)):
        return header(len(payload), CODEC, timestamp, option, geometry) + payload

    def video(self, units, timestamp):
        payload = self.cipher.update(video_payload(units))
        return header(len(payload), VIDEO, timestamp) + payload

    def video_raw(self, plain, timestamp):
        """Encrypts arbitrary payload bytes (for malformed unit lengths)."""
        payload = self.cipher.update(plain)
        return header(len(payload), VIDEO, timestamp) + payload

    def stream(self, encoded, geometry=None, first_index=0):
        """Codec packet, then every frame; returns (bytes, expected frames)."""
        geometry = geometry or (float(encoded.width), float(encoded.height))
        data = [self.codec(encoded.codec_payload(), frame_timestamp(first_index), geometry=geometry)]
        expected = []
        for i, units in enumerate(encoded.frames):
            data.append(self.video(units, frame_timestamp(first_index + i)))
            expected.append((encoded.prefix() if i == 0 else b"") + converted(units))
        return b"".join(data), expected


# --- sending ----------------------------------------------------------------

class MirrorConnection:
    """The TCP connection to the mirror data port."""

    def __init__(self, host, port, source=None, timeout=5.0):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))

    def send(self, data):
        self.sock.sendall(data)

    def send_split(self, data, seed=1, largest=1500, pause=0.002):
        """Sends in pieces of random size, pausing between them, so the
        receiver sees headers and payloads cut at arbitrary places."""
        rng = random.Random(seed)
        i = 0
        while i < len(data):
            n = rng.randint(1, largest)
            self.sock.sendall(data[i:i + n])
            i += n
            time.sleep(pause)

    def wait_acknowledged(self, timeout=60.0):
        """Waits until the receiver has acknowledged every byte sent (what is
        left lies in its socket buffer at most)."""
        deadline = time.monotonic() + timeout
        while True:
            unacknowledged = struct.unpack("i", fcntl.ioctl(self.sock, termios.TIOCOUTQ, bytes(4)))[0]
            if unacknowledged == 0:
                return
            assert time.monotonic() < deadline, f"{unacknowledged} bytes not acknowledged"
            time.sleep(0.05)

    def send_bytewise(self, data, pause=0.0005):
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(pause)

    def closed_by_peer(self, timeout=5.0):
        """Whether the receiver closed the connection (end of file or reset)."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def reset(self):
        """Aborts the connection with a TCP reset."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()
