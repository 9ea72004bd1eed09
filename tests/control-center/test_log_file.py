"""The control center's log file as real processes that link the program's
log module (support/log_writer) meet it: several instances sharing it, each
writing numbered entries at the same moment around the 5 MiB move, one
holding it while another logs, a log folder on a full file system or
removed, and a FIFO in place of the file."""
import os
import shutil
from pathlib import Path

import pytest

from log_driver import STAMP, Writer, held, in_file, padded, running

LIMIT = 5 * 1024 * 1024


@pytest.fixture
def shared_log(tmp_path):
    writers = []
    logs = tmp_path / "Vantorel" / "logs"

    def start(count):
        writers.extend(Writer(tmp_path) for _ in range(count))
        return writers, logs
    yield start
    for writer in writers:
        writer.close()


def prefill(logs, size):
    """A log of old entries, `size` bytes, and an older generation beside it."""
    logs.mkdir(parents=True, exist_ok=True)
    for name in os.listdir(logs):
        os.remove(logs / name)
    line = "2026-01-01T00:00:00.000  old " + "o" * 70 + "\n"
    (logs / "vantorel.log").write_text((line * (size // len(line) + 1))[:size - 1] + "\n")
    (logs / "vantorel.log.previous").write_text("older generation\n")


def generations(logs):
    return [(logs / name).read_text() for name in ("vantorel.log.previous", "vantorel.log")]


def messages(text):
    return [line[STAMP:].split(" ")[:2] for line in text.splitlines() if not line.startswith("2026-01-01T")]


@pytest.mark.parametrize("instances", [2, 3])
def test_instances_passing_the_limit_at_once_lose_nothing(shared_log, instances):
    writers, logs = shared_log(instances)
    entries = 300
    for round in range(12):
        prefill(logs, LIMIT - 2000)
        for writer in writers:
            writer.run("open")
        for number, writer in enumerate(writers):
            writer.send(f"write w{number}r{round} {entries}")
        for writer in writers:
            writer.done()
        previous, current = generations(logs)
        # The log as it was, then the entries up to the one that passed the
        # limit: none into the file once it was moved, none of the older
        # generation left.
        assert previous.startswith("2026-01-01T"), f"round {round}: the moved generation was lost"
        last = previous.splitlines(keepends=True)[-1]
        assert len(previous.encode()) - len(last.encode()) <= LIMIT < len(previous.encode()), f"round {round}"
        # Every entry exactly once, each writer's in its order.
        written = messages(previous + current)
        for number in range(instances):
            tag = f"w{number}r{round}"
            assert [int(i) for t, i in written if t == tag] == list(range(entries)), f"round {round}, {tag}"
        assert len(written) == instances * entries


def test_an_idle_instance_writes_into_the_current_file(shared_log):
    (idle, busy), logs = shared_log(2)
    prefill(logs, LIMIT - 2000)
    for writer in (idle, busy):
        writer.run("open")
    idle.run("write idle 1")
    # Two moves: the file the idle instance opened is gone.
    busy.run(f"write busy {LIMIT // 90}")
    previous = generations(logs)[0]
    assert "  old " not in previous and "  busy 0 " not in previous
    idle.run("write later 1")
    assert messages(generations(logs)[1])[-1] == ["later", "0"]


def test_a_full_log_folder_is_said_once_and_written_again_when_freed(tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a small file system of its own needs root and unshare (util-linux)")
    logs = tmp_path / "Vantorel" / "logs"
    logs.mkdir(parents=True)
    # The driver sees the log folder on a 1 MiB tmpfs in a mount namespace of
    # its own; the test reaches that folder through the driver's root.
    mount = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
             f'mount -t tmpfs -o size=1m tmpfs "{logs}" && exec "$0"']
    writer = Writer(tmp_path, prefix=mount)
    writer.run("open")
    writer.run("write before 30")
    seen = Path(f"/proc/{writer.process.pid}/root") / logs.relative_to("/")
    with open(seen / "filler", "wb", buffering=0) as filler:
        with pytest.raises(OSError, match="No space left"):
            while True:
                filler.write(b"f" * 4096)
    # The log's last page still takes a few entries, then part of one.
    writer.run("write full 200")
    failure = ("FEHLER: Die Logdatei kann nicht geschrieben werden: "
               f"{logs}/vantorel.log (No space left on device)")
    ring = writer.ring()
    assert ring[0].endswith("  full 199 " + "." * 63)
    assert [line for line in ring if line.endswith("  " + failure)] != []
    (seen / "filler").unlink()
    writer.run("write again 3")
    resumed = f"Die Logdatei wird wieder geschrieben: {logs}/vantorel.log"
    assert writer.ring()[3].endswith("  " + resumed)
    # Only whole entries in the file: those before the folder was full, then
    # the note and what came after.
    lines = (seen / "vantorel.log").read_text().splitlines()
    assert [line[STAMP:] for line in lines[-4:]] == [resumed] + [f"again {i} " + "." * 64 for i in range(3)]
    written = [line[STAMP:] for line in lines[:-4]]
    assert written[:30] == [f"before {i} " + "." * (64 - len(str(i))) for i in range(30)]
    assert written[30:] == [f"full {i} " + "." * (66 - len(str(i))) for i in range(len(written) - 30)]
    assert writer.close().splitlines() == [failure, resumed]


def test_an_instance_holding_the_log_holds_up_no_other(tmp_path):
    writer, logs = running(tmp_path)
    with held(logs / "vantorel.log"):
        writer.run("log held 300", timeout=20)
        assert writer.ring()[0].endswith("  " + padded("held", 299))
        assert in_file(logs / "vantorel.log") == [padded("before", 0)]
    writer.run("write after 1")
    # Whole, each once and in order.
    assert in_file(logs / "vantorel.log") == (
        [padded("before", 0)] + [padded("held", i) for i in range(300)] + [padded("after", 0)])
    assert writer.close() == ""


def test_entries_past_a_files_worth_waiting_are_said_lost(tmp_path):
    writer, logs = running(tmp_path)
    count = LIMIT // 98 + 2000
    with held(logs / "vantorel.log"):
        writer.run(f"log spill {count}", timeout=60)
    writer.run("flush")
    writer.run("write after 1")
    failure = ("FEHLER: Die Logdatei kann nicht geschrieben werden: "
               f"{logs}/vantorel.log (Resource temporarily unavailable)")
    resumed = f"Die Logdatei wird wieder geschrieben: {logs}/vantorel.log"
    # A file's worth waited and was written, the rest is said lost, the
    # file says where the loss was.
    lines = [line[STAMP:] for line in "".join(generations(logs)).splitlines()]
    kept = len(lines) - 3
    assert LIMIT // 98 - 10 < kept < LIMIT // 98 + 10
    assert lines == [padded("before", 0)] + [padded("spill", i) for i in range(kept)] + [resumed, padded("after", 0)]
    assert writer.close().splitlines() == [failure, resumed]


def test_a_fifo_in_place_of_the_log_is_said_once_and_never_waited_for(tmp_path):
    writer, logs = running(tmp_path)
    os.mkfifo(logs / "fifo")
    os.replace(logs / "fifo", logs / "vantorel.log")
    writer.run("write blocked 3", timeout=20)
    failure = f"FEHLER: Die Logdatei kann nicht geschrieben werden: {logs}/vantorel.log (Not a regular file)"
    assert [line for line in writer.ring() if line.endswith(failure)] != []
    os.remove(logs / "vantorel.log")
    writer.run("write again 1")
    resumed = f"Die Logdatei wird wieder geschrieben: {logs}/vantorel.log"
    assert in_file(logs / "vantorel.log") == [resumed, padded("again", 0)]
    assert writer.close().splitlines() == [failure, resumed]


def test_a_log_folder_removed_while_running_is_made_again(tmp_path):
    writer, logs = running(tmp_path)
    shutil.rmtree(logs)
    writer.run("write after 2")
    assert in_file(logs / "vantorel.log") == [padded("after", 0), padded("after", 1)]
    assert writer.close() == ""
