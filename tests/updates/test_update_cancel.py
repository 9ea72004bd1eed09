"""A download that is cancelled or runs past its request limit while the
server still sends: the connection is closed and no file is left."""
from installed_copy import APP_ID
from support.update_server import Behaviour

NAME = "vantorel-0.5.0.tar.gz"
PACKAGE = b"x" * 200_000


def trickle(server):
    server.publish_feed("stable", [server.entry(APP_ID, "0.5.0", NAME, PACKAGE)])
    # A byte count every 0.1 s: the transfer is never silent, and lasts 20 s.
    server.publish(NAME, PACKAGE, Behaviour(trickle=(1000, 0.1)))


def test_cancel_closes_the_connection_and_removes_the_file(server, installation):
    trickle(server)
    lines = installation.run("download", str(installation.program_dir), "2000")
    assert lines[-1] == {"error": "Abgebrochen"}
    assert any(line.get("progress", 0) > 0 for line in lines)
    assert server.wait_closed_early(NAME)
    assert installation.package_files() == []


def test_request_limit_covers_the_whole_transfer(server, installation):
    trickle(server)
    lines = installation.run("download", str(installation.program_dir), UPDATE_DRIVER_LIMITS="30000,2000")
    assert lines[-1] == {"error": "Zeitlimit der Anfrage überschritten (2000 ms)"}
    assert server.wait_closed_early(NAME)
    assert installation.package_files() == []


def stalled_feed(server, stalled):
    server.publish_feed("stable", [server.entry(APP_ID, "0.5.0", NAME, PACKAGE)])
    server.behave(stalled, Behaviour(stall=True))


def test_cancelled_check_closes_the_connection(server, installation):
    stalled_feed(server, "releases.stable.json")
    assert installation.run("check", str(installation.program_dir), "1500") == [{"error": "Abgebrochen"}]
    assert server.wait_closed_early("releases.stable.json")


def test_request_limit_of_the_signature(server, installation):
    stalled_feed(server, "releases.stable.json.sig")
    assert installation.run("check", str(installation.program_dir), UPDATE_DRIVER_LIMITS="1500,30000") == [
        {"error": "Signatur des Update-Feeds fehlt: Zeitlimit der Anfrage überschritten (1500 ms)"}]
    assert server.wait_closed_early("releases.stable.json.sig")
