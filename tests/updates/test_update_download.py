"""Package downloads over HTTPS: progress, the verified package in the
package folder, and every failed end leaving no file behind."""
import hashlib
import os
import stat

import pytest

from installed_copy import APP_ID
from support.update_server import Behaviour

NAME = "vantorel-0.5.0.tar.gz"
PACKAGE = bytes(range(256)) * 400  # 100 KiB


def publish(server, data=PACKAGE, **changes):
    server.publish_feed("stable", [server.entry(APP_ID, "0.5.0", NAME, data, **changes)])


def test_download_reports_progress_and_keeps_the_verified_package(server, installation):
    publish(server)
    server.publish(NAME, PACKAGE, Behaviour(trickle=(16 * 1024, 0.05)))
    lines = installation.run("download", str(installation.program_dir))
    assert lines[-1] == {"downloaded": True}
    percents = [line["progress"] for line in lines if "progress" in line]
    assert percents[0] == 0 and percents[-1] == 100
    assert percents == sorted(set(percents)) and len(percents) > 3
    assert installation.package_files() == [NAME]
    assert (installation.packages / NAME).read_bytes() == PACKAGE
    assert stat.S_IMODE(os.stat(installation.packages).st_mode) == 0o700
    assert server.requests[-1] == "/" + NAME


@pytest.mark.parametrize("feed_changes, behaviour, error", [
    ({}, Behaviour(cut_after=10), "Connection closed"),
    ({"Size": len(PACKAGE) + 5}, Behaviour(), "Update-Paket unvollständig: 102400 von 102405 Bytes"),
    ({"Size": len(PACKAGE) - 5}, Behaviour(), "Update-Paket ist größer als angegeben (102395 Bytes)"),
    ({}, Behaviour(alter_at=5000), "SHA-256 des Update-Pakets stimmt nicht"),
    ({"SHA256": hashlib.sha256(b"other").hexdigest()}, Behaviour(), "SHA-256 des Update-Pakets stimmt nicht"),
    ({}, Behaviour(status=404), "server replied: Not Found"),
], ids=["short body", "feed size larger", "feed size smaller", "byte changed", "other hash", "not found"])
def test_failed_download_is_an_error_and_leaves_no_file(server, installation, feed_changes, behaviour, error):
    publish(server, **feed_changes)
    server.publish(NAME, PACKAGE, behaviour)
    lines = installation.run("download", str(installation.program_dir))
    assert error in lines[-1].get("error", ""), lines
    assert installation.package_files() == []
