"""The firewall set-up as an unprivileged control center starts it: pkexec
with polkitd on the namespace's own bus, the polkit rule deciding. The probe
stands for vantorel: pkexec starts the running program again with
"--configure-firewall", and the probe then runs the helper as vantorel does."""
import pytest

from firewall_ns.firewall_namespace import INTERFACE, RECEIVER_PORTS, FirewallNamespace, require, set_up

NOT_STARTED = "launch error: Windows konnte die Firewall-Einrichtung nicht starten."
PORTS = RECEIVER_PORTS
NOBODY = 65534


def rule(result):
    return ('polkit.addRule(function(action, subject) {\n'
            '  if (action.id == "org.freedesktop.policykit.exec") return polkit.Result.%s;\n'
            '});\n' % result)


@pytest.mark.parametrize("zone, outcome", [("home", "code 0"), ("public", "code 4")])
def test_an_allowed_elevation_runs_the_helper_as_root_and_its_code_arrives(zone, outcome):
    require(("pkexec", "/usr/bin/pkexec"), ("polkitd", "/usr/lib/polkit-1/polkitd"), ("setpriv", "/usr/bin/setpriv"))
    ns = FirewallNamespace(polkit=True, polkit_rules=rule("YES"))
    try:
        ns.firewall_cmd(f"--zone={zone}", f"--change-interface={INTERFACE}")
        assert set_up(ns, user=NOBODY)[0] == outcome, ns.log("polkit.log")
        # Only root may open ports: they are open in a private zone.
        expected = sorted(PORTS) if zone == "home" else []
        assert sorted(ns.firewall_cmd("--permanent", "--zone=home", "--list-ports")) == expected
    finally:
        ns.close()


@pytest.mark.parametrize("rules", [rule("NO"), ""], ids=["refused", "no_agent"])
def test_a_refused_elevation_or_one_without_an_agent_is_a_launch_failure(rules):
    require(("pkexec", "/usr/bin/pkexec"), ("polkitd", "/usr/lib/polkit-1/polkitd"), ("setpriv", "/usr/bin/setpriv"))
    ns = FirewallNamespace(polkit=True, polkit_rules=rules)
    try:
        ns.firewall_cmd("--zone=home", f"--change-interface={INTERFACE}")
        assert set_up(ns, user=NOBODY)[0] == NOT_STARTED
        assert ns.firewall_cmd("--permanent", "--zone=home", "--list-ports") == []
    finally:
        ns.close()
