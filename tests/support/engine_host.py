"""Runs tests/support/engine_host (the protocol engine with its HTTP/RTSP
server on a loopback port) as a child process and follows its output: the
callbacks the engine makes and its log lines."""

import os
import re
import subprocess
import threading
import time
from pathlib import Path

from support.child_output import WatchedChild


def engine_host_path():
    return Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "engine_host"


class EngineHost(WatchedChild):
    kind = "engine host"

    def __init__(self, *args, keyfile=None, level=7, wrapper=None):
        """`wrapper` turns the argument vector into another, e.g. one that runs
        it inside a network namespace."""
        command = [str(engine_host_path()), "--level", str(level), *args]
        if keyfile:
            command += ["--keyfile", str(keyfile)]
        if wrapper:
            command = wrapper(command)
        self._launch(command)
        line = self.wait_for(r"^(PORT \d+|ERROR .*)$", timeout=20)
        self.pk_hex = self.wait_for(r"^PK ", timeout=0).split()[1] if line.startswith("PORT ") else None
        if not line.startswith("PORT "):
            raise RuntimeError(f"engine host failed: {line}")
        self.port = int(line.split()[1])

    def _launch(self, command):
        """Starts the host program and the thread that reads its output."""
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Read as it comes, so that a failing test can show it.
        self.error_lines = []
        self.error_reader = self.read_lines(self.proc.stderr, self.error_lines)
        self.watch()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def mark(self):
        """Position in the output; pass it as `since` to look only at what follows."""
        with self.cond:
            return len(self.lines)

    def sync(self):
        """Waits until every line the engine printed before now has been read.
        A client that got a response then sees every callback and log line the
        engine made before sending it."""
        if self.proc.stdin.closed:
            return
        self.syncs = getattr(self, "syncs", 0) + 1
        start = self.mark()
        self.command(f"sync {self.syncs}")
        self.wait_for(f"^SYNC {self.syncs}$", timeout=10, since=start)

    def output(self, since=0):
        self.sync()
        with self.cond:
            return self.lines[since:]

    def wait_for(self, pattern, timeout=5.0, since=0):
        """The first output line from `since` on that matches; waits for it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            index = since
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    if regex.search(line):
                        return line
                    index += 1
                if self.ended:
                    raise AssertionError(f"engine host ended without printing {pattern!r}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout} s")
                self.cond.wait(remaining)

    def callbacks(self, name, since=0):
        """Arguments of every call of one callback, in order."""
        prefix = f"CALLBACK {name}"
        return [line[len(prefix):].strip() for line in self.output(since)
                if line == prefix or line.startswith(prefix + " ")]

    def logs(self, level=None, since=0):
        result = []
        for line in self.output(since):
            match = re.match(r"^LOG (\d+) (.*)$", line)
            if match and (level is None or int(match.group(1)) == level):
                result.append(match.group(2))
        return result

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self, timeout=20):
        """Closes standard input and returns the exit code."""
        if self.proc.stdin.closed:
            return self.proc.returncode
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self.reader.join(5)
        self.error_reader.join(5)
        self.stderr = "".join(line + "\n" for line in self.error_lines)
        self.proc.stderr.close()
        self.proc.stdout.close()
        return code


def start_engines(tmp_path):
    """Generator behind the `engines` fixtures: yields a function that starts an
    engine host with the given options; at the end every host is stopped and
    must end cleanly (exit code 0, server stopped, no sanitizer report)."""
    hosts = []

    def start(*args, level=7, wrapper=None):
        host = EngineHost(*args, keyfile=tmp_path / f"key{len(hosts)}.pem", level=level, wrapper=wrapper)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        code = host.stop()
        assert code == 0, f"engine host exit code {code}\n{host.stderr}"
        assert "STOPPED 0" in host.output(), "server still running after raop_stop_httpd"
