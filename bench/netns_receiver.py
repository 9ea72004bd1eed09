"""The receiver program run for a benchmark: in one of two network namespaces
joined by a veth pair (its mDNS responder needs a multicast-capable interface,
which loopback is not), with the benchmark's sender in the other, and what the
benchmarks read of the running process from /proc.

Used by the benchmark scripts (bench_taviro_rss.py, soak) from their main
thread; the namespace pair and the receiver are those of the receiver's
process tests."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))


def status_kib(pid, field):
    """A "kB" field of /proc/<pid>/status (VmRSS, VmHWM, ...)."""
    return int(status_field(pid, field).split()[0])


def status_field(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return line.split(":", 1)[1].strip()
    raise RuntimeError(f"no {field} in /proc/{pid}/status")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return int(status_field(pid, "Threads"))


def run_receiver(figure, program, args, work, env=None):
    """Runs `program` with `args` in a fresh namespace pair and calls
    work(pair, receiver), which returns {name: "value unit"}; prints those
    lines, or `figure` as skipped where namespaces cannot be made."""
    if os.geteuid() != 0:
        print(f"{figure}: skipped (needs root for network namespaces)")
        return 0
    if shutil.which("ip") is None:
        print(f"{figure}: skipped (the 'ip' program of iproute2 is missing)")
        return 0
    from receiver.conftest import NetnsPair
    from support.receiver_process import Receiver

    pair = NetnsPair()
    try:
        try:
            pair.create()
        except subprocess.CalledProcessError as e:
            print(f"{figure}: skipped (cannot create network namespaces: {e.stderr.strip()})")
            return 0
        receiver = Receiver(pair, *args, program=program, env=env)
        try:
            figures = work(pair, receiver)
        finally:
            try:
                receiver.stop()
            except subprocess.TimeoutExpired:
                receiver.proc.kill()
                receiver.proc.wait()
    finally:
        pair.remove()
    for name, value in figures.items():
        print(f"{name}: {value}")
    return 0
