"""Runs tests/support-mirror/mirror_host (one mirror stream receiver on a
loopback port) as a child process and follows its output, the way
EngineHost follows the engine host."""

import os
from pathlib import Path

from support.engine_host import EngineHost


def mirror_host_path():
    return Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support-mirror" / "mirror_host"


class MirrorHost(EngineHost):
    kind = "mirror host"

    def __init__(self, *args, key, stream_id, level=7):
        command = [str(mirror_host_path()), "--key", key.hex(), "--id", str(stream_id), "--level", str(level), *args]
        self._launch(command)
        self.port = self.wait_port(0)

    def wait_port(self, since):
        line = self.wait_for(r"^(PORT \d+|ERROR .*)$", timeout=20, since=since)
        if not line.startswith("PORT "):
            raise RuntimeError(f"mirror host failed: {line}")
        return int(line.split()[1])

    def frames(self, since=0):
        """What video_process received, one dict per call."""
        return [dict(field.split("=", 1) for field in args.split())
                for args in self.callbacks("video_process", since)]

    def peak_memory_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")
