"""X11 helpers of the window tests: a private Xvfb server, the test's host
window embed_host (which logs the input it receives) and a line collector
for child processes' output."""
import os
import pathlib
import queue
import re
import shutil
import subprocess
import threading
import time

import pytest

BIN = pathlib.Path(os.environ.get("VANTOREL_BIN_DIR", "build/bin"))
HOST = BIN / "embed_host"
SLOW = os.environ.get("VANTOREL_SANITIZE") == "1"
WAIT = 20 if SLOW else 8
# Stopping a video sink that draws into a window (the GL sink's software
# renderer finishing its frame) takes seconds on a busy machine.
SINK_STOP_WAIT = 45 if SLOW else 15
# Starting one too: Mesa's software GL sets up under the sanitizer build's
# full unwinding of every allocation; 13 to 23 s at a load of 50 on 8 cores.
SINK_START_WAIT = 60 if SLOW else 15


class Lines:
    """Collects the lines of a stream on a thread; tests wait for them.
    `seen` holds those the test has taken, `received` every one read."""

    def __init__(self, stream):
        self._queue = queue.Queue()
        self.seen = []
        self.received = []
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            self.received.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def next_line(self, timeout=WAIT):
        line = self._queue.get(timeout=timeout)
        if line is not None:
            self.seen.append(line)
        return line

    def wait_for(self, wanted, timeout=WAIT):
        """The first new line that equals wanted (or matches it, for a pattern)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.next_line(max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line {wanted!r} in time; seen {self.seen[-10:]!r}")
            if line is None:
                raise AssertionError(f"stream ended before {wanted!r}; seen {self.seen[-10:]!r}")
            if (wanted.fullmatch(line) if isinstance(wanted, re.Pattern) else line == wanted):
                return line

    def join(self, timeout=WAIT):
        self._thread.join(timeout)

    def rest(self, timeout=WAIT):
        """Every remaining line, up to the end of the stream."""
        self.join(timeout)
        while True:
            try:
                if self.next_line(0) is None:
                    break
            except queue.Empty:
                break
        return self.seen


def require_xvfb():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb (package xvfb) is missing: the window tests need an X server")


def _process_state(pid):
    """The kernel's word on a process: its state letter and the wait channel it sleeps in."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        wchan = pathlib.Path(f"/proc/{pid}/wchan").read_text().strip() or "-"
    except OSError as error:
        return f"not readable ({error})"
    return f"state {fields[0]}, wait channel {wchan}"


def stop_x_server(proc, grace=10):
    """Ends an X server the test started. One that is still there `grace`
    seconds after SIGTERM is killed for good, and what it was doing is
    printed, so a passed test never fails on its display's slow exit."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
        return
    except subprocess.TimeoutExpired:
        pass
    print(f"the X server {proc.pid} did not end within {grace} s of SIGTERM ({_process_state(proc.pid)}); "
          "it is killed")
    proc.kill()
    proc.wait()


class XServer:
    """`auth`: a cookie file; the server then refuses clients without its cookie."""

    def __init__(self, auth=None):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
             *(["-auth", str(auth)] if auth else [])],
            pass_fds=(write_fd,), stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        with os.fdopen(read_fd) as numbers:
            number = numbers.readline().strip()
        assert number, "Xvfb did not report its display number"
        self.display = ":" + number

    def stop(self):
        stop_x_server(self.proc)


class Host:
    """A host window at (50, 40) on the screen."""

    LEFT, TOP = 50, 40

    def __init__(self, display, width, height):
        self.display = display
        self.proc = subprocess.Popen([str(HOST), str(self.LEFT), str(self.TOP), str(width), str(height)],
                                     env={**os.environ, "DISPLAY": display}, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.events = Lines(self.proc.stdout)
        self.xid = int(self.events.wait_for(re.compile(r"XID \d+")).split()[1])

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def resize(self, width, height):
        self.command(f"resize {width} {height}")
        self.events.wait_for("resized")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(WAIT)

    def x(self, *args):
        return subprocess.run(args, env={**os.environ, "DISPLAY": self.display}, capture_output=True,
                              text=True, timeout=WAIT)

    def child(self):
        """(x, y, width, height) of the "Vantorel video" child inside the host, or None."""
        tree = self.x("xwininfo", "-tree", "-id", str(self.xid)).stdout
        found = re.search(r'"Vantorel video": \("VantorelVideoChild" "VantorelVideoChild"\)\s+'
                          r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", tree)
        if not found:
            return None
        width, height, x, y = map(int, found.groups())
        return x, y, width, height

    def wait_child(self, wanted, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while (seen := self.child()) != wanted:
            assert time.monotonic() < deadline, f"child at {seen}, wanted {wanted}"
            time.sleep(0.01)
        return time.monotonic()

    def pointer_to(self, x, y):
        """Moves the pointer to (x, y) in the host's coordinates."""
        self.x("xdotool", "mousemove", str(self.LEFT + x), str(self.TOP + y))
