"""The beacon file of "-ble": the port, the process id and the program path
for a Bluetooth LE beacon service, removed at exit; and with a beacon file a
receiver goes on where mDNS cannot start."""

import signal
import struct

from sender.client import RtspConnection
from support.receiver_process import RTSP_PORT, Receiver, taviro_path, wait_port


def test_beacon_file_holds_port_pid_and_program(netns_pair, tmp_path):
    beacon = tmp_path / "beacon"
    receiver = Receiver(netns_pair, "-ble", str(beacon))
    try:
        wait_port(netns_pair).close()
        assert receiver.wait_for(f"port {RTSP_PORT}")
        data = beacon.read_bytes()
        # "ip netns exec" runs the program in its own process.
        assert struct.unpack("<HI", data[:6]) == (RTSP_PORT, receiver.proc.pid)
        assert data[6:] == taviro_path().encode()
        assert receiver.wait_for("Bluetooth LE beacon-based service discovery is possible: PID data written to "
                                 f"{beacon}")
    finally:
        code = receiver.stop(signal.SIGTERM)
    assert code == 0
    assert not beacon.exists()


def test_failed_mdns_start_is_ignored_only_with_a_beacon_file(loopback_netns, tmp_path):
    beacon = tmp_path / "beacon"
    receiver = Receiver(loopback_netns, "-ble", str(beacon))
    try:
        assert receiver.wait_for("dnssd_register_raop failed: ignoring because Bluetooth LE service discovery may be "
                                 "available")
        assert receiver.wait_for("dnssd_register_airplay failed: ignoring because Bluetooth LE service discovery may "
                                 "be available")
        with loopback_netns.entered("a"):
            conn = RtspConnection("127.0.0.1", RTSP_PORT)
        with conn:
            assert conn.request("GET", "/info").plist()["name"] == "Testbox"
    finally:
        code = receiver.stop(signal.SIGTERM)
    assert code == 0
    assert not beacon.exists()

    without = Receiver(loopback_netns)
    assert without.wait(30) == 1
    assert any(line.startswith("*** ERROR: dnssd_register_raop failed with error code") for line in without.lines), \
        without.lines
    assert "Stopping RAOP Server..." not in without.lines
