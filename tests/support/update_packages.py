"""Update packages for the update tests and the program they install.

The program is a shell script that records its start in the file an
environment variable names, then runs until the test ends it. The updater
starts it, so it is not the test's child: nobody reaps it, and it counts as
ended once it is a zombie.

    data = package([member("install.json", manifest), member("vantorel", start_script("STARTED"), 0o755)])
    pid, *streams = recorded_start(started_file)   # once the updater started it
    end_program(int(pid))
"""
import io
import os
import signal
import tarfile
import time


def start_script(variable, prefix=""):
    """A program that appends one line to the file named by $variable: the
    prefix, its pid and where its three streams lead."""
    return (f'#!/bin/sh\necho "{prefix}$$ $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) '
            f'$(readlink /proc/$$/fd/2)" >> "${variable}"\nexec sleep 300\n').encode()


def member(name, data=b"", mode=0o644, **fields):
    """A package member: its header (further TarInfo fields such as type or
    linkname given by name) and its content."""
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    for key, value in fields.items():
        setattr(info, key, value)
    return info, data


def package(members):
    """A tar.gz package of the members, in their order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data else None)
    return buffer.getvalue()


def recorded_start(path):
    """The words of the line the start script wrote to the file, or None
    while the file holds no whole line."""
    text = path.read_text() if path.exists() else ""
    if not text.endswith("\n"):
        return None
    [line] = text.splitlines()
    return line.split(" ")


def gone(pid):
    """True when the process has ended (a zombie that nobody reaps has ended too)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        # A process reaped between the open and the read answers ESRCH.
        return True


def end_program(pid, timeout=30):
    """Ends a program the updater started and waits until it is gone."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while not gone(pid):
        if time.monotonic() > deadline:
            raise AssertionError(f"program {pid} did not end")
        time.sleep(0.05)
