"""The control center as an installed copy that updates itself from the
loopback HTTPS server: the test program (the control center with its feed
taken from the environment) as "vantorel" beside "install.json" and the fake
receiver, packages of a newer release, and the banner's install button."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BIN_DIR
from support import update_packages
from support.update_packages import member, recorded_start, start_script
from support.update_server import UpdateServer

UPDATE_PROGRAM = Path(BIN_DIR).parent / "tests" / "update-program" / "vantorel-update-test"
SCREENSHOTS = UPDATE_PROGRAM.parent / "screenshots"
# A space and an ampersand, which the feed request must percent-encode.
APP_ID = "Vantorel Test&Co"
INSTALLED = "0.4.2"
NEW = "0.5.0"
PACKAGE = f"vantorel-{NEW}.tar.gz"
FEED_CHECKED = "INFO [Vantorel::signed_source] Update-Feed signiert und geprüft (1 Einträge)"
APPLYING = "Update wird angewendet; App beendet sich."
ACCENT = (0x2F, 0x7B, 0xFF)  # the primary button's colour

# The new release's program records its start and where its streams lead,
# then runs until the test ends it.
SCRIPT = start_script("UPDATE_STARTED")


def package(filler=200_000):
    """A release: its manifest, the program script and incompressible filler,
    so that a trickled download takes its time."""
    return update_packages.package([member("install.json", json.dumps({"id": APP_ID, "version": NEW}).encode()),
                                    member("vantorel", SCRIPT, 0o755), member("filler", os.urandom(filler))])


def publish_release(server, data, behaviour=None, **entry_changes):
    server.publish_feed("stable", [server.entry(APP_ID, NEW, PACKAGE, data, **entry_changes)])
    server.publish(PACKAGE, data, behaviour)


class InstalledCenter:
    """Drives the copy through a ControlCenter whose program folder is the copy."""

    def __init__(self, tmp_path, centers, server, limits=None):
        self.folder = tmp_path / "opt" / "vantorel"
        self.folder.mkdir(parents=True)
        shutil.copy2(UPDATE_PROGRAM, self.folder / "vantorel")
        (self.folder / "install.json").write_text(json.dumps({"id": APP_ID, "version": INSTALLED,
                                                              "channel": "stable"}))
        self.cc = centers("center", program_folder=str(self.folder))
        self.cc.install_receiver("taviro")
        self.started = tmp_path / "started"
        self.cc.env.update(server.environment(), UPDATE_STARTED=str(self.started))
        if limits:
            self.cc.env["VANTOREL_TEST_UPDATE_LIMITS"] = limits
        self.packages = Path(self.cc.data) / "packages"

    def start(self):
        """Starts the copy and waits for its first feed check and its receiver."""
        process = self.cc.start()
        self.cc.wait_for_log(FEED_CHECKED, timeout=60)
        self.cc.wait_for_log("Ton an", timeout=60)
        return process

    def package_files(self):
        return sorted(os.listdir(self.packages)) if self.packages.exists() else []

    def partial_bytes(self):
        """The size of the download under way (attempts are hidden files)."""
        return sum((self.packages / n).stat().st_size for n in self.package_files() if n.startswith("."))

    def stops(self, pid):
        """The times at which the receiver with this pid got "STOP"."""
        return [e["time"] for e in self.cc.records("stdin") if e["pid"] == pid and e["line"] == "STOP"]

    def save_banner(self, process, name):
        """A picture of the top of the main window, where the banner is."""
        SCREENSHOTS.mkdir(exist_ok=True)
        g = self.cc.geometry(self.cc.main_window(process))
        self.cc.grab(g["x"], g["y"], g["width"], 80, output=("-frames:v", "1", str(SCREENSHOTS / f"{name}.png")))

    def click_install(self, process):
        """Clicks "Jetzt installieren": the primary button in the banner at the
        top of the main window."""
        cc = self.cc
        g = cc.geometry(cc.main_window(process))

        def button():
            strip = cc.grab(g["x"], g["y"], g["width"], 80)
            found = [i // 3 for i in range(0, len(strip), 3)
                     if all(abs(strip[i + k] - ACCENT[k]) < 8 for k in range(3))]
            if len(found) < 200:
                return None
            return (g["x"] + sum(p % g["width"] for p in found) // len(found),
                    g["y"] + sum(p // g["width"] for p in found) // len(found))
        x, y = cc.wait_for(button, "the install button", timeout=30)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=cc.env, check=True)

    def wait_started(self, timeout=60):
        """The program the updater started: its pid and its three streams."""
        pid, *streams = self.cc.wait_for(lambda: recorded_start(self.started), "the restarted program", timeout)
        return int(pid), streams


@pytest.fixture
def server(tmp_path):
    with UpdateServer(tmp_path / "server") as running:
        yield running
