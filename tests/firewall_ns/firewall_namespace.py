"""The real firewalld, NetworkManager and polkitd in namespaces of their own.

Each FirewallNamespace is a new network, mount, UTS and PID namespace with a
tmpfs on /run, a private dbus-daemon as the system bus at the standard
socket path (where every client, setuid pkexec too, looks for it), a copy of
/etc/firewalld bind-mounted over it, and a veth pair with an IPv4 address.
firewalld, and on request NetworkManager and polkitd, run only in there:
nothing reaches the host's network, bus or configuration, and every process
in the namespace dies with it. Needs root, unshare, nsenter and the packages;
without one of them the test is skipped with a message.
"""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time

import pytest

INTERFACE = "fwtest0"
PEER = "fwtest1"
ADDRESS = "10.203.0.1/24"
# A second network, for FirewallNamespace(extra_interfaces=...), and a zone
# with target ACCEPT as firewalld keeps container and virtual-machine
# bridges in.
SECOND_INTERFACE = ("fwtest2", "10.204.0.1/24")
FIREWALL_OFF_ZONE = "nm-shared"

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    {deny}
  </policy>
</busconfig>
"""

_NM_CONFIG = """[main]
plugins=keyfile
no-auto-default=*
dns=none
rc-manager=unmanaged
hostname-mode=none
"""

_CONNECTION = """[connection]
id=fwtest
type=ethernet
interface-name={interface}
zone={zone}
autoconnect=true

[ipv4]
method=manual
address1={address}

