"""The elevated firewall helper as root against the real firewalld, in
namespaces of their own: which zones get the receiver's ports, runtime and
permanent, and how "--make-private" moves the network without
NetworkManager."""
import fcntl
import os
import tempfile

import pytest

from firewall_ns.firewall_namespace import (SECOND_INTERFACE, FIREWALL_OFF_ZONE, INTERFACE, RECEIVER_PORTS, FirewallNamespace,
                                           bin_path, bind, helper, ports, program_folder, require, zone_settings,
                                           zones_of)


@pytest.fixture
def namespace():
    require()
    ns = FirewallNamespace()
    yield ns
    ns.close()


def test_without_a_receiver_nothing_changes(namespace):
    namespace.firewall_cmd("--zone=home", f"--change-interface={INTERFACE}")
    before = zone_settings(namespace, "home") + zone_settings(namespace, "public")
    with program_folder(bin_path("firewall_probe"), receivers=()) as folder:
        assert helper(namespace, folder, "--make-private").returncode == 3
    assert zone_settings(namespace, "home") + zone_settings(namespace, "public") == before


def test_ports_open_in_the_private_zone_runtime_and_permanent_and_a_second_run_changes_nothing(namespace):
    namespace.firewall_cmd("--zone=home", f"--change-interface={INTERFACE}")
    public_before = zone_settings(namespace, "public")
    with program_folder(bin_path("firewall_probe")) as folder:
        first = helper(namespace, folder)
        assert first.returncode == 0, first.stderr
        assert ports(namespace, "home") == sorted(RECEIVER_PORTS)
        assert ports(namespace, "home", permanent=True) == sorted(RECEIVER_PORTS)
        assert zone_settings(namespace, "public") == public_before
        home_after = zone_settings(namespace, "home")
        second = helper(namespace, folder)
        assert second.returncode == 0, second.stderr
        assert zone_settings(namespace, "home") == home_after
    assert "ALREADY_ENABLED" not in namespace.log("firewalld.log")


def test_a_public_network_stays_closed_without_make_private(namespace):
    before = zone_settings(namespace, "public") + zone_settings(namespace, "home")
    with program_folder(bin_path("firewall_probe")) as folder:
        assert helper(namespace, folder).returncode == 4
    assert zone_settings(namespace, "public") + zone_settings(namespace, "home") == before


def test_make_private_without_network_manager_binds_the_public_interface_to_home_and_leaves_a_bridge_alone():
    """A bridge in a zone that accepts everything has no firewall to be
    public behind: it keeps its zone."""
    require()
    ns = FirewallNamespace(extra_interfaces=[SECOND_INTERFACE])
    try:
        bind(ns, "public", INTERFACE)
        bind(ns, FIREWALL_OFF_ZONE, SECOND_INTERFACE[0])
        with program_folder(bin_path("firewall_probe")) as folder:
            result = helper(ns, folder, "--make-private")
        assert result.returncode == 0, result.stderr
        assert zones_of(ns, INTERFACE) == [["home"], ["home"]]
        assert zones_of(ns, SECOND_INTERFACE[0]) == [[FIREWALL_OFF_ZONE], [FIREWALL_OFF_ZONE]]
        assert ports(ns, "home") == sorted(RECEIVER_PORTS)
        assert ports(ns, "public") == [] and ports(ns, "public", permanent=True) == []
    finally:
        ns.close()


def test_a_refused_port_change_is_a_firewall_failure():
    require()
    ns = FirewallNamespace(deny=[("org.fedoraproject.FirewallD1.zone", "addPort")])
    try:
        ns.firewall_cmd("--zone=home", f"--change-interface={INTERFACE}")
        with program_folder(bin_path("firewall_probe")) as folder:
            assert helper(ns, folder).returncode == 2
        assert ports(ns, "home") == []
    finally:
        ns.close()


def test_vantorel_in_helper_mode_runs_only_the_helper_beside_a_running_instance(namespace):
    """No window system (pkexec clears DISPLAY), no settings, log or lock:
    the test instance's lock is held, yet the helper runs and exits 0."""
    namespace.firewall_cmd("--zone=home", f"--change-interface={INTERFACE}")
    with program_folder(bin_path("vantorel")) as folder, tempfile.TemporaryDirectory() as data:
        runtime = os.path.join(data, "run")
        os.makedirs(runtime, mode=0o700)
        with open(os.path.join(runtime, "Vantorel-test.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            result = helper(namespace, folder, "--test-pattern", program="vantorel",
                            env={"LOCALAPPDATA": data, "XDG_RUNTIME_DIR": runtime, "QT_QPA_PLATFORM": "xcb"})
        assert result.returncode == 0, result.stdout + result.stderr
        assert not os.path.exists(os.path.join(data, "Vantorel")), "the helper wrote settings or a log"
    assert ports(namespace, "home") == sorted(RECEIVER_PORTS)
