"""The audio stream of a sender: ALAC frames of 352 samples written here
(Debian's encoder only writes 4,096-sample frames), AAC-ELD-shaped frames,
RTP packets whose payloads are encrypted with AES-128-CBC under the session
key and IV, sync packets, retransmissions, and the resend requests the
receiver sends back to the sender's control port."""

import hashlib
import math
import socket
import struct
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .setup import ntp_now

CT_ALAC, CT_AAC_ELD = 2, 8
ALAC_FRAME_SAMPLES = 352
ELD_FRAME_SAMPLES = 480
NS_PER_SAMPLE = 1_000_000_000 // 44100  # the receiver's integer step: 22675 ns
EMPTY_MARKER = bytes([0x00, 0x68, 0x34, 0x00])


# --- frames -------------------------------------------------------------------

class BitWriter:
    """MSB-first bit packer."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> i) & 1 for i in range(count - 1, -1, -1)]

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def alac_frame(samples):
    """One ALAC frame of 352 interleaved stereo samples in the format's
    uncompressed form: a channel-pair element with raw 16-bit samples, then
    the end tag. Its first byte is 0x20, as in senders' frames."""
    assert len(samples) == ALAC_FRAME_SAMPLES * 2
    w = BitWriter()
    w.put(1, 3)   # channel pair element
    w.put(0, 4)   # element instance
    w.put(0, 12)  # unused header bits
    w.put(0, 1)   # no sample count: the configured frame length
    w.put(0, 2)   # no shifted-off bytes
    w.put(1, 1)   # not compressed
    for s in samples:
        w.put(s & 0xffff, 16)
    w.put(7, 3)   # end element
    return w.bytes()


def sample_pcm(frames, seed=0):
    """Distinct, moderate interleaved samples for `frames` ALAC frames."""
    count = frames * ALAC_FRAME_SAMPLES * 2
    return [((i * 37 + seed * 101) % 6001) - 3000 for i in range(count)]


def alac_frames(count, seed=0):
    pcm = sample_pcm(count, seed)
    step = ALAC_FRAME_SAMPLES * 2
    return [alac_frame(pcm[i:i + step]) for i in range(0, len(pcm), step)]


TONE_HZ = 441  # a whole number of samples per period: 100


def tone_frames(amplitude=6000):
    """ALAC frames of a stereo sine tone that repeat without a seam: 25
    frames of 352 samples hold exactly 88 periods of 100 samples."""
    period = 44100 // TONE_HZ
    count = math.lcm(period, ALAC_FRAME_SAMPLES) // ALAC_FRAME_SAMPLES
    pcm = []
    for i in range(count * ALAC_FRAME_SAMPLES):
        value = round(amplitude * math.sin(2 * math.pi * i / period))
        pcm += [value, value]
    step = ALAC_FRAME_SAMPLES * 2
    return [alac_frame(pcm[i:i + step]) for i in range(0, len(pcm), step)]


def silent_eld_frame():
    """An AAC-ELD-shaped frame (first byte 0x80): a silent channel pair."""
    w = BitWriter()
    w.put(32, 6)  # max_sfb
    w.put(0, 2)   # ms_mask_present
    for _ in range(2):
        w.put(100, 8)  # global gain
        w.put(0, 4)    # section codebook: zero
        w.put(31, 5)   # section length escape ...
        w.put(1, 5)    # ... 31 + 1 = 32 bands
        w.put(0, 1)    # no TNS
    return w.bytes()


# --- packets ------------------------------------------------------------------

def encrypt(key, iv, payload):
    """The sender's payload encryption: the whole 16-byte blocks with
    AES-128-CBC from the session IV, the rest in the clear."""
    whole = len(payload) // 16 * 16
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(payload[:whole]) + encryptor.finalize() + payload[whole:]


def rtp_header(seq, rtp_time, marker=False, ssrc=0x12345678):
    return struct.pack(">BBHII", 0x80, 0x60 | (0x80 if marker else 0), seq & 0xffff, rtp_time & 0xffffffff, ssrc)


def sync_packet(rtp_time, ntp=None, first=False):
    """A time sync: this RTP time plays at this NTP time of the sender's clock."""
    ntp = ntp_now() if ntp is None else ntp
    return struct.pack(">BBHIQI", 0x90 if first else 0x80, 0xd4, 7, rtp_time & 0xffffffff, ntp,
                       (rtp_time + 44100) & 0xffffffff)


def retransmission(packet, seq=1):
    """A data packet sent again in answer to a resend request."""
    return struct.pack(">BBH", 0x80, 0xd6, seq & 0xffff) + packet


def parse_resend_request(data):
    """(counter, first missing sequence number, count) of a resend request."""
    assert len(data) == 8 and data[:2] == bytes([0x80, 0xd5]), data.hex()
    return struct.unpack(">HHH", data[2:])


