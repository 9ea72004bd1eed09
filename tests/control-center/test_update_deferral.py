"""An update downloaded while a mirroring session shows a picture: the
receiver is not stopped until the session ended, and then 2 s later."""
import time
from pathlib import Path

from support.update_packages import end_program
from update_center import APPLYING, PACKAGE, InstalledCenter, package, publish_release, server  # noqa: F401


def test_installation_waits_for_the_end_of_mirroring(tmp_path, centers, server):  # noqa: F811
    publish_release(server, package(1000))
    copy = InstalledCenter(tmp_path, centers, server)
    copy.cc.scenario("picture")
    process = copy.start()
    [receiver] = copy.cc.starts()
    copy.cc.wait_for_log("Verbindung hergestellt")
    copy.click_install(process)
    copy.cc.wait_for(lambda: (copy.packages / PACKAGE).exists(), "the package")
    # Beyond the 2 s after the download, the picture holds the installation.
    time.sleep(4)
    assert copy.stops(receiver["pid"]) == []

    idle = time.time()
    Path(copy.cc.record_path + ".idle").touch()
    stop = copy.cc.wait_for(lambda: copy.stops(receiver["pid"]), "STOP after the session")[0]
    assert stop - idle >= 2.0
    copy.cc.wait_for_log(APPLYING)
    process.communicate(timeout=60)
    assert process.returncode == 0
    pid, _ = copy.wait_started()
    end_program(pid)
