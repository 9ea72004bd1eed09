"""The log of the control center as an instance of the program meets it, in
a process of its own that links the program's log module
(support/log_writer), and another instance's hold on it."""
import fcntl
import os
import select
import subprocess
from contextlib import contextmanager
from pathlib import Path

DRIVER = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support" / "log_writer"
STAMP = len("2026-01-05T09:07:03.042  ")


class Writer:
    """`prefix`: the command that runs the driver, as in a mount namespace."""

    def __init__(self, data, prefix=()):
        env = dict(os.environ, LOCALAPPDATA=str(data), ASAN_OPTIONS="detect_leaks=0")
        self.process = subprocess.Popen([*prefix, DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def done(self, timeout=None):
        """`timeout`: for a command that must not wait for the file."""
        if timeout is not None and not select.select([self.process.stdout], [], [], timeout)[0]:
            self.process.kill()
            raise AssertionError(f"the driver still waits after {timeout} s")
        assert self.process.stdout.readline() == "done\n"

    def run(self, command, timeout=None):
        self.send(command)
        self.done(timeout)

    def ring(self):
        self.send("ring")
        lines = []
        while (line := self.process.stdout.readline()) != "done\n":
            assert line, "the driver ended"
            lines.append(line.rstrip("\n"))
        return lines

    def close(self):
        """Its standard error."""
        self.process.stdin.close()
        errors = self.process.stderr.read()
        assert self.process.wait(30) == 0
        return errors


def running(data):
    """An instance with its log open and an entry in it; the log folder."""
    writer = Writer(data)
    writer.run("open")
    writer.run("write before 1")
    return writer, data / "Vantorel" / "logs"


def padded(tag, number):
    """An entry's message as the driver logs it."""
    message = f"{tag} {number} "
    return message + "." * (72 - len(message))


def in_file(path):
    """The file's entries without their time stamps."""
    return [line[STAMP:] for line in path.read_text().splitlines()]


@contextmanager
def held(path):
    """Another instance's hold on the log, kept for as long as its disk takes."""
    with open(path, "rb") as file:
        fcntl.flock(file, fcntl.LOCK_EX)
        yield