class AudioStream:
    """The encrypted packets of one stream: frames numbered from first_seq
    (16-bit wrap-around), RTP times from first_rtp in steps of one frame."""

    def __init__(self, key, iv, frames, first_seq=0, first_rtp=0, frame_samples=ALAC_FRAME_SAMPLES):
        self.frames = list(frames)
        self.packets = {}
        self.order = []
        for i, frame in enumerate(self.frames):
            seq = (first_seq + i) & 0xffff
            rtp = (first_rtp + i * frame_samples) & 0xffffffff
            self.packets[seq] = (rtp, frame, rtp_header(seq, rtp, marker=i == 0) + encrypt(key, iv, frame))
            self.order.append(seq)

    def packet(self, seq):
        return self.packets[seq][2]

    def expected(self, seqs=None):
        """What audio_process must see for these packets: (seq, rtp, len, sha1)."""
        return [(seq, self.packets[seq][0], len(self.packets[seq][1]), hashlib.sha1(self.packets[seq][1]).hexdigest())
                for seq in (self.order if seqs is None else seqs)]


class Tone:
    """An endless sound as the encrypted packets of a stream, one after the
    other: the ALAC tone, or with `eld` silent AAC-ELD-shaped frames. The
    frames repeat, so their encrypted payloads are made once."""

    def __init__(self, key, iv, first_seq=0, first_rtp=0, eld=False):
        frames = [silent_eld_frame()] if eld else tone_frames()
        self.ct = CT_AAC_ELD if eld else CT_ALAC
        self.frame_samples = ELD_FRAME_SAMPLES if eld else ALAC_FRAME_SAMPLES
        self.payloads = [encrypt(key, iv, frame) for frame in frames]
        self.seq, self.rtp, self.count = first_seq, first_rtp, 0

    def next_packet(self):
        packet = rtp_header(self.seq, self.rtp, marker=self.count == 0) + self.payloads[self.count % len(self.payloads)]
        self.seq, self.count = (self.seq + 1) & 0xffff, self.count + 1
        self.rtp = (self.rtp + self.frame_samples) & 0xffffffff
        return packet


# --- sending ------------------------------------------------------------------

class AudioSender:
    """The sender's UDP side: a data socket, and a control socket that sends
    syncs and retransmissions and collects the receiver's resend requests.
    With `answer`, every resend request is answered with the packets asked
    for that `stream` holds."""

    def __init__(self, host="127.0.0.1", source=None, stream=None, answer=False):
        self.host = host
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        bind = source or ("::" if family == socket.AF_INET6 else "0.0.0.0")
        self.data = socket.socket(family, socket.SOCK_DGRAM)
        self.data.bind((bind, 0))
        self.control = socket.socket(family, socket.SOCK_DGRAM)
        self.control.bind((bind, 0))
        self.control.settimeout(0.05)
        self.control_port = self.control.getsockname()[1]
        self.stream = stream
        self.answer = answer
        self.requests = []  # (counter, first, count, source port of the request)
        self.data_port = self.receiver_control_port = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, _ = self.control.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            counter, first, count = parse_resend_request(data)
            with self._lock:
                self.requests.append((counter, first, count))
            if self.answer and self.stream:
                for i in range(count):
                    seq = (first + i) & 0xffff
                    if seq in self.stream.packets:
                        self.send_control(retransmission(self.stream.packet(seq), seq))

    def setup(self, conn, ct=CT_ALAC, spf=ALAC_FRAME_SAMPLES, control_port=None, headers=(), **extra):
        """The stream SETUP of type 96; returns the answered stream entry."""
        stream = {"type": 96, "ct": ct, "spf": spf, "audioFormat": 0x40000 if ct == CT_ALAC else 0x1000000,
                  "controlPort": self.control_port if control_port is None else control_port,
                  "isMedia": ct == CT_ALAC, "usingScreen": ct != CT_ALAC, **extra}
        response = conn.request_plist("SETUP", "rtsp://receiver/1", {"streams": [stream]}, headers=headers)
        assert response.status == 200, response
        (answer,) = response.plist()["streams"]
        self.data_port, self.receiver_control_port = answer["dataPort"], answer["controlPort"]
        return answer

    def send(self, packet):
        self.data.sendto(packet, (self.host, self.data_port))

    def send_seqs(self, seqs, pause=0.002):
        for seq in seqs:
            self.send(self.stream.packet(seq))
            time.sleep(pause)

    def send_control(self, packet):
        self.control.sendto(packet, (self.host, self.receiver_control_port))

    def sync(self, rtp_time, ntp=None, first=False):
        self.send_control(sync_packet(rtp_time, ntp, first))

    def resend_requests(self):
        with self._lock:
            return list(self.requests)

    def wait_requests(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while len(self.resend_requests()) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.resend_requests()

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.data.close()
        self.control.close()
