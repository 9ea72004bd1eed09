"""Processes that keep cores busy, for tests of what a loaded machine does."""

import contextlib
import subprocess
import sys


@contextlib.contextmanager
def busy(cpus, count):
    """`count` processes that spin on the cores for the block."""
    confined = ["taskset", "-c", ",".join(map(str, cpus))]
    spinners = [subprocess.Popen([*confined, sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()
