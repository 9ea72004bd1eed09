"""The control center's update check: only the test program takes its feed
from the environment, a copy without "install.json" runs without updates,
and an installed copy asks the loopback server for the signed feed."""
import re
from pathlib import Path

from conftest import PROGRAM
from update_center import FEED_CHECKED, UPDATE_PROGRAM, InstalledCenter, package, publish_release, server  # noqa: F401

VARIABLES = [b"VANTOREL_TEST_UPDATE_URL", b"VANTOREL_TEST_UPDATE_KEY", b"VANTOREL_TEST_UPDATE_CA"]


def test_only_the_test_program_reads_its_feed_from_the_environment():
    shipped = Path(PROGRAM).read_bytes()
    test_program = UPDATE_PROGRAM.read_bytes()
    for name in VARIABLES:
        assert name not in shipped
        assert name in test_program


def test_a_copy_without_install_manifest_runs_without_updates(center):
    process = center.start()
    center.main_window(process)
    [entry] = center.wait_for_log("INFO [Vantorel::updater] Updates deaktiviert (nicht installiert): ")
    assert "install.json" in entry
    assert center.close(process) == 0


def test_the_automatic_check_fetches_the_feed_and_its_signature(tmp_path, centers, server):  # noqa: F811
    publish_release(server, package(1000))
    copy = InstalledCenter(tmp_path, centers, server)
    process = copy.start()
    feed, signature = server.requests[:2]
    assert re.fullmatch(r"/releases\.stable\.json\?localVersion=0\.4\.2&id=Vantorel%20Test%26Co&stagingId=\w+", feed)
    assert signature == "/releases.stable.json.sig"
    assert len(copy.cc.wait_for_log(FEED_CHECKED)) == 1
    assert copy.cc.close(process) == 0
