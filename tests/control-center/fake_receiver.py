#!/usr/bin/python3
"""A stand-in receiver for the control center's process tests.

Installed as "taviro" (and "taviro-classic") beside a copy of vantorel, it
appends what it was given to the JSON-lines file named by
FAKE_RECEIVER_RECORD: one "start" entry (name, arguments, environment,
working folder, pid), one "stdin" entry per command line, one "child" entry
per process of its own. It then plays a scenario of the table below.
FAKE_RECEIVER_SCENARIO holds one scenario name per start, separated by
commas, counted over all starts in the record; the last one repeats.

Like the real receiver it answers "MUTE n" with "VANTOREL|MUTED|n" and ends
with code 0 on "STOP" or a closed standard input, unless the scenario
ignores STOP. "SNAPSHOT <path>" is answered as FAKE_RECEIVER_SNAPSHOT says:
"ok" writes the file FAKE_RECEIVER_PPM to the path and answers OK, "late"
does the same 7 s later, "held" makes the path a named pipe, answers OK and
writes the picture into the pipe once the record file with ".release"
appended exists,
"error" writes half of it and answers ERROR, "mute" writes it and never
answers; without it, or with "silent", nothing is written or answered.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

READY = "VANTOREL|READY"
REQUEST = "Bildschirmsynchronisierung angefordert"

# Steps: ("out", line) and ("err", line) print a line; ("sleep", seconds);
# ("wait", prefix) waits for a command line starting with prefix;
# ("exit", code); ("signal", number) ends the fake by that signal;
# ("child",) starts a process of its own; ("until", suffix) waits until the
# file named by FAKE_RECEIVER_RECORD followed by suffix exists.
SCENARIOS = {
    "ready": [("out", READY)],
    "late": [("sleep", 1.5), ("out", READY)],
    "silent": [],
    "stubborn": [("child",)],
    "deaf": [("out", READY)],
    "family": [("child",), ("out", READY)],
    "session": [("out", READY), ("wait", "MUTE"), ("out", "VANTOREL|FRAME|1280|720"),
                ("out", "  VANTOREL|FRAME|1920|1080  "), ("out", "VANTOREL|IDLE"), ("out", "fake: session over")],
    "pin": [("out", READY), ("out", "VANTOREL|PIN|7395"),
            ("out", '*** CLIENT MUST NOW ENTER PIN = "7395" AS AIRPLAY PASSWORD'), ("out", "fake: pin shown")],
    "fatal": [("out", "Error: address already in use"), ("out", "failed to bind port 48000"), ("out", READY),
              ("out", "fake: start-up done")],
    "early-error": [("out", "plugin Error: no decoder for this stream"), ("out", READY), ("out", "fake: start-up done")],
    "fatal-late": [("out", READY), ("wait", "MUTE"), ("out", "raop: Address Already In Use"),
                   ("out", "fake: start-up done")],
    "benign": [("err", "WARN: optional codec lookup failed"), ("out", READY), ("wait", "MUTE"),
               ("out", "decoder error after the start"), ("out", "fake: start-up done")],
    "crash": [("out", READY), ("wait", "MUTE"), ("out", "fake: about to crash"), ("exit", 3)],
    "killed": [("out", READY), ("wait", "MUTE"), ("out", "fake: about to crash"), ("signal", signal.SIGKILL)],
    "request": [("out", READY), ("out", REQUEST)],
    "request-frame": [("out", READY), ("out", REQUEST), ("sleep", 1.0), ("out", "VANTOREL|FRAME|640|480")],
    "picture": [("out", READY), ("wait", "MUTE"), ("out", "VANTOREL|FRAME|1280|720"), ("until", ".idle"),
                ("out", "VANTOREL|IDLE")],
    "mirroring": [("out", READY), ("wait", "MUTE"), ("out", "VANTOREL|FRAME|320|240")],
}
# Scenarios deaf to STOP and to the end of their input.
DEAF = {"stubborn", "deaf"}

record_path = os.environ["FAKE_RECEIVER_RECORD"]
record_lock = threading.Lock()
output_lock = threading.Lock()
commands = []
commands_changed = threading.Condition()
deaf = threading.Event()


def record(entry):
    data = (json.dumps(entry) + "\n").encode()
    with record_lock:
        fd = os.open(record_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)


def say(fd, line):
    with output_lock:
        os.write(fd, (line + "\n").encode())


def previous_starts():
    try:
        with open(record_path, encoding="utf-8") as f:
            return sum(1 for line in f if json.loads(line)["event"] == "start")
    except FileNotFoundError:
        return 0


def picture():
    with open(os.environ["FAKE_RECEIVER_PPM"], "rb") as f:
        return f.read()


def write_picture(path, part=1.0):
    data = picture()
    with open(path, "wb") as f:
        f.write(data[:int(len(data) * part)])


def answer_snapshot(path):
    mode = os.environ.get("FAKE_RECEIVER_SNAPSHOT", "silent")
    if mode == "ok":
        write_picture(path)
        say(1, "VANTOREL|SNAPSHOT|OK")
    elif mode == "late":
        time.sleep(7)
        write_picture(path)
        say(1, "VANTOREL|SNAPSHOT|OK")
    elif mode == "held":
        os.mkfifo(path, 0o600)
        say(1, "VANTOREL|SNAPSHOT|OK")
        wait_for_file(".release")
        write_picture(path)
    elif mode == "error":
        write_picture(path, 0.5)
        say(1, "VANTOREL|SNAPSHOT|ERROR")
    elif mode == "mute":
        write_picture(path)


def stop():
    if not deaf.is_set():
        os._exit(0)


def read_commands():
    for raw in sys.stdin.buffer:
        line = raw.decode(errors="replace").rstrip("\n")
        record({"event": "stdin", "pid": os.getpid(), "line": line, "time": time.time()})
        if line == "STOP":
            stop()
        elif line in ("MUTE 0", "MUTE 1"):
            say(1, "VANTOREL|MUTED|" + line[-1])
        elif line.startswith("SNAPSHOT "):
            threading.Thread(target=answer_snapshot, args=(line[len("SNAPSHOT "):],), daemon=True).start()
        with commands_changed:
            commands.append(line)
            commands_changed.notify_all()
    stop()


def wait_for_command(prefix):
    with commands_changed:
        commands_changed.wait_for(lambda: any(c.startswith(prefix) for c in commands))


def wait_for_file(suffix):
    while not os.path.exists(record_path + suffix):
        time.sleep(0.05)


def start_child():
    child = subprocess.Popen(["/bin/sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    record({"event": "child", "pid": child.pid, "parent": os.getpid()})


def main():
    names = os.environ.get("FAKE_RECEIVER_SCENARIO", "ready").split(",")
    run = previous_starts()
    scenario = names[min(run, len(names) - 1)]
    record({"event": "start", "run": run, "scenario": scenario, "pid": os.getpid(),
            "name": os.path.basename(sys.argv[0]), "argv": sys.argv[1:], "cwd": os.getcwd(),
            "env": dict(os.environ)})
    if scenario in DEAF:
        deaf.set()
    threading.Thread(target=read_commands, daemon=True).start()
    actions = {
        "out": lambda line: say(1, line),
        "err": lambda line: say(2, line),
        "sleep": time.sleep,
        "wait": wait_for_command,
        "exit": os._exit,
        "signal": lambda number: os.kill(os.getpid(), number),
        "child": start_child,
        "until": wait_for_file,
    }
    for kind, *args in SCENARIOS[scenario]:
        actions[kind](*args)
    threading.Event().wait()


if __name__ == "__main__":
    main()
