"""An update installed end to end: "Jetzt installieren" in the banner, the
package trickled with its progress in the banner, the receiver stopped 2 s
after the download, the program ended, and the updater's swap and restart."""
import json

from support.update_packages import end_program
from support.update_server import Behaviour
from update_center import (APPLYING, INSTALLED, NEW, PACKAGE, SCRIPT, InstalledCenter, package, publish_release,
                           server)  # noqa: F401


def test_install_from_the_banner(tmp_path, centers, server):  # noqa: F811
    # About 200 KB at 8 KB per 0.1 s: a download of some seconds.
    publish_release(server, package(), Behaviour(trickle=(8000, 0.1)))
    copy = InstalledCenter(tmp_path, centers, server)
    process = copy.start()
    [receiver] = copy.cc.starts()
    copy.click_install(process)

    size = len(server.files["/" + PACKAGE])
    copy.cc.wait_for(lambda: copy.partial_bytes() > size // 4, "a quarter of the package")
    copy.save_banner(process, "update_banner_progress")
    assert copy.stops(receiver["pid"]) == [], "nothing stops the receiver during the download"

    downloaded = copy.cc.wait_for(lambda: (copy.packages / PACKAGE).exists() and (copy.packages / PACKAGE).stat(),
                                  "the package", timeout=60).st_mtime
    stop = copy.cc.wait_for(lambda: copy.stops(receiver["pid"]), "STOP for the installation")[0]
    assert stop - downloaded >= 1.9, "the installation begins 2 s after the download"
    copy.cc.wait_for_log(APPLYING)
    # Ends, and nothing it started holds its output.
    process.communicate(timeout=60)
    assert process.returncode == 0

    pid, streams = copy.wait_started()
    try:
        assert streams == ["/dev/null"] * 3
        assert (copy.folder / "vantorel").read_bytes() == SCRIPT
        assert json.loads((copy.folder / "install.json").read_text())["version"] == NEW
        copy.cc.wait_for_log(f"INFO [Vantorel::updater] Update auf Version {NEW} installiert")
        assert copy.package_files() == [], "neither the package nor a partial file is left"
        assert len(copy.cc.starts()) == 1, "the receiver stopped for the update stays stopped"
    finally:
        end_program(pid)
    assert INSTALLED not in (copy.folder / "install.json").read_text()
