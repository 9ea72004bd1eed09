"""The control center at the session's end: SIGTERM, SIGINT and SIGHUP end it
as closing its main window does, the real receiver withdrawing its services
from the network on the way; a second signal while it ends ends it at once."""
import signal
import time

import pytest

from receiver.conftest import netns_pair  # noqa: F401 (a fixture)
from receiver.test_mdns_discovery import PTR, all_records, listener, responses
from settings_window import open_settings

STOP_WAIT = 1.2  # how long the control center waits for the receiver's exit after "STOP"
QUIT_LIMIT = STOP_WAIT + 10  # and the rest of its end, on a loaded machine
SHUT_DOWN = "Vantorel 0.4.2 beendet"
SERVICE_TYPES = {"_airplay._tcp.local", "_raop._tcp.local"}


def withdrawn_types(messages):
    """The service types whose instances were announced with TTL 0 (goodbye)."""
    return {r["name"] for r in all_records(messages) if r["type"] == PTR and r["ttl"] == 0} & SERVICE_TYPES


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda n: n.name)
def test_signal_ends_the_program_in_order(netns_pair, real_center, number):
    cc = real_center
    cc.write_settings("[window]\nx=100\ny=80\nwidth=900\nheight=600\nmaximized=false\n", wizard_done=True)
    peer = listener(netns_pair)
    try:
        process = cc.start_with_receiver(netns_pair)
        window = cc.main_window(process)
        receivers = cc.children(process.pid)
        assert receivers
        cc.move(window, 150, 120)
        cc.wait_for(lambda: cc.geometry(window)["x"] == 150, "the move")
        # The signal comes apart from the window system's events: the
        # settings window, opened by a key that reaches the program behind
        # the move's notice, shows that the program has taken the move.
        open_settings(cc, process)

        process.send_signal(number)
        assert process.wait(QUIT_LIMIT) == 0
        # The goodbyes went out before the program ended; the socket kept them.
        assert withdrawn_types(responses(peer, 1.0)) == SERVICE_TYPES
    finally:
        peer.close()
    assert not any(cc.group(pid) for pid in receivers), "a process of the receiver's job is left"
    entries = cc.log_entries()
    assert f"Beenden angefordert ({number.name})" in entries
    assert entries[-1] == SHUT_DOWN, entries[-5:]
    assert not any(e.startswith("FEHLER") for e in entries), cc.log()
    assert cc.settings()["window"]["x"] == "150" and cc.settings()["window"]["y"] == "120"


def test_second_signal_ends_the_program_at_once(center):
    center.scenario("deaf")  # ignores STOP, so that the end waits for it
    process = center.start()
    center.main_window(process)
    receiver = center.wait_for_start()["pid"]
    center.wait_for_log("Ton an")
    process.send_signal(signal.SIGTERM)
    center.wait_for(lambda: "STOP" in center.commands(receiver), "STOP to the receiver")
    stop_seen = time.monotonic()
    process.send_signal(signal.SIGTERM)
    assert process.wait(20) == -signal.SIGTERM
    assert time.monotonic() - stop_seen < STOP_WAIT, "the end waited for the receiver"
    entries = center.log_entries()
    assert entries[-1] == "Beenden angefordert (SIGTERM)"
    assert SHUT_DOWN not in entries
