"""The updater end to end: the installed copy applies a downloaded package,
ends, and the updater swaps the program folder and starts the program again,
its entries in the log even where another instance held it; refused
packages leave the copy untouched and start the old program."""
import fcntl
import json
import os
import subprocess
import tarfile
import time

import pytest

from installed_copy import APP_ID, INSTALLED_VERSION
from support import update_packages
from support.update_packages import end_program, member, recorded_start, start_script

NAME = "vantorel-0.5.0.tar.gz"
VERSION = "0.5.0"
# The new program records its start and where its streams lead, then runs
# until the test ends it.
SCRIPT = start_script("UPDATE_DRIVER_STARTED", prefix="script ")


def package(version=VERSION, extra=()):
    return update_packages.package([
        member("lib", type=tarfile.DIRTYPE, mode=0o755), member("lib/new-file", b"new"),
        member("install.json", json.dumps({"id": APP_ID, "version": version}).encode()),
        *extra, member("vantorel", SCRIPT, mode=0o755)])


def download(server, installation, data):
    server.publish_feed("stable", [server.entry(APP_ID, VERSION, NAME, data)])
    server.publish(NAME, data)
    assert installation.run("download", str(installation.program_dir))[-1] == {"downloaded": True}


def folder_state(folder):
    return sorted((str(p.relative_to(folder)), p.read_bytes() if p.is_file() else b"") for p in folder.rglob("*"))


def wait_started(installation, timeout=60):
    """The program the updater started: its name, pid and stream targets."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if start := recorded_start(installation.started):
            name, pid, *streams = start
            return name, int(pid), streams
        time.sleep(0.1)
    pytest.fail("the updater started no program; log:\n" + installation.log())


def apply(installation):
    # The installed copy applies and ends; run() returns only when nothing
    # the copy started holds its output pipes.
    assert installation.run("apply", str(installation.program_dir), program=installation.program) == [
        {"applied": True}]


def test_update_is_installed_and_the_new_program_started(server, installation):
    download(server, installation, package())
    apply(installation)
    name, pid, streams = wait_started(installation)
    try:
        assert name == "script"
        assert streams == ["/dev/null"] * 3
        folder = installation.program_dir
        assert (folder / "lib" / "new-file").read_bytes() == b"new"
        assert json.loads((folder / "install.json").read_text()) == {
            "id": APP_ID, "version": VERSION, "channel": "stable"}
        assert os.listdir(folder.parent) == ["vantorel"]
        assert installation.package_files() == []
        log = installation.log()
        assert f") beendet; Update auf Version {VERSION} wird installiert" in log
        assert f"INFO [Vantorel::updater] Update auf Version {VERSION} installiert" in log
    finally:
        end_program(pid)


def test_updater_waits_until_the_program_ended(server, installation):
    download(server, installation, package())
    before = folder_state(installation.program_dir)
    driver = subprocess.Popen([str(installation.program), "apply", str(installation.program_dir), "hold"],
                              env=installation.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert json.loads(driver.stdout.readline()) == {"applied": True}
        # The program still runs: the updater holds back.
        time.sleep(2)
        assert not installation.started.exists()
        assert folder_state(installation.program_dir) == before
    finally:
        driver.stdin.close()
        assert driver.wait(60) == 0
        driver.stdout.close()
    name, pid, streams = wait_started(installation)
    end_program(pid)
    assert name == "script"


def test_updater_keeps_its_entries_until_a_held_log_takes_them(server, installation):
    download(server, installation, package())
    driver = subprocess.Popen([str(installation.program), "apply", str(installation.program_dir), "hold"],
                              env=installation.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert json.loads(driver.stdout.readline()) == {"applied": True}
    manifest = installation.program_dir / "install.json"
    with open(installation.data_dir / "logs" / "vantorel.log", "rb") as log:
        # Another instance's hold on the log.
        fcntl.flock(log, fcntl.LOCK_EX)
        driver.stdin.close()
        assert driver.wait(60) == 0
        driver.stdout.close()
        deadline = time.monotonic() + 60
        while json.loads(manifest.read_text())["version"] != VERSION:
            assert time.monotonic() < deadline, "the updater swapped nothing"
            time.sleep(0.1)
        # Installed, and its entries wait for the file: the new program,
        # whose image would take them along, is not started yet.
        time.sleep(2)
        assert not installation.started.exists(), "the updater replaced itself with its entries waiting"
    name, pid, streams = wait_started(installation)
    end_program(pid)
    assert name == "script"
    assert [line.split("  ", 1)[1] for line in installation.log().splitlines()[-2:]] == [
        f"INFO [Vantorel::updater] Programm (Prozess {driver.pid}) beendet; Update auf Version {VERSION} wird "
        "installiert", f"INFO [Vantorel::updater] Update auf Version {VERSION} installiert"]


@pytest.mark.parametrize("data, reason", [
    # From opt/.vantorel.update-*/ to the test's own outside/ folder.
    (package(extra=[member("escape", type=tarfile.SYMTYPE, linkname="../../outside"), member("escape/pwned", b"out")]),
     "weder Datei noch Ordner ist: escape"),
    (package(extra=[member("../outside", b"out")]), "Pfad außerhalb des Ordners: ../outside"),
    (package(extra=[member("null", type=tarfile.CHRTYPE, devmajor=1, devminor=3)]), "weder Datei noch Ordner ist: null"),
    (package(extra=[member("passwd", type=tarfile.LNKTYPE, linkname="/etc/passwd")]),
     "weder Datei noch Ordner ist: passwd"),
    (package(version="0.6.0"), f"gehört zu {APP_ID} 0.6.0, erwartet {APP_ID} {VERSION}"),
    (package(version=INSTALLED_VERSION), f"gehört zu {APP_ID} {INSTALLED_VERSION}, erwartet {APP_ID} {VERSION}"),
], ids=["symlink", "traversal", "device", "hard link", "other version", "installed version"])
def test_refused_package_leaves_the_copy_and_starts_it_again(server, installation, data, reason):
    download(server, installation, data)
    outside = installation.root / "outside"
    outside.mkdir()
    before = folder_state(installation.program_dir)
    apply(installation)
    name, pid, streams = wait_started(installation)
    end_program(pid)
    assert name == "driver"
    assert streams == ["/dev/null"] * 3
    assert "WARN [Vantorel::updater] Update nicht installiert: Update-Paket " in installation.log()
    assert reason in installation.log()
    assert folder_state(installation.program_dir) == before
    assert os.listdir(installation.program_dir.parent) == ["vantorel"]
    assert not (installation.program_dir.parent / "outside").exists()
    assert list(outside.iterdir()) == []
    assert installation.package_files() == []


def test_package_changed_after_download_is_refused(server, installation):
    download(server, installation, package())
    path = installation.packages / NAME
    changed = bytearray(path.read_bytes())
    changed[100] ^= 1
    path.write_bytes(bytes(changed))
    before = folder_state(installation.program_dir)
    assert installation.run("apply", str(installation.program_dir), program=installation.program) == [
        {"error": "SHA-256 des Update-Pakets stimmt nicht"}]
    assert folder_state(installation.program_dir) == before
    assert not installation.started.exists()
