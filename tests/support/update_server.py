"""A loopback HTTPS update server for the update tests.

Per run it makes a CA, a server certificate for IP 127.0.0.1 and an Ed25519
feed key with the openssl tool, and serves files from memory on 127.0.0.1 at
a free port. Feeds are signed with `openssl pkeyutl -sign -rawin`. Every
request is logged; a path can be made to answer 404, stall, trickle, stop
short or change a byte, and the server notes when a client closed a
connection that was still being served.

    with UpdateServer(tmp_path) as server:
        server.publish_feed("stable", [server.entry("vantorel", "0.5.0", "pkg.tar.gz", data)])
        server.publish("pkg.tar.gz", data)
        env = server.environment()   # VANTOREL_TEST_UPDATE_URL, _KEY, _CA
"""
import base64
import hashlib
import http.server
import json
import select
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path


def _openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


class Behaviour:
    """How a path answers besides sending its bytes."""

    def __init__(self, status=None, stall=False, trickle=None, cut_after=None, alter_at=None):
        self.status = status          # an HTTP error status instead of the file
        self.stall = stall            # headers, then no byte until the client leaves
        self.trickle = trickle        # (bytes, seconds): that many bytes per pause
        self.cut_after = cut_after    # full Content-Length, then close after that many bytes
        self.alter_at = alter_at      # the byte at this offset is changed


class UpdateServer:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.files = {}
        self.behaviours = {}
        self.requests = []        # request targets, query included, in order
        self.closed_early = []    # paths whose client left before the body was sent
        self.lock = threading.Lock()
        self._make_keys()

    # Keys and certificates.

    def _make_keys(self):
        f = self.folder
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", f / "ca.key", "-out", f / "ca.pem", "-days", "2", "-subj", "/CN=Vantorel Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", f / "server.key", "-out", f / "server.csr", "-subj", "/CN=127.0.0.1")
        (f / "server.ext").write_text(
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", f / "server.csr", "-CA", f / "ca.pem", "-CAkey", f / "ca.key",
                 "-CAcreateserial", "-out", f / "server.pem", "-days", "2", "-extfile", f / "server.ext")
        _openssl("genpkey", "-algorithm", "ed25519", "-out", f / "feed.key")
        # The raw public key: the last 32 bytes of its DER form.
        der = _openssl("pkey", "-in", f / "feed.key", "-pubout", "-outform", "DER")
        self.public_key = base64.b64encode(der[-32:]).decode()
        self.ca_path = f / "ca.pem"

    def sign(self, data):
        """Base64 of the Ed25519 signature over the bytes."""
        message = self.folder / "message"
        message.write_bytes(data)
        raw = _openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.folder / "feed.key", "-in", message)
        return base64.b64encode(raw).decode()

    # Content.

    @staticmethod
    def entry(package_id, version, file_name, data, **changes):
        entry = {"PackageId": package_id, "Version": version, "Type": "Full", "FileName": file_name,
                 "SHA1": hashlib.sha1(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest(),
                 "Size": len(data), "NotesMarkdown": "", "NotesHtml": ""}
        entry.update(changes)
        return entry

    def publish(self, name, data, behaviour=None):
        with self.lock:
            self.files["/" + name] = data
            self.behaviours["/" + name] = behaviour or Behaviour()

    def publish_feed(self, channel, entries, signature=True):
        """The feed and, unless told otherwise, its signature; returns the bytes."""
        name = f"releases.{channel}.json"
        data = json.dumps({"Assets": entries}, indent=1).encode()
        self.publish(name, data)
        if signature:
            self.publish(name + ".sig", (self.sign(data) + "\n").encode())
        return data

    def behave(self, name, behaviour):
        with self.lock:
            self.behaviours["/" + name] = behaviour

    def environment(self):
        return {"VANTOREL_TEST_UPDATE_URL": self.url, "VANTOREL_TEST_UPDATE_KEY": self.public_key,
                "VANTOREL_TEST_UPDATE_CA": str(self.ca_path)}

    def wait_closed_early(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if "/" + name in self.closed_early:
                    return True
            time.sleep(0.05)
        return False

    # Serving.

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with server.lock:
                    server.requests.append(self.path)
                    data = server.files.get(path)
                    behaviour = server.behaviours.get(path, Behaviour())
                if data is None or behaviour.status:
                    self.send_error(behaviour.status or 404)
                    return
                if behaviour.alter_at is not None:
                    changed = bytearray(data)
                    changed[behaviour.alter_at] ^= 0x01
                    data = bytes(changed)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.flush()
                try:
                    self._send_body(data, behaviour)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, ClientLeft):
                    with server.lock:
                        server.closed_early.append(path)
                    self.close_connection = True

            def _send_body(self, data, behaviour):
                if behaviour.stall:
                    while True:
                        self._raise_if_client_left(0.1)
                if behaviour.cut_after is not None:
                    self.wfile.write(data[:behaviour.cut_after])
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if behaviour.trickle:
                    size, pause = behaviour.trickle
                    for start in range(0, len(data), size):
                        self.wfile.write(data[start:start + size])
                        self.wfile.flush()
                        self._raise_if_client_left(pause)
                    return
                self.wfile.write(data)

            def _raise_if_client_left(self, seconds):
                # The client sends nothing more on this connection: anything
                # readable is its close (or its TLS close alert).
                readable, _, _ = select.select([self.connection], [], [], seconds)
                if readable:
                    raise ClientLeft()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.folder / "server.pem", self.folder / "server.key")
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class ClientLeft(Exception):
    pass
