"""One control connection to the receiver: builds requests, sends them (whole,
split or byte by byte) and reads the responses back."""

import plistlib
import socket
import threading
import time

BINARY_PLIST = "application/x-apple-binary-plist"


class ConnectionClosed(Exception):
    """The receiver closed the connection."""


class Message:
    """Headers and body of one HTTP/RTSP message."""

    def __init__(self, protocol, headers, body):
        self.protocol = protocol
        self.headers = headers  # list of (name, value), in the order received
        self.body = body

    def header(self, name):
        """First value of the header with exactly this name, or None."""
        for key, value in self.headers:
            if key == name:
                return value
        return None

    @property
    def header_names(self):
        return [key for key, _ in self.headers]

    def plist(self):
        return plistlib.loads(self.body)


class Response(Message):
    def __init__(self, protocol, status, reason, headers, body):
        super().__init__(protocol, headers, body)
        self.status = status
        self.reason = reason

    def __repr__(self):
        return f"Response({self.protocol} {self.status} {self.reason}, {self.headers}, {len(self.body)} bytes)"


class Request(Message):
    """A request the receiver sends to the sender (reverse HTTP)."""

    def __init__(self, method, url, protocol, headers, body):
        super().__init__(protocol, headers, body)
        self.method = method
        self.url = url

    def __repr__(self):
        return f"Request({self.method} {self.url} {self.protocol}, {self.headers}, {len(self.body)} bytes)"


def build_request(method, url, headers=(), body=b"", protocol="RTSP/1.0"):
    """The bytes of one request; Content-Length is added for a body. URL and
    header values go out as UTF-8, as senders write names in them."""
    lines = [f"{method} {url} {protocol}"]
    lines += [f"{name}: {value}" for name, value in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class RtspConnection:
    """A client connection. CSeq numbers count up from 1 unless given;
    request() may be called from several threads (a feedback loop beside the
    set-up requests): each request waits for the previous one's response."""

    # The most one read takes off the socket.
    read_size = 65536

    def __init__(self, host, port, timeout=5.0, source=None):
        """`source` binds the connection to that local address."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.timeout = timeout
        self.buffer = b""
        self.cseq = 0
        self.lock = threading.Lock()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- sending -------------------------------------------------------------

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_bytewise(self, data, pause=0.002):
        """Sends one byte per TCP segment, so the receiver sees many partial reads."""
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(pause)

    def next_cseq(self):
        self.cseq += 1
        return self.cseq

    def build(self, method, url, headers=(), body=b"", protocol="RTSP/1.0", cseq=True, content_type=None):
        """Request bytes; cseq=True numbers it, None/False leaves CSeq out, any
        other value is sent as it is."""
        all_headers = []
        if cseq is True:
            all_headers.append(("CSeq", str(self.next_cseq())))
        elif cseq not in (None, False):
            all_headers.append(("CSeq", str(cseq)))
        if content_type:
            all_headers.append(("Content-Type", content_type))
        all_headers += list(headers)
        return build_request(method, url, all_headers, body, protocol)

    def request(self, method, url, headers=(), body=b"", protocol="RTSP/1.0", cseq=True, content_type=None):
        with self.lock:
            self.send_raw(self.build(method, url, headers, body, protocol, cseq, content_type))
            return self.read_response()

    def request_plist(self, method, url, value, headers=(), protocol="RTSP/1.0", cseq=True):
        body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
        return self.request(method, url, headers, body, protocol, cseq, BINARY_PLIST)

    # --- receiving -----------------------------------------------------------

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no complete response in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(self.read_size)
        except socket.timeout as exc:
            raise TimeoutError("no complete response in time") from exc
        except ConnectionResetError as exc:
            raise ConnectionClosed("connection reset") from exc
        if not chunk:
            raise ConnectionClosed("connection closed by the receiver")
        self.buffer += chunk

    def _read_message(self, timeout):
        """The first line, the headers and the body of the next message."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while b"\r\n\r\n" not in self.buffer:
            self._fill(deadline)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            headers.append((name, value))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        while len(self.buffer) < length:
            self._fill(deadline)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return lines[0], headers, body

    def read_response(self, timeout=None):
        first, headers, body = self._read_message(timeout)
        protocol, status, reason = first.split(" ", 2)
        return Response(protocol, int(status), reason, headers, body)

    def read_request(self, timeout=None):
        """A request the receiver sends (on a reverse-HTTP connection)."""
        first, headers, body = self._read_message(timeout)
        method, url, protocol = first.split(" ", 2)
        return Request(method, url, protocol, headers, body)

    def expect_silence(self, seconds):
        """Asserts that nothing arrives for this long (the connection stays open)."""
        try:
            response = self.read_response(timeout=seconds)
        except TimeoutError:
            return
        raise AssertionError(f"unexpected response {response!r}")

    def expect_closed(self, timeout=None):
        """Waits until the receiver closes the connection; raises TimeoutError otherwise."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            try:
                self._fill(deadline)
            except ConnectionClosed:
                return

    def is_open(self, timeout=0.2):
        try:
            self._fill(time.monotonic() + timeout)
        except TimeoutError:
            return True
        except ConnectionClosed:
            return False
        return True

    # --- the control requests ------------------------------------------------

    def info(self, **kwargs):
        return self.request("GET", "/info", **kwargs)

    def options(self):
        return self.request("OPTIONS", "*")

    def feedback(self):
        return self.request("POST", "/feedback")

    def keep_alive(self, interval=2.0):
        """Sends POST /feedback every `interval` seconds, as a sender does
        while its session lasts, until the returned loop is stopped."""
        return FeedbackLoop(self, interval)

    def record(self):
        return self.request("RECORD", "rtsp://127.0.0.1/1")

    def teardown(self, stream_types=None):
        if stream_types is None:
            return self.request("TEARDOWN", "rtsp://127.0.0.1/1")
        streams = {"streams": [{"type": t} for t in stream_types]}
        return self.request_plist("TEARDOWN", "rtsp://127.0.0.1/1", streams)

    def get_parameter(self, text, content_type="text/parameters"):
        return self.request("GET_PARAMETER", "rtsp://127.0.0.1/1", body=text.encode(), content_type=content_type)

    def set_parameter(self, body, content_type="text/parameters"):
        if isinstance(body, str):
            body = body.encode()
        return self.request("SET_PARAMETER", "rtsp://127.0.0.1/1", body=body, content_type=content_type)

    def audio_mode(self, mode):
        return self.request_plist("POST", "/audioMode", {"audioMode": mode})

    def reverse(self, session_id="00000000-0000-0000-0000-000000000001", purpose="event"):
        headers = [("Upgrade", "PTTH/1.0"), ("Connection", "Upgrade"), ("X-Apple-Purpose", purpose),
                   ("X-Apple-Session-ID", session_id)]
        return self.request("POST", "/reverse", headers, protocol="HTTP/1.1", cseq=None)


class FeedbackLoop:
    """POST /feedback on a connection every few seconds, on a thread of its
    own; it ends at stop() or when the receiver closes the connection.
    `answered` counts the requests the receiver answered with 200."""

    def __init__(self, conn, interval):
        self.conn = conn
        self.interval = interval
        self.answered = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.interval):
            try:
                response = self.conn.feedback()
            except (OSError, ConnectionClosed, TimeoutError):
                return
            self.answered += response.status == 200

    def stop(self):
        self._stop.set()
        self._thread.join()
