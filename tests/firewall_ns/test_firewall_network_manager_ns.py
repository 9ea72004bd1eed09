"""The elevated firewall helper's "--make-private" with the real
NetworkManager beside firewalld, in namespaces of their own: the connection,
not the interface, moves to the home zone, and only one that NetworkManager
manages itself."""
import os

import pytest

from firewall_ns.firewall_namespace import (SECOND_INTERFACE, FIREWALL_OFF_ZONE, INTERFACE, RECEIVER_PORTS, FirewallNamespace,
                                           bin_path, bind, helper, ports, program_folder, require, set_up, zones_of)

NETWORK_MANAGER = (("NetworkManager", "/usr/sbin/NetworkManager"), ("nmcli", "/usr/bin/nmcli"))


@pytest.fixture
def nm_namespace():
    require(*NETWORK_MANAGER)
    ns = FirewallNamespace(network_manager=True)
    yield ns
    ns.close()


def test_make_private_with_network_manager_moves_the_connection_to_home(nm_namespace):
    ns = nm_namespace
    assert ns.firewall_cmd(f"--get-zone-of-interface={INTERFACE}") == ["public"]
    with program_folder(bin_path("firewall_probe")) as folder:
        result = helper(ns, folder, "--make-private")
    assert result.returncode == 0, result.stderr + ns.log("nm.log")[-3000:]
    assert ns.run(["nmcli", "-g", "connection.zone", "connection", "show", "fwtest"], check=True).stdout.strip() == "home"
    assert ns.firewall_cmd(f"--get-zone-of-interface={INTERFACE}") == ["home"]
    assert ports(ns, "home") == sorted(RECEIVER_PORTS) and ports(ns, "home", permanent=True) == sorted(RECEIVER_PORTS)
    assert ports(ns, "public") == []
    # The keyfile on disk holds the zone too.
    with open(os.path.join(ns.folder, "nm/system-connections/fwtest.nmconnection")) as stored:
        assert "zone=home" in stored.read()


def test_a_refused_connection_update_leaves_the_network_public():
    require(*NETWORK_MANAGER)
    ns = FirewallNamespace(network_manager=True,
                           deny=[("org.freedesktop.NetworkManager.Settings.Connection", "Update2")])
    try:
        with program_folder(bin_path("firewall_probe")) as folder:
            assert helper(ns, folder, "--make-private").returncode == 4
        assert ns.firewall_cmd(f"--get-zone-of-interface={INTERFACE}") == ["public"]
    finally:
        ns.close()


def connection_zone(ns):
    return ns.run(["nmcli", "-g", "connection.zone", "connection", "show", "fwtest"], check=True).stdout.strip()


def test_a_public_interface_that_network_manager_does_not_manage_ends_the_set_up_with_the_network_public():
    """The managed connection moves, the other interface stays public: code
    4, which the pump logs as a network left public, never as success, and
    answers with the network settings."""
    require(*NETWORK_MANAGER)
    ns = FirewallNamespace(network_manager=True, extra_interfaces=[SECOND_INTERFACE])
    try:
        bind(ns, "public", SECOND_INTERFACE[0])
        outcome, log, settings_opened = set_up(ns, "--make-private")
        assert (outcome, log, settings_opened) == (
            "code 4", ["Firewall-Einrichtung gestartet (mit Netzwerk als privat)",
                       "Firewall eingerichtet, Netzwerk konnte nicht als privat eingestuft werden"], True)
        assert connection_zone(ns) == "home"
        assert zones_of(ns, SECOND_INTERFACE[0]) == [["public"], ["public"]]
    finally:
        ns.close()


def test_make_private_with_network_manager_leaves_interfaces_of_a_firewall_off_zone_alone():
    """Neither a managed connection nor an unmanaged bridge in a zone that
    accepts everything is moved; no network is left public."""
    require(*NETWORK_MANAGER)
    ns = FirewallNamespace(network_manager=True, connection_zone=FIREWALL_OFF_ZONE, extra_interfaces=[SECOND_INTERFACE])
    try:
        bind(ns, FIREWALL_OFF_ZONE, SECOND_INTERFACE[0])
        with program_folder(bin_path("firewall_probe")) as folder:
            result = helper(ns, folder, "--make-private")
        assert result.returncode == 0, result.stderr + ns.log("nm.log")[-3000:]
        assert connection_zone(ns) == FIREWALL_OFF_ZONE
        assert ns.firewall_cmd(f"--get-zone-of-interface={INTERFACE}") == [FIREWALL_OFF_ZONE]
        assert zones_of(ns, SECOND_INTERFACE[0]) == [[FIREWALL_OFF_ZONE], [FIREWALL_OFF_ZONE]]
    finally:
        ns.close()
