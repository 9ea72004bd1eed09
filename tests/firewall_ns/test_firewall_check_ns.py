"""The firewall status check against the real firewalld, in a namespace of
its own: the zone of the network's interface stands for the active profile."""
import pytest

from firewall_ns.firewall_namespace import INTERFACE, RECEIVER_PORTS, FirewallNamespace, bin_path, program_folder, require

ALLOWED = "Firewall-Freigabe aktiv. iPhone und iPad können verbinden."
BLOCKED = "Die Windows-Firewall blockiert den Empfänger (Block-Regel). Über „Firewall einrichten“ beheben."
MISSING = "Firewall-Freigabe fehlt. Über „Firewall einrichten“ freigeben. Windows fragt nach Administratorrechten."
PUBLIC = "Dein Netzwerk ist als „Öffentlich“ eingestuft. Über „Netzwerk freigeben“ als privates Heimnetz einstufen."
NOT_CHECKABLE = "Firewall-Status nicht prüfbar. Falls die Verbindung nicht klappt: „Firewall einrichten“."
PORTS = RECEIVER_PORTS


def check(namespace, user=None, probe=None):
    """The status line and the detail line of one check."""
    result = namespace.run([probe or bin_path("firewall_probe"), "check"], user=user)
    assert result.returncode == 0, result.stdout + result.stderr
    status, detail = result.stdout.splitlines()[:2]
    return status, detail


@pytest.fixture(scope="module")
def namespace():
    require()
    ns = FirewallNamespace(polkit=True)
    yield ns
    ns.close()


# zone of the interface, runtime ports/services of that zone, panic mode, expected status, expected detail
CASES = [
    ("home", PORTS, False, f"{ALLOWED}|1|1|1",
     "Profile: Privat (home); Regeln für den Empfänger: 1 erlauben, 0 blockieren"),
    ("home", ["48000-48002/tcp", "48000-48002/udp", "service:mdns"], False, f"{ALLOWED}|1|1|1",
     "Profile: Privat (home); Regeln für den Empfänger: 1 erlauben, 0 blockieren"),
    ("home", ["48000-48002/tcp", "5353/udp"], False, f"{MISSING}|0|1|0",
     "Profile: Privat (home); Regeln für den Empfänger: 0 erlauben, 0 blockieren"),
    ("public", [], False, f"{PUBLIC}|0|0|0",
     "Profile: Öffentlich (public); Regeln für den Empfänger: 0 erlauben, 0 blockieren"),
    ("drop", PORTS, False, f"{BLOCKED}|0|0|0",
     "Profile: Öffentlich (drop); Regeln für den Empfänger: 1 erlauben, 0 blockieren"),
    ("trusted", [], False, f"{ALLOWED}|1|1|1",
     "Profile: Privat (trusted) (Firewall aus); Regeln für den Empfänger: 0 erlauben, 0 blockieren"),
    ("home", PORTS, True, f"{BLOCKED}|0|1|0",
     "Profile: Privat (home); Regeln für den Empfänger: 1 erlauben, 0 blockieren"),
    ("trusted", [], True, f"{BLOCKED}|0|1|0",
     "Profile: Privat (trusted); Regeln für den Empfänger: 0 erlauben, 0 blockieren"),
]


def test_the_zone_of_the_interface_gives_the_verdict(namespace):
    for zone, opened, panic, expected_status, expected_detail in CASES:
        namespace.firewall_cmd(f"--zone={zone}", f"--change-interface={INTERFACE}")
        for entry in opened:
            kind, _, value = entry.rpartition(":")
            namespace.firewall_cmd(f"--zone={zone}", f"--add-{kind or 'port'}={value}")
        if panic:
            namespace.firewall_cmd("--panic-on")
        try:
            assert check(namespace) == (expected_status, expected_detail), (zone, opened, panic)
        finally:
            if panic:
                namespace.firewall_cmd("--panic-off")
            for entry in opened:
                kind, _, value = entry.rpartition(":")
                namespace.firewall_cmd(f"--zone={zone}", f"--remove-{kind or 'port'}={value}")


def test_a_user_without_the_configuration_right_still_learns_the_network(namespace):
    """Any user may ask for the zone of an interface, only an administrator
    for the zone's settings: the network is known, the firewall is not."""
    with program_folder(bin_path("firewall_probe")) as folder:
        for zone, network_state in (("home", 1), ("public", 0)):
            namespace.firewall_cmd(f"--zone={zone}", f"--change-interface={INTERFACE}")
            status, detail = check(namespace, user=65534, probe=f"{folder}/firewall_probe")
            assert status == f"{NOT_CHECKABLE}|0|{network_state}|2"
            assert "NotAuthorized" in detail, detail


def test_without_firewalld_or_without_a_bus_nothing_blocks():
    require()
    ns = FirewallNamespace(firewalld=False)
    try:
        status, detail = check(ns)
        assert status == f"{ALLOWED}|1|0|1"
        assert detail == "Keine Firewall-Verwaltung aktiv (firewalld läuft nicht)"
        ns.run(["rm", "/run/dbus/system_bus_socket"], check=True)
        status, detail = check(ns)
        assert status == f"{ALLOWED}|1|0|1"
        assert detail == "Keine Firewall-Verwaltung aktiv (kein Systembus: /run/dbus/system_bus_socket fehlt)"
    finally:
        ns.close()
