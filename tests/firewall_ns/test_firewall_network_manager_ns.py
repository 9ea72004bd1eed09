"""The elevated firewall helper's "--make-private" with the real
NetworkManager beside firewalld, in namespaces of their own: the connection,
not the interface, moves to the home zone."""
import os

import pytest

from firewall_ns.firewall_namespace import (INTERFACE, RECEIVER_PORTS, FirewallNamespace, bin_path, helper, ports,
                                           program_folder, require)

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
