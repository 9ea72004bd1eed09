"""Updates that fail: a package whose hash is not the feed's is refused
after the download without touching the receiver; a package changed after
the download is refused by the apply step and the receiver starts again."""
import hashlib
import json
from pathlib import Path

from update_center import INSTALLED, PACKAGE, InstalledCenter, package, publish_release, server  # noqa: F401

APPLY_FAILED = "WARN [Vantorel::updater] Update konnte nicht angewendet werden: "


def test_a_wrong_hash_fails_the_download(tmp_path, centers, server):  # noqa: F811
    publish_release(server, package(1000), SHA256=hashlib.sha256(b"another package").hexdigest())
    copy = InstalledCenter(tmp_path, centers, server)
    process = copy.start()
    [receiver] = copy.cc.starts()
    copy.click_install(process)
    copy.cc.wait_for_log("WARN [Vantorel::updater] Update fehlgeschlagen: SHA-256 des Update-Pakets stimmt nicht")
    copy.save_banner(process, "update_banner_failed")
    assert copy.package_files() == []
    assert copy.stops(receiver["pid"]) == []
    assert process.poll() is None
    assert copy.cc.close(process) == 0


def test_a_package_changed_after_the_download_is_not_applied(tmp_path, centers, server):  # noqa: F811
    publish_release(server, package(1000))
    copy = InstalledCenter(tmp_path, centers, server)
    # The picture holds the installation while the package is changed.
    copy.cc.scenario("picture", "ready")
    process = copy.start()
    copy.cc.wait_for_log("Verbindung hergestellt")
    copy.click_install(process)
    downloaded = copy.packages / PACKAGE
    copy.cc.wait_for(downloaded.exists, "the package")
    data = bytearray(downloaded.read_bytes())
    data[100] ^= 1
    downloaded.write_bytes(bytes(data))
    Path(copy.cc.record_path + ".idle").touch()

    [entry] = copy.cc.wait_for_log(APPLY_FAILED, timeout=30)
    assert "SHA-256" in entry
    copy.cc.wait_for_start(2)
    copy.cc.wait_for_log("Ton an", count=2)
    assert json.loads((copy.folder / "install.json").read_text())["version"] == INSTALLED
    assert copy.cc.close(process) == 0
