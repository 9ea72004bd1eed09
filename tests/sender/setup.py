"""Stream set-up as a sender does it: the key-carrying SETUP (with the HTTP
Digest answer to a password challenge) and a timing responder that answers
the receiver's NTP-style timing requests."""

import hashlib
import os
import socket
import struct
import threading
import time

NTP_ERA = 2208988800


def ntp_now(skew=0.0):
    t = time.time() + skew + NTP_ERA
    seconds = int(t)
    return (seconds << 32) | int((t - seconds) * (1 << 32))


def key_setup_body(device_id="AA:BB:CC:DD:EE:01", ekey=None, eiv=None, timing_port=None,
                   timing_protocol="NTP", model="iPhone14,2", name="Test Phone", **extra):
    body = {
        "ekey": ekey if ekey is not None else os.urandom(16),
        "eiv": eiv if eiv is not None else os.urandom(16),
        "deviceID": device_id,
        "model": model,
        "name": name,
    }
    if timing_protocol is not None:
        body["timingProtocol"] = timing_protocol
    if timing_port is not None:
        body["timingPort"] = timing_port
    body.update(extra)
    return body


def digest_authorization(method, uri, password, nonce, user="iTunes", realm="raop"):
    """An RFC 2617 Digest answer without qop, as senders give it."""
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    response = md5(f"{md5(f'{user}:{realm}:{password}')}:{nonce}:{md5(f'{method}:{uri}')}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'response="{response}"')


def challenge_nonce(response):
    """The nonce of a 401 answer's WWW-Authenticate header."""
    value = response.header("WWW-Authenticate")
    assert value.startswith('Digest realm="raop", nonce="') and value.endswith('"'), value
    return value[len('Digest realm="raop", nonce="'):-1]


class TimingResponder:
    """The sender's timing port. Answers each 32-byte timing request with its
    own clock (shifted by `skew` seconds); `mode` chooses faulty answers:
    "truncated", "wrong_originate" or "duplicate_t3"."""

    def __init__(self, host="127.0.0.1", skew=0.0, mode=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.skew = skew
        self.mode = mode
        self.requests = []
        self.receiver_port = None
        self._stop = threading.Event()
        self._last_t3 = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, peer = self.sock.recvfrom(256)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append((time.monotonic(), data))
            self.receiver_port = peer[1]
            if len(data) != 32:
                continue
            originate = data[24:32]
            if self.mode == "wrong_originate":
                originate = struct.pack(">Q", 12345)
            t2 = ntp_now(self.skew)
            t3 = ntp_now(self.skew) + 1000
            if self.mode == "duplicate_t3" and self._last_t3 is not None:
                t3 = self._last_t3
            self._last_t3 = t3
            reply = bytes([0x80, 0xd3, 0x00, 0x07]) + bytes(4) + originate + struct.pack(">QQ", t2, t3)
            if self.mode == "truncated":
                reply = reply[:20]
            self.sock.sendto(reply, peer)

    def wait_requests(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.requests) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(self.requests)

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()


def session_key(ekey, shared_secret):
    """The key of the streams after pair-verify: the first 16 bytes of
    SHA-512(ekey, shared secret)."""
    return hashlib.sha512(ekey + shared_secret).digest()[:16]


def key_setup(conn, verify, timing_port, device_id="AA:BB:CC:DD:EE:01", name="Test Phone", eiv=None,
              model="iPhone14,2"):
    """After pair-verify: the key-carrying SETUP (with `eiv`, the audio
    stream's IV, or a random one). Returns the streams' session key and the
    audio IV."""
    ekey, eiv = os.urandom(16), eiv or os.urandom(16)
    response = conn.request_plist("SETUP", "rtsp://receiver/1", key_setup_body(
        device_id=device_id, ekey=ekey, eiv=eiv, timing_port=timing_port, name=name, model=model))
    assert response.status == 200, response
    return session_key(ekey, verify.secret), eiv


def mirror_setup(conn, stream_id):
    """The mirror stream's SETUP; returns the receiver's mirror data port."""
    response = conn.request_plist("SETUP", "rtsp://receiver/1", {
        "streams": [{"type": 110, "streamConnectionID": stream_id}]})
    assert response.status == 200, response
    (stream,) = response.plist()["streams"]
    return stream["dataPort"]


def start_mirroring(conn, verify, timing_port, stream_id, device_id="AA:BB:CC:DD:EE:01", name="Test Phone", eiv=None,
                    model="iPhone14,2"):
    """After pair-verify: the key-carrying SETUP and the mirror stream's SETUP.
    Returns the stream's session key and the receiver's mirror data port."""
    key, _ = key_setup(conn, verify, timing_port, device_id, name, eiv, model)
    return key, mirror_setup(conn, stream_id)
