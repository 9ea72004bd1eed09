"""Shared fixtures of the receiver's process and protocol tests."""
import contextlib
import ctypes
import os
import shutil
import subprocess

import pytest

from support.child_output import WatchedChild
from support.engine_host import start_engines

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class NetnsPair:
    """Two network namespaces, "a" and "b", joined by a veth pair.

    Multicast does not run over loopback, so the receiver runs in "a" and the
    test's client in "b". Names carry the test process id so that parallel
    test processes do not meet.
    """

    def __init__(self, tag=""):
        tag = f"{os.getpid()}{tag}"
        self.ns = {"a": f"tvns{tag}a", "b": f"tvns{tag}b"}
        self.link = {"a": f"tv{tag}a", "b": f"tv{tag}b"}
        self.address = {"a": "10.200.0.1", "b": "10.200.0.2"}
        self.prefix = 24

    def ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, text=True)

    def create(self):
        for side in "ab":
            self.ip("netns", "add", self.ns[side])
        self.ip("link", "add", self.link["a"], "type", "veth", "peer", "name", self.link["b"])
        for side in "ab":
            self.ip("link", "set", self.link[side], "netns", self.ns[side])
            self.ip("-n", self.ns[side], "addr", "add", f"{self.address[side]}/{self.prefix}", "dev", self.link[side])
            self.ip("-n", self.ns[side], "link", "set", self.link[side], "up")
            self.ip("-n", self.ns[side], "link", "set", "lo", "up")

    def remove(self):
        # Deleting a namespace removes the veth end inside it, and with it the pair.
        for side in "ab":
            subprocess.run(["ip", "netns", "del", self.ns[side]], capture_output=True)

    def command(self, side, argv):
        """The argument vector that runs argv inside the namespace."""
        return ["ip", "netns", "exec", self.ns[side], *argv]

    @contextlib.contextmanager
    def entered(self, side):
        """Moves the calling thread into the namespace for the block.

        Sockets (and threads) created inside stay in the namespace afterwards.
        """
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.ns[side]}", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into " + self.ns[side])
            try:
                yield
            finally:
                if _libc.setns(home, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back home")
        finally:
            os.close(target)
            os.close(home)


class LoopbackNetns(NetnsPair):
    """One network namespace, "a", with only loopback up: no interface that
    carries multicast, so mDNS cannot start there."""

    def __init__(self):
        super().__init__()
        self.ns = {"a": f"tvns{os.getpid()}l"}
        self.address = {"a": "127.0.0.1"}

    def create(self):
        self.ip("netns", "add", self.ns["a"])
        self.ip("-n", self.ns["a"], "link", "set", "lo", "up")

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.ns["a"]], capture_output=True)


def _namespaces(kind, *args):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root (the tests run as root in CI)")
    if shutil.which("ip") is None:
        pytest.skip("the 'ip' program of iproute2 is missing")
    made = kind(*args)
    try:
        made.create()
    except subprocess.CalledProcessError as e:
        made.remove()
        pytest.skip(f"cannot create network namespaces with 'ip netns': {e.stderr.strip()}")
    return made


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    # The children of earlier tests that have ended tell nothing about this one.
    WatchedChild.started[:] = [child for child in WatchedChild.started if child.proc.poll() is None]
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failing test shows the tail of each receiver's (and engine host's)
    output: the log lines that say why are otherwise kept only in the test's
    memory."""
    report = (yield).get_result()
    if report.failed:
        for child in WatchedChild.started:
            report.sections.append((f"{child.kind} {child.proc.pid} output", child.output_tail()))


@pytest.fixture(scope="session")
def loopback_netns():
    """A namespace with only loopback up, for this test process."""
    made = _namespaces(LoopbackNetns)
    yield made
    made.remove()


@pytest.fixture(scope="session")
def netns_pair():
    """A fresh namespace pair for this test process; removed at the end."""
    pair = _namespaces(NetnsPair)
    yield pair
    pair.remove()


@pytest.fixture(scope="module")
def netns_pairs():
    """Three more namespace pairs of their own, for receivers side by side."""
    pairs = []
    try:
        for tag in "xyz":
            pairs.append(_namespaces(NetnsPair, tag))
        yield pairs
    finally:
        for pair in pairs:
            pair.remove()


@pytest.fixture
def engines(tmp_path):
    """Starts engine hosts (the protocol engine on a loopback port) with the
    given options; all must end cleanly."""
    yield from start_engines(tmp_path)


@pytest.fixture
def engine(engines):
    """An engine host with the default options."""
    return engines()


@pytest.fixture
def small_quarantine(monkeypatch):
    """The sanitizer build keeps freed blocks in a quarantine of 256 MiB,
    which would count as the receiver's growth; a small one still catches a
    use after free of this pass."""
    options = [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=8"]
    monkeypatch.setenv("ASAN_OPTIONS", ":".join(option for option in options if option))
