"""The receiver program as a child in the namespace pair's side "a", with its
output collected line by line, and the client's way to its control port
from side "b"."""
import contextlib
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from sender.client import RtspConnection
from sender.mirror import MirrorConnection, MirrorPackets
from sender.music import Music
from sender.session import pair_and_verify
from sender.setup import TimingResponder, start_mirroring
from support.child_output import WatchedChild

PORTS = "47000,47001,47002"
# The sanitizer build's start-up (GStreamer, the pipelines, the window) and
# its exit (the leak check) each take over 20 s on a machine loaded by other
# tests, or on a core shared with busy processes: the receiver's waits.
SLOW_WAIT = 60 if os.environ.get("VANTOREL_SANITIZE") == "1" else 20
RTSP_PORT = 47001
# How long each write to a hung recording is held: far longer than any bound.
HELD_MS = 600_000
TESTS = Path(__file__).resolve().parent.parent


def taviro_path():
    return str(Path(os.environ["VANTOREL_BIN_DIR"]) / "taviro-classic")


def default_receiver_path():
    return str(Path(os.environ["VANTOREL_BIN_DIR"]) / "taviro")


class Receiver(WatchedChild):
    """`cpus` confines the receiver and every thread it starts to those cores;
    `unset` names variables of the test's environment it does not get."""

    kind = "receiver"

    def __init__(self, netns_pair, *args, env=None, program=None, cpus=None, unset=()):
        confined = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
        argv = netns_pair.command("a", [*confined, program or taviro_path(), "-n", "Testbox", "-nh", "-p", PORTS,
                                        "-vs", "fakesink", "-as", "fakesink", *args])
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env={**{name: value for name, value in os.environ.items()
                                                         if name not in unset}, **(env or {})})
        self.env = env or {}
        self.lines = []
        self.error_lines = []
        self.reader = self.read_lines(self.proc.stdout, self.lines)
        # Read as it comes, so that a receiver writing much to standard error
        # never waits on a full pipe, and a failing test can show it.
        self.error_reader = self.read_lines(self.proc.stderr, self.error_lines)
        self.watch()

    def wait_for(self, text, timeout=SLOW_WAIT, since=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines[since:]):
                return True
            if self.proc.poll() is not None:
                self.reader.join(2)
                return any(text in line for line in self.lines[since:])
            time.sleep(0.05)
        return False

    def line_index(self, text, since=0):
        """The index of the first line from `since` on that holds the text."""
        return next(i for i in range(since, len(self.lines)) if text in self.lines[i])

    def wait(self, timeout=SLOW_WAIT):
        """Waits for the receiver to end and for the rest of its output; its
        exit code. Standard error is then in `stderr` as one text."""
        code = self.proc.wait(timeout)
        self.reader.join(5)
        self.error_reader.join(5)
        self.stderr = "".join(line + "\n" for line in self.error_lines)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=SLOW_WAIT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)


@contextlib.contextmanager
def embedding(embedded):
    """The environment that embeds the receiver in a host window on a private
    X server, or None for a standalone receiver; both end with the block."""
    if not embedded:
        yield None
        return
    from support.x11 import Host, XServer, require_xvfb
    require_xvfb()
    server = XServer()
    try:
        host = Host(server.display, 320, 240)
        try:
            yield {"VANTOREL_EMBEDDED": "1", "VANTOREL_HWND": str(host.xid), "DISPLAY": server.display}
        finally:
            host.close()
    finally:
        # Also when the host window cannot be made: the server runs in a
        # session of its own and would outlive the tests.
        server.stop()


@contextlib.contextmanager
def x_display():
    """The environment of a receiver on a private X server, in windows of its own."""
    from support.x11 import XServer, require_xvfb
    require_xvfb()
    server = XServer()
    try:
        yield {"DISPLAY": server.display}
    finally:
        server.stop()


def kill_window_client(display, title="Testbox", timeout=SLOW_WAIT):
    """Kills the X client of the window of that title once it is there."""
    env = {**os.environ, "DISPLAY": display}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True, env=env)
        windows = found.stdout.split()
        if windows:
            subprocess.run(["xdotool", "windowkill", windows[0]], check=True, env=env, timeout=10)
            return
        time.sleep(0.2)
    raise AssertionError(f"no window {title!r}")