[ipv6]
method=ignore
"""

_TOOLS = {
    "unshare": "/usr/bin/unshare",
    "nsenter": "/usr/bin/nsenter",
    "dbus-daemon": "/usr/bin/dbus-daemon",
    "firewalld": "/usr/sbin/firewalld",
    "firewall-cmd": "/usr/bin/firewall-cmd",
    "ip": "/usr/sbin/ip",
}


def require(*extra):
    """Skips the test unless root and every tool it needs are there."""
    if os.geteuid() != 0:
        pytest.skip("the firewall namespace needs root")
    tools = dict(_TOOLS)
    tools.update({name: path for name, path in extra})
    missing = [f"{name} ({path})" for name, path in tools.items() if not os.access(path, os.X_OK)]
    if missing:
        pytest.skip("missing for the firewall namespace: " + ", ".join(missing))
    probe = subprocess.run([tools["unshare"], "-n", "-m", "-u", "-p", "-f", "--mount-proc", "--propagation", "private",
                            "/bin/true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no network, mount and PID namespaces here: " + probe.stderr.strip())


class FirewallNamespace:
    """Starts the namespace with its services; run() executes commands in it."""

    def __init__(self, network_manager=False, polkit=False, firewalld=True, deny=(), polkit_rules="",
                 connection_zone="public", extra_interfaces=()):
        """extra_interfaces: (name, address) of further veths that are up
        with an address before the services start; NetworkManager does not
        manage them."""
        self.folder = tempfile.mkdtemp(prefix="vantorel-fwns-")
        os.chmod(self.folder, 0o755)
        self.network_manager = network_manager
        self.extra_interfaces = list(extra_interfaces)
        denials = "\n    ".join(f'<deny send_interface="{i}" send_member="{m}"/>' for i, m in deny)
        self._write("bus.conf", _BUS_CONFIG.format(deny=denials))
        unmanaged = ";".join(f"interface-name:{n};interface-name:{n}p" for n, _ in self.extra_interfaces)
        self._write("nm/NetworkManager.conf",
                    _NM_CONFIG + (f"\n[keyfile]\nunmanaged-devices={unmanaged}\n" if unmanaged else ""))
        self._write("nm/system-connections/fwtest.nmconnection",
                    _CONNECTION.format(interface=INTERFACE, zone=connection_zone, address=ADDRESS), mode=0o600)
        os.makedirs(os.path.join(self.folder, "nm-state"))
        self._write("polkit-rules/90-test.rules", polkit_rules, mode=0o644)
        os.chmod(os.path.join(self.folder, "polkit-rules"), 0o755)
        shutil.copytree("/etc/firewalld", os.path.join(self.folder, "firewalld"), symlinks=True)
        self._write("setup.sh", self._setup_script(firewalld, polkit))
        self._process = subprocess.Popen(
            [_TOOLS["unshare"], "-n", "-m", "-u", "-p", "-f", "--kill-child", "--mount-proc",
             "--propagation", "private", "/bin/bash", os.path.join(self.folder, "setup.sh")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        lines = []
        for line in self._process.stdout:
            lines.append(line)
            if line.strip() == "READY":
                break
        else:
            self.close()
            raise AssertionError("the firewall namespace did not start:\n" + "".join(lines))
        self._init = self._init_pid()

    def _write(self, name, text, mode=0o644):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)

    def _setup_script(self, firewalld, polkit):
        f = self.folder
        nm = self.network_manager
        extras = "; ".join(f"ip link add {n} type veth peer name {n}p; ip addr add {a} dev {n}; "
                            f"ip link set {n}p up; ip link set {n} up" for n, a in self.extra_interfaces)
        return textwrap.dedent(f"""\
            set -e
            mount -t tmpfs -o mode=755 tmpfs /run
            mkdir -p /run/dbus
            mount --bind {f}/firewalld /etc/firewalld
            mount --bind {f}/polkit-rules /etc/polkit-1/rules.d
            # NetworkManager manages the veth without udev on a read-only sysfs.
            mount -t sysfs -o ro sysfs /sys
            ip link set lo up
            ip link add {INTERFACE} type veth peer name {PEER}
            ip link set {PEER} up
            {"" if nm else f"ip addr add {ADDRESS} dev {INTERFACE}"}
            {"" if nm else f"ip link set {INTERFACE} up"}
            {extras}
            dbus-daemon --config-file={f}/bus.conf --nofork --nopidfile 2>{f}/dbus.log &
            for i in $(seq 200); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
            [ -S /run/dbus/system_bus_socket ] || {{ echo "no system bus"; cat {f}/dbus.log; exit 1; }}
            if {"true" if polkit else "false"}; then
              /usr/lib/polkit-1/polkitd --no-debug >{f}/polkit.log 2>&1 &
              for i in $(seq 400); do
                dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \\
                  string:org.freedesktop.PolicyKit1 >/dev/null 2>&1 && break
                sleep 0.05
              done
            fi
            if {"true" if firewalld else "false"}; then
              firewalld --nofork --nopid --log-target file --log-file {f}/firewalld.log &
              for i in $(seq 600); do firewall-cmd --state >/dev/null 2>&1 && break; sleep 0.1; done
              firewall-cmd --state >/dev/null 2>&1 || {{ echo "firewalld did not start"; cat {f}/firewalld.log; exit 1; }}
            fi
            if {"true" if nm else "false"}; then
              mount --bind {f}/nm /etc/NetworkManager
              mount --bind {f}/nm-state /var/lib/NetworkManager
              NetworkManager --no-daemon >{f}/nm.log 2>&1 &
              for i in $(seq 600); do
                nmcli -t -f GENERAL.STATE connection show fwtest 2>/dev/null | grep -q activated && break
                sleep 0.1
              done
              nmcli -t -f GENERAL.STATE connection show fwtest 2>/dev/null | grep -q activated \\
                || {{ echo "the connection did not come up"; cat {f}/nm.log; exit 1; }}
            fi
            echo READY
            exec sleep infinity
            """)

    def _init_pid(self):
        pid = self._process.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                found = children.read().split()
            if found:
                return int(found[0])
            time.sleep(0.05)
        raise AssertionError("the namespace's first process did not show")

    def run(self, args, user=None, check=False, timeout=120, env=None):
        """Runs a command in the namespace, as root or as the given uid."""
        command = [_TOOLS["nsenter"], "-t", str(self._init), "-n", "-m", "-u", "-p", "--"]
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        environment.update(env or {})
        if user is not None:
            # A desktop session's shell: pkexec refuses a SHELL outside
            # /etc/shells, and nobody's is nologin.
            command += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--reset-env",
                        "env", "SHELL=/bin/sh", *(f"{k}={v}" for k, v in (env or {}).items())]
        result = subprocess.run(command + list(args), capture_output=True, text=True, timeout=timeout,
                                env=environment)
        if check and result.returncode != 0:
            raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        return result

    def firewall_cmd(self, *args):
        return self.run(["firewall-cmd", *args], check=True).stdout.split()

    def log(self, name):
        path = os.path.join(self.folder, name)
        return open(path).read() if os.path.exists(path) else ""

    def close(self):
        if self._process.poll() is None:
            os.killpg(self._process.pid, signal.SIGKILL)
        self._process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


@contextlib.contextmanager
def program_folder(*programs, receivers=("taviro-classic",)):
    """A folder that every user may read, with copies of the given programs
    and empty receiver files: the helper asks only whether they are regular
    files beside it."""
    folder = tempfile.mkdtemp(prefix="vantorel-fwprog-")
    try:
        os.chmod(folder, 0o755)
        for program in programs:
            shutil.copy2(program, folder)
        for receiver in receivers:
            with open(os.path.join(folder, receiver), "w"):
                pass
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


RECEIVER_PORTS = ["48000-48002/tcp", "48000-48002/udp", "5353/udp"]


def helper(namespace, folder, *args, program="firewall_probe", env=None):
    """Runs the helper mode of a program in the folder, as root."""
    return namespace.run([os.path.join(folder, program), "--configure-firewall", *args], env=env)


def ports(namespace, zone, permanent=False):
    return sorted(namespace.firewall_cmd(*(["--permanent"] if permanent else []), f"--zone={zone}", "--list-ports"))


def bind(namespace, zone, interface):
    """Puts the interface in the zone, at runtime and permanently."""
    namespace.firewall_cmd("--permanent", f"--zone={zone}", f"--add-interface={interface}")
    namespace.firewall_cmd(f"--zone={zone}", f"--change-interface={interface}")


def zones_of(namespace, interface):
    """The interface's zone at runtime and permanently."""
    return [namespace.firewall_cmd(*p, f"--get-zone-of-interface={interface}") for p in ([], ["--permanent"])]


def set_up(namespace, *args, user=None):
    """The set-up as the control center starts it, and the event pump's
    handling of its end: the outcome line, the log messages (oldest first,
    without time stamps) and whether the network settings were opened."""
    with program_folder(bin_path("firewall_probe")) as folder:
        result = namespace.run([f"{folder}/firewall_probe", "setup", *args], user=user)
    assert result.returncode == 0, result.stdout + result.stderr
    outcome, *lines = result.stdout.splitlines()
    opened = lines[-1:] == ["network settings opened"]
    log = [line.split("  ", 1)[1] for line in reversed(lines[:len(lines) - opened]) if line]
    return outcome, log, opened


def zone_settings(namespace, zone):
    """What firewall-cmd lists of the zone, runtime and permanent."""
    return [namespace.run(["firewall-cmd", *p, f"--zone={zone}", "--list-all"], check=True).stdout
            for p in ([], ["--permanent"])]


def bin_path(name):
    return os.path.join(os.environ["VANTOREL_BIN_DIR"], name)
