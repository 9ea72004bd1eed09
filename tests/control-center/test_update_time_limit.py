"""A download past its time limit (short limits of the test program), or
one under way when the program ends, is cancelled, not only forgotten: the
connection closes and no file is left."""
from support.update_server import Behaviour
from update_center import PACKAGE, InstalledCenter, package, publish_release, server  # noqa: F401


def trickle(server):
    # About 20 s for the package.
    publish_release(server, package(), Behaviour(trickle=(1000, 0.1)))


def test_a_download_past_its_limit_is_cancelled(tmp_path, centers, server):  # noqa: F811
    trickle(server)
    copy = InstalledCenter(tmp_path, centers, server, limits="45000,3000,900000")  # the download may take 3 s
    process = copy.start()
    [receiver] = copy.cc.starts()
    copy.click_install(process)
    copy.cc.wait_for_log("WARN [Vantorel::updater] Update-Vorgang hat das Zeitlimit erreicht; App läuft weiter.")
    assert server.wait_closed_early(PACKAGE, timeout=15)
    copy.cc.wait_for(lambda: copy.package_files() == [], "the attempt's file removed")
    assert copy.stops(receiver["pid"]) == []
    assert copy.cc.close(process) == 0


def test_closing_the_program_cancels_its_download(tmp_path, centers, server):  # noqa: F811
    trickle(server)
    copy = InstalledCenter(tmp_path, centers, server)
    process = copy.start()
    copy.click_install(process)
    copy.cc.wait_for(lambda: copy.partial_bytes() > 5000, "the download under way")
    assert copy.cc.close(process) == 0
    assert server.wait_closed_early(PACKAGE, timeout=15)
    copy.cc.wait_for(lambda: copy.package_files() == [], "the attempt's file removed")
