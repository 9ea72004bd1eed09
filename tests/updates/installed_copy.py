"""An installed copy of the update driver and runs of the driver."""
import json
import os
import shutil
import subprocess
from pathlib import Path

DRIVER = Path(os.environ.get("VANTOREL_BIN_DIR", "")).parent / "tests" / "support" / "update_driver"
APP_ID = "vantorel-test"
INSTALLED_VERSION = "0.4.2"


class Installation:
    """An installed copy: opt/vantorel/ holds the driver as "vantorel" and
    "install.json"; the data folder lies under local/."""

    def __init__(self, root, server):
        self.root = root
        self.program_dir = root / "opt" / "vantorel"
        self.program_dir.mkdir(parents=True)
        self.program = self.program_dir / "vantorel"
        shutil.copy2(DRIVER, self.program)
        self.write_manifest({"id": APP_ID, "version": INSTALLED_VERSION, "channel": "stable"})
        self.data_dir = root / "local" / "Vantorel"
        self.packages = self.data_dir / "packages"
        self.started = root / "started"
        self.env = dict(os.environ, LOCALAPPDATA=str(root / "local"), HOME=str(root / "home"),
                        UPDATE_DRIVER_STARTED=str(self.started),
                        **server.environment())

    def write_manifest(self, manifest):
        (self.program_dir / "install.json").write_text(json.dumps(manifest))

    def run(self, *args, program=None, timeout=120, **env):
        """The driver's JSON lines. The run returns once the driver ended:
        nothing it started may hold its pipes."""
        done = subprocess.run([str(program or DRIVER), *args], env=dict(self.env, **env), capture_output=True,
                              text=True, timeout=timeout)
        assert done.returncode == 0, done.stderr
        return [json.loads(line) for line in done.stdout.splitlines()]

    def log(self):
        path = self.data_dir / "logs" / "vantorel.log"
        return path.read_text() if path.exists() else ""

    def package_files(self):
        return sorted(p.name for p in self.packages.iterdir()) if self.packages.exists() else []
