"""The sender's side of pairing, on Python's `cryptography`: "/pair-setup",
both "/pair-verify" steps, and PIN pairing ("/pair-pin-start" and the three
"/pair-setup-pin" steps) with the SRP-6a client of sender.srp."""

import hashlib
import plistlib

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from .srp import SrpClient

OCTET_STREAM = "application/octet-stream"
BINARY_PLIST = "application/x-apple-binary-plist"


def raw(public_key):
    return public_key.public_bytes(Encoding.Raw, PublicFormat.Raw)


def derive16(label, secret):
    """The first 16 bytes of SHA-512(label, secret)."""
    return hashlib.sha512(label + secret).digest()[:16]


class ServerSignatureError(Exception):
    """The receiver's pair-verify signature does not verify."""


class Device:
    """A sender with its long-term Ed25519 identity."""

    def __init__(self, device_id="AA:BB:CC:DD:EE:01"):
        self.device_id = device_id
        self.ed = Ed25519PrivateKey.generate()

    @property
    def public_key(self):
        return raw(self.ed.public_key())

    def pair_setup(self, conn):
        """The server's Ed25519 public key; asserts the answer's form."""
        response = conn.request("POST", "/pair-setup", body=self.public_key, content_type=OCTET_STREAM)
        assert response.status == 200, response
        assert response.header("Content-Type") == OCTET_STREAM
        assert len(response.body) == 32
        return response.body


class Verify:
    """One pair-verify run: a fresh X25519 key and the verify cipher."""

    def __init__(self, device):
        self.device = device
        self.ecdh = X25519PrivateKey.generate()
        self.server_ecdh = None
        self.key_stream = None
        self.secret = None

    def step1_body(self):
        return b"\x01\0\0\0" + raw(self.ecdh.public_key()) + self.device.public_key

    def step1(self, conn):
        return conn.request("POST", "/pair-verify", body=self.step1_body(), content_type=OCTET_STREAM)

    def take_answer(self, body, server_pk):
        """Checks the server's encrypted signature over (its X25519 key, ours)."""
        assert len(body) == 96, f"step 1 answer of {len(body)} bytes"
        self.server_ecdh = body[:32]
        self.secret = self.ecdh.exchange(X25519PublicKey.from_public_bytes(self.server_ecdh))
        cipher = Cipher(algorithms.AES(derive16(b"Pair-Verify-AES-Key", self.secret)),
                        modes.CTR(derive16(b"Pair-Verify-AES-IV", self.secret)))
        self.key_stream = cipher.encryptor().update(bytes(128))
        signature = bytes(p ^ q for p, q in zip(body[32:], self.key_stream[:64]))
        try:
            Ed25519PublicKey.from_public_bytes(server_pk).verify(
                signature, self.server_ecdh + raw(self.ecdh.public_key()))
        except InvalidSignature as exc:
            raise ServerSignatureError("server signature does not verify") from exc

    def step2_body(self, swapped=False):
        ours = raw(self.ecdh.public_key())
        message = self.server_ecdh + ours if swapped else ours + self.server_ecdh
        signature = self.device.ed.sign(message)
        return b"\0\0\0\0" + bytes(p ^ q for p, q in zip(signature, self.key_stream[64:]))

    def step2(self, conn, swapped=False):
        return conn.request("POST", "/pair-verify", body=self.step2_body(swapped), content_type=OCTET_STREAM)

    def run(self, conn, server_pk):
        """Both steps; returns the step 2 response."""
        first = self.step1(conn)
        assert first.status == 200, first
        assert first.header("Content-Type") == OCTET_STREAM
        self.take_answer(first.body, server_pk)
        return self.step2(conn)


class PinPairing:
    """PIN pairing of a device: SRP-6a with the device ID as user and the PIN
    as password, then the exchange of both Ed25519 keys under AES-GCM."""

    def __init__(self, device, pin):
        self.device = device
        self.srp = SrpClient(device.device_id, pin)

    @staticmethod
    def start(conn):
        return conn.request("POST", "/pair-pin-start")

    @staticmethod
    def send(conn, value):
        return conn.request("POST", "/pair-setup-pin", body=plistlib.dumps(value, fmt=plistlib.FMT_BINARY),
                            content_type=BINARY_PLIST)

    def step1(self, conn, method="pin"):
        response = self.send(conn, {"method": method, "user": self.device.device_id})
        if response.status == 200 and response.body:
            answer = plistlib.loads(response.body)
            self.salt, self.B = answer["salt"], answer["pk"]
        return response

    def step2(self, conn):
        proof = self.srp.process(self.salt, self.B)
        return self.send(conn, {"pk": self.srp.A_bytes, "proof": proof})

    def _key_iv(self, add):
        key = derive16(b"Pair-Setup-AES-Key", self.srp.K)
        iv = bytearray(derive16(b"Pair-Setup-AES-IV", self.srp.K))
        iv[15] = (iv[15] + add) % 256
        return key, bytes(iv)

    def step3(self, conn, tamper=False):
        key, iv = self._key_iv(1)
        sealed = AESGCM(key).encrypt(iv, self.device.public_key, None)
        epk, tag = sealed[:32], sealed[32:]
        if tamper:
            tag = bytes([tag[0] ^ 1]) + tag[1:]
        return self.send(conn, {"epk": epk, "authTag": tag})

    def server_key(self, response):
        """The server's Ed25519 key from the step 3 answer (InvalidTag when sealed wrongly)."""
        answer = plistlib.loads(response.body)
        key, iv = self._key_iv(2)
        return AESGCM(key).decrypt(iv, answer["epk"] + answer["authTag"], None)

    def run(self, conn):
        """All three steps; checks the server's proof and returns its key from step 3."""
        for step in (self.step1, self.step2, self.step3):
            response = step(conn)
            assert response.status == 200, (step.__name__, response)
            assert response.header("Content-Type") == BINARY_PLIST
            if step == self.step2:
                assert plistlib.loads(response.body)["proof"] == self.srp.expected_server_proof()
        return self.server_key(response)


__all__ = ["Device", "Verify", "PinPairing", "ServerSignatureError", "InvalidTag", "OCTET_STREAM", "BINARY_PLIST"]
