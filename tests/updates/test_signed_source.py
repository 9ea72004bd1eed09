"""The signed feed and the update check over HTTPS against the loopback
server: the requests sent, the signature and channel checks, the choice of
the release."""
import os

from support.update_server import Behaviour
from installed_copy import APP_ID

PACKAGE = b"package bytes"


def test_feed_and_signature_requests(server, installation):
    server.publish_feed("stable", [server.entry(APP_ID, "0.5.0", "vantorel-0.5.0.tar.gz", PACKAGE)])
    lines = installation.run("fetch", "stable", "Vantorel App&Co ~x", "0.4.2", "s t")
    assert lines == [{"entries": 1}]
    assert server.requests == [
        "/releases.stable.json?localVersion=0.4.2&id=Vantorel%20App%26Co%20~x&stagingId=s%20t",
        "/releases.stable.json.sig",
    ]
    assert "INFO [Vantorel::signed_source] Update-Feed signiert und geprüft (1 Einträge)" in installation.log()


def test_changed_feed_missing_signature_and_untrusted_server(server, installation):
    feed = server.publish_feed("stable", [server.entry(APP_ID, "0.5.0", "p.tar.gz", PACKAGE)])
    server.behave("releases.stable.json", Behaviour(alter_at=feed.index(b"0.5.0")))
    assert installation.run("fetch", "stable", APP_ID, "0.4.2", "s") == [
        {"error": "Signatur des Update-Feeds ist ungültig"}]

    server.publish_feed("beta", [], signature=False)
    [line] = installation.run("fetch", "beta", APP_ID, "0.4.2", "s")
    assert line["error"].startswith("Signatur des Update-Feeds fehlt: ")
    assert "Not Found" in line["error"]

    # Certificates are checked: without the test CA the server is unknown.
    requests = len(server.requests)
    [line] = installation.run("fetch", "stable", APP_ID, "0.4.2", "s", VANTOREL_TEST_UPDATE_CA="")
    assert "error" in line
    assert len(server.requests) == requests
    assert "Update-Feed signiert" not in installation.log()


def test_bad_channel_sends_nothing(server, installation):
    for channel in ("a/b", "a.b", "../x"):
        assert installation.run("fetch", channel, APP_ID, "0.4.2", "s") == [{"error": "Ungültiger Update-Kanal"}]
    installation.write_manifest({"id": APP_ID, "version": "0.4.2", "channel": "x/y"})
    assert installation.run("check", str(installation.program_dir)) == [{"error": "Ungültiger Update-Kanal"}]
    assert server.requests == []


def test_no_manifest_no_manager(server, installation):
    os.remove(installation.program_dir / "install.json")
    [line] = installation.run("check", str(installation.program_dir))
    assert "install.json" in line["disabled"]
    assert "INFO [Vantorel::updater] Updates deaktiviert (nicht installiert): " in installation.log()
    assert server.requests == []


def test_check_offers_the_newest_greater_version_of_this_id(server, installation):
    def entry(package_id, version):
        return server.entry(package_id, version, f"{package_id}-{version}.tar.gz", PACKAGE)

    server.publish_feed("stable", [entry(APP_ID, "0.4.1"), entry("other-app", "9.0"), entry(APP_ID, "0.4.10"),
                                   entry(APP_ID, "0.5"), entry(APP_ID, "0.x"), entry(APP_ID, "0.4.2")])
    [line] = installation.run("check", str(installation.program_dir))
    assert line["release"] == {"version": "0.5", "file_name": f"{APP_ID}-0.5.tar.gz", "size": len(PACKAGE),
                               "sha256": server.entry(APP_ID, "", "", PACKAGE)["SHA256"]}
    assert server.requests[0].endswith(f"&id={APP_ID}&stagingId=" + (installation.data_dir / "update-staging-id")
                                       .read_text())

    # Nothing newer, or only another id's: no update, no downgrade.
    server.publish_feed("stable", [entry(APP_ID, "0.4.2"), entry(APP_ID, "0.3.9"), entry("other-app", "1.0")])
    assert installation.run("check", str(installation.program_dir)) == [{"release": None}]