@contextlib.contextmanager
def cover_art_session(netns_pair, embedded=True, exit_code=0):
    """A receiver showing cover art ("-ca") embedded in a host window under
    Xvfb (or in a window of its own there), and a started music session to
    it from side "b": (receiver, music). The receiver must end with
    exit_code (cleanly, by default)."""
    with embedding(True) if embedded else x_display() as env:
        receiver = Receiver(netns_pair, "-ca", "-vs", "ximagesink", env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY" if embedded else "Initialized server socket(s)")
            with netns_pair.entered("b"):
                music = Music(netns_pair.address["a"], RTSP_PORT)
            try:
                music.start()
                yield receiver, music
            finally:
                music.close()
        finally:
            code = receiver.stop()
    assert code == exit_code, receiver.stderr[-3000:]


def memory_kib(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(value.split()[0])
    return values


def snapshot(receiver, path):
    """Asks the embedded receiver for a snapshot file; whether it wrote one."""
    mark = len(receiver.lines)
    receiver.proc.stdin.write(f"SNAPSHOT {path}\n")
    receiver.proc.stdin.flush()
    assert receiver.wait_for("VANTOREL|SNAPSHOT|", since=mark)
    return next(line for line in receiver.lines[mark:] if "VANTOREL|SNAPSHOT|" in line).endswith("|OK")


def ppm_pixels(data):
    """(width, height, pixels) of a binary PPM with a plain header."""
    magic, size, maxval, pixels = data.split(b"\n", 3)
    assert (magic, maxval) == (b"P6", b"255")
    width, height = map(int, size.split())
    return width, height, pixels


def middle_pixel(receiver, path):
    """A snapshot of what the embedded receiver shows: (width, height, the
    RGB values of its middle pixel)."""
    assert snapshot(receiver, path)
    width, height, pixels = ppm_pixels(path.read_bytes())
    middle = (height // 2 * width + width // 2) * 3
    return width, height, tuple(pixels[middle:middle + 3])


def reddish(rgb):
    r, g, b = rgb
    return r > 200 and g < 60 and b < 60


def connect(netns_pair):
    with netns_pair.entered("b"):
        return RtspConnection(netns_pair.address["a"], RTSP_PORT)


def wait_port(netns_pair, timeout=20, interval=0.1):
    """A connection to the receiver's port, tried every `interval` seconds
    until it answers."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            conn = connect(netns_pair)
            return conn
        except OSError:
            time.sleep(interval)
    raise AssertionError("the receiver never listened")


def start_sender(netns_pair, target, args, env=None, seconds="3"):
    """The test sender's "mirror" command as a child in side "b", aimed at
    `target` (address and port, or the receiver's name); `seconds` None
    mirrors until it is interrupted."""
    argv = [sys.executable, "-m", "sender", *target, "mirror", *(["--seconds", seconds] if seconds else []), *args]
    return subprocess.Popen(netns_pair.command("b", argv), cwd=TESTS, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})


@contextlib.contextmanager
def endless_mirror(netns_pair):
    """The test sender in side "b" mirroring a small picture with AAC-ELD
    sound to the receiver, once it listens, until the block ends."""
    wait_port(netns_pair).close()
    sender = start_sender(netns_pair, [netns_pair.address["a"], str(RTSP_PORT)],
                          ["--size", "320x240", "--audio", "eld"], seconds=None)
    try:
        yield sender
    finally:
        sender.kill()
        sender.communicate(timeout=60)


def slow_file_writes(prefix, flag, ms):
    """The environment that preloads tests/support/slow_file_writes.c into a
    receiver: once the file `flag` exists, every write to a file whose path
    begins with `prefix` waits `ms` milliseconds first."""
    library = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "libslow_file_writes.so"
    return {"LD_PRELOAD": str(library), "SLOW_WRITES_PREFIX": str(prefix), "SLOW_WRITES_FLAG": str(flag),
            "SLOW_WRITES_MS": str(ms)}


@contextlib.contextmanager
def hung_recording(netns_pair, tmp_path, server=None):
    """A receiver with a beacon file recording a mirror session of the test
    sender (shown on the server's display, when there is one); from the
    block on, every write to the recording is held."""
    hold = tmp_path / "hold-writes"
    env = slow_file_writes(tmp_path / "recording.", hold, HELD_MS)
    args = ["-mp4", str(tmp_path / "recording"), "-ble", str(tmp_path / "beacon")]
    if server:
        env["DISPLAY"] = server.display
        args += ["-vs", "ximagesink"]
    receiver = Receiver(netns_pair, *args, env=env)
    try:
        with endless_mirror(netns_pair):
            assert receiver.wait_for("Started recording to:", timeout=60)
            assert receiver.wait_for("Begin streaming to GStreamer video pipeline", timeout=60)
            time.sleep(1)
            hold.touch()
            yield receiver
    finally:
        if receiver.proc.poll() is None:
            receiver.proc.kill()
        receiver.wait()


def late_http_responses(ms, until_cancel=False):
    """The environment that preloads tests/support/late_http_responses.c into
    a receiver: every response libsoup's session hands back waits `ms`
    milliseconds first, or with until_cancel until its request is cancelled,
    at most that long."""
    library = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "liblate_http_responses.so"
    env = {"LD_PRELOAD": str(library), "LATE_RESPONSES_MS": str(ms)}
    if until_cancel:
        env["LATE_RESPONSES_UNTIL_CANCEL"] = "1"
    return env


def late_log_line(text, release, ms):
    """The environment that preloads tests/support/late_log_line.c into a
    receiver: a line of its output holding the text waits until the file
    `release` exists, at most `ms` milliseconds."""
    library = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "liblate_log_line.so"
    return {"LD_PRELOAD": str(library), "LATE_LINE_TEXT": text, "LATE_LINE_RELEASE": str(release),
            "LATE_LINE_MS": str(ms)}


def sender_time(ahead=0.0):
    """The sender's clock now (or `ahead` seconds later): 32.32 fixed-point
    seconds since 1970."""
    t = time.time() + ahead
    return (int(t) << 32) + int((t % 1) * (1 << 32))


@contextlib.contextmanager
def mirroring(netns_pair, stream_id=5):
    """A paired sender from side "b" with its mirror stream set up, sending
    POST /feedback every 2 s; yields the control connection, the mirror
    connection and the packet builder."""
    with wait_port(netns_pair) as conn:
        with netns_pair.entered("b"):
            timing = TimingResponder(host=netns_pair.address["b"])
        feedback = conn.keep_alive()
        stream = None
        try:
            key, data_port = start_mirroring(conn, pair_and_verify(conn), timing.port, stream_id=stream_id)
            assert conn.record().status == 200
            with netns_pair.entered("b"):
                stream = MirrorConnection(netns_pair.address["a"], data_port, timeout=60)
            yield conn, stream, MirrorPackets(key, stream_id)
        finally:
            feedback.stop()
            if stream:
                stream.close()
            timing.close()


def plays_on(receiver, stream, packets, encoded):
    """After a refused stream, another one's codec packet and first frame:
    asserts that its picture reaches the sink, on the same session."""
    mark = len(receiver.lines)
    resumed = sender_time()
    stream.send(packets.codec(encoded.codec_payload(), resumed, geometry=(float(encoded.width), float(encoded.height))))
    stream.send(packets.video(encoded.frames[0], resumed))
    assert receiver.wait_for(f"VANTOREL|FRAME|{encoded.width}|{encoded.height}", since=mark)


def start_stream(receiver, stream, packets, encoded):
    """The codec packet and one frame of an encoded stream; returns the
    receiver's memory a second after the frame went to the pipeline, its
    decoder started."""
    mark = len(receiver.lines)
    t = sender_time()
    stream.send(packets.codec(encoded.codec_payload(), t, geometry=(float(encoded.width), float(encoded.height))))
    stream.send(packets.video(encoded.frames[0], t))
    assert receiver.wait_for("Begin streaming to GStreamer video pipeline", since=mark)
    time.sleep(1)
    return memory_kib(receiver.proc.pid)
