"""Service discovery of the receiver's own mDNS responder, seen from a second
network namespace: by python3-zeroconf (an independent implementation) and by
raw DNS packets built here."""
import contextlib
import os
import re
import socket
import struct
import subprocess
import threading
import time

import pytest
from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

from support.mdns_messages import A, GROUP, PTR, SRV, TXT, all_records, encode_name, listener, query, responses

BIN_DIR = os.environ.get("VANTOREL_BIN_DIR", "")
HOST_PROGRAM = os.path.join(BIN_DIR, "mdns_host")
PORT = 7000
NAME = "Living Room"
HW = "01:23:45:67:89:ab"
PK = "b07bc8a5e3d4f60fe8e4d3a6c92c8b5d2c6b0b1fe7f0a9f7e1d3c5b7a9f1e3d5"
AIRPLAY_INSTANCE = f"{NAME}._airplay._tcp.local"
RAOP_INSTANCE = f"0123456789AB@{NAME}._raop._tcp.local"

# With PIN pairing (password mode 1) and the default features word.
RAOP_TXT = [
    "ch=2", "cn=0,1,2,3", "da=true", "et=0,3,5", "vv=2", "ft=0x5A7FFEE6,0x0", "am=AppleTV3,2", "md=0,1,2",
    "rhd=5.6.0.0", "pw=true", "sr=44100", "ss=16", "sv=false", "tp=UDP", "txtvers=1", "sf=0x8c", "vs=220.68",
    "vn=65537", "pk=" + PK,
]
AIRPLAY_TXT = [
    "deviceid=01:23:45:67:89:ab", "features=0x5A7FFEE6,0x0", "pw=true", "flags=0x4", "model=AppleTV3,2",
    "pk=" + PK, "pi=2e388006-13ba-4041-9a67-25dd4a43d536", "srcvers=220.68", "vv=2",
]


def host_name():
    # The responder's host name: the computer name up to its first dot, with
    # every character other than a letter, digit or "-" made "-".
    name = re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname()[:127].split(".")[0])[:63]
    return (name or "Taviro") + ".local"


def service_records(instance, stype, txt, ttl, host, flush=0x8000):
    return [
        {"name": "_services._dns-sd._udp.local", "type": PTR, "class": 1, "ttl": ttl, "value": stype},
        {"name": stype, "type": PTR, "class": 1, "ttl": ttl, "value": instance},
        {"name": instance, "type": SRV, "class": 1 | flush, "ttl": 120 if ttl else 0, "value": (0, 0, PORT, host)},
        {"name": instance, "type": TXT, "class": 1 | flush, "ttl": ttl, "value": txt},
    ]


def host_record(address, flush=0x8000):
    return {"name": host_name(), "type": A, "class": 1 | flush, "ttl": 120, "value": address}


# ---- The responder and the client's sockets.

@contextlib.contextmanager
def running_host(netns, *extra_args):
    """mdns_host in namespace "a"; yields its "mDNS interface" lines. Leaving
    the block closes its standard input, which withdraws the services."""
    proc = subprocess.Popen(netns.command("a", [HOST_PROGRAM, NAME, str(PORT), HW, "1", PK, *extra_args]),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    # A host that never gets ready is killed, which ends the reading below.
    watchdog = threading.Timer(10, proc.kill)
    watchdog.start()
    try:
        for line in proc.stdout:
            if line.strip() == "READY":
                break
            lines.append(line.strip())
        else:
            pytest.fail(f"mdns_host did not start: {lines} {proc.stderr.read()}")
        watchdog.cancel()
        yield proc, lines
    finally:
        watchdog.cancel()
        if not proc.stdin.closed:
            proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stop(proc):
    proc.stdin.close()
    assert proc.wait(timeout=10) == 0, proc.stderr.read()


def one_shot_socket(netns, address):
    """A resolver's socket on an ephemeral port, bound to one address of "b"."""
    with netns.entered("b"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(netns.address["b"]))
    return s


@pytest.fixture(scope="module")
def netns(netns_pair):
    if not os.path.exists(HOST_PROGRAM):
        pytest.fail(f"{HOST_PROGRAM} is not built")
    return netns_pair


# ---- Tests.

class Browser:
    def __init__(self, zc, stype):
        self.added, self.removed = [], []
        self.browser = ServiceBrowser(zc, stype, handlers=[self.on_change])

    def on_change(self, zeroconf, service_type, name, state_change):
        (self.added if state_change is ServiceStateChange.Added else self.removed).append(name)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def test_zeroconf_discovers_resolves_and_sees_goodbyes(netns):
    with netns.entered("b"):
        zc = Zeroconf(interfaces=[netns.address["b"]])
    try:
        with running_host(netns) as (proc, lines):
            assert lines == [f"mDNS interface {netns.address['a']}"]
            browsers = {t: Browser(zc, t) for t in ("_airplay._tcp.local.", "_raop._tcp.local.")}
            expected = {"_airplay._tcp.local.": (AIRPLAY_INSTANCE + ".", AIRPLAY_TXT),
                        "_raop._tcp.local.": (RAOP_INSTANCE + ".", RAOP_TXT)}
            for stype, (instance, txt) in expected.items():
                assert wait_for(lambda: instance in browsers[stype].added, 5), browsers[stype].added
                info = zc.get_service_info(stype, instance, timeout=3000)
                assert info is not None, instance
                assert info.port == PORT
                assert info.server == host_name() + "."
                assert info.parsed_addresses() == [netns.address["a"]]
                assert [f"{k.decode()}={(v or b'').decode()}" for k, v in info.properties.items()] == txt
            stop(proc)
            for stype, (instance, _) in expected.items():
                assert wait_for(lambda: instance in browsers[stype].removed, 5), f"no goodbye seen for {instance}"
    finally:
        zc.close()


def test_announces_on_start_and_says_goodbye_on_stop(netns):
    sock = listener(netns)
    try:
        with running_host(netns) as (proc, _):
            announced = all_records(responses(sock, 1.0, until=lambda m: len(m["records"]) >= 9))
            host = host_name()
            both = (service_records(AIRPLAY_INSTANCE, "_airplay._tcp.local", AIRPLAY_TXT, 4500, host)
                    + service_records(RAOP_INSTANCE, "_raop._tcp.local", RAOP_TXT, 4500, host)
                    + [host_record(netns.address["a"])])
            # The second registration announces both services in one message.
            assert both == announced[-9:]
            responses(sock, 0.2)  # drain
            stop(proc)
            goodbyes = responses(sock, 1.5, until=lambda m: m["records"][1]["value"] == AIRPLAY_INSTANCE)
            # RAOP is withdrawn first, then AirPlay, each with its four records at TTL 0.
            assert [m["records"] for m in goodbyes] == [
                service_records(RAOP_INSTANCE, "_raop._tcp.local", RAOP_TXT, 0, host),
                service_records(AIRPLAY_INSTANCE, "_airplay._tcp.local", AIRPLAY_TXT, 0, host),
            ]
    finally:
        sock.close()


def test_answers_compressed_multicast_queries(netns):
    sock = listener(netns)
    try:
        with running_host(netns):
            responses(sock, 0.3)  # the announcement
            # "_raop" followed by a pointer to "_tcp.local" inside the first question.
            raop_type = bytes([5]) + b"_raop" + struct.pack(">H", 0xC000 | (12 + 9))
            sock.sendto(query([(encode_name("_airplay._tcp.local"), PTR, 1), (raop_type, PTR, 1)]), GROUP)
            got = responses(sock, 1.0)
            assert len(got) == 1
            msg = got[0]
            assert (msg["id"], msg["flags"], msg["questions"]) == (0, 0x8400, [])
            host = host_name()
            assert msg["records"] == (service_records(AIRPLAY_INSTANCE, "_airplay._tcp.local", AIRPLAY_TXT, 4500, host)
                                      + service_records(RAOP_INSTANCE, "_raop._tcp.local", RAOP_TXT, 4500, host)
                                      + [host_record(netns.address["a"])])

            # The service list is answered without the host record.
            sock.sendto(query([(encode_name("_services._dns-sd._udp.local"), PTR, 1)]), GROUP)
            records = all_records(responses(sock, 1.0))
            assert [r["type"] for r in records] == [PTR, PTR, SRV, TXT] * 2

            # An instance asked by SRV, with its name compressed against the type of a first question.
            instance = bytes([len(NAME)]) + NAME.encode() + struct.pack(">H", 0xC000 | 12)
            sock.sendto(query([(encode_name("_airplay._tcp.local"), A, 1), (instance, SRV, 1)]), GROUP)
            records = all_records(responses(sock, 1.0))
            assert [r["name"] for r in records][1:3] == ["_airplay._tcp.local", AIRPLAY_INSTANCE]
            assert records[-1] == host_record(netns.address["a"])

            # Malformed queries are ignored, and the responder keeps answering.
            for bad in (b"\0" * 11, query([(b"\xc0\x0c", PTR, 1)]), query([(b"\x3f" + b"a" * 10, PTR, 1)])):
                sock.sendto(bad, GROUP)
            sock.sendto(query([(encode_name(host_name().upper()), A, 1)]), GROUP)
            assert all_records(responses(sock, 1.0)) == [host_record(netns.address["a"])]
    finally:
        sock.close()


def test_one_shot_query_gets_a_unicast_answer_with_its_id_and_question(netns):
    sock = one_shot_socket(netns, netns.address["b"])
    try:
        with running_host(netns):
            question = (encode_name(host_name()), A, 1)
            sock.sendto(query([question], qid=0x4242), GROUP)
            got = responses(sock, 1.0)
            assert len(got) == 1
            msg = got[0]
            assert msg["source"] == (netns.address["a"], 5353)
            assert msg["id"] == 0x4242
            assert msg["questions"] == [(host_name(), A, 1)]
            # Without the cache-flush bit, which a plain resolver would read as part of the class.
            assert msg["records"] == [host_record(netns.address["a"], flush=0)]
    finally:
        sock.close()


def test_no_unicast_answer_to_a_querier_off_our_networks(netns):
    other = "10.201.0.2"
    netns.ip("-n", netns.ns["b"], "addr", "add", f"{other}/24", "dev", netns.link["b"])
    # A route back exists, so only the responder's own check can hold the answer back.
    netns.ip("-n", netns.ns["a"], "route", "add", "10.201.0.0/24", "dev", netns.link["a"])
    stranger = one_shot_socket(netns, other)
    neighbour = one_shot_socket(netns, netns.address["b"])
    try:
        with running_host(netns):
            q = query([(encode_name(host_name()), A, 1)], qid=7)
            stranger.sendto(q, (netns.address["a"], 5353))
            neighbour.sendto(q, (netns.address["a"], 5353))
            assert [m["id"] for m in responses(neighbour, 1.0)] == [7]
            assert responses(stranger, 0.5) == []
    finally:
        stranger.close()
        neighbour.close()
        netns.ip("-n", netns.ns["a"], "route", "del", "10.201.0.0/24", "dev", netns.link["a"])
        netns.ip("-n", netns.ns["b"], "addr", "del", f"{other}/24", "dev", netns.link["b"])


def test_coexists_with_another_responder_and_skips_container_bridges(netns):
    # Another responder holds port 5353 already, as avahi-daemon would.
    other = listener(netns, side="a")
    netns.ip("-n", netns.ns["a"], "link", "add", "docker0", "type", "veth", "peer", "name", "dockerpeer")
    try:
        for dev in ("docker0", "dockerpeer"):
            netns.ip("-n", netns.ns["a"], "link", "set", dev, "up")
        netns.ip("-n", netns.ns["a"], "addr", "add", "172.17.0.1/16", "dev", "docker0")
        sock = listener(netns)
        try:
            with running_host(netns) as (_, lines):
                assert lines == [f"mDNS interface {netns.address['a']}"]
                responses(sock, 0.3)
                sock.sendto(query([(encode_name(host_name()), A, 1)]), GROUP)
                assert all_records(responses(sock, 1.0)) == [host_record(netns.address["a"])]
        finally:
            sock.close()
    finally:
        other.close()
        netns.ip("-n", netns.ns["a"], "link", "del", "docker0")


@contextlib.contextmanager
def second_link(netns):
    """A second veth pair between the namespaces, on its own network: the
    responder then answers on two interfaces. Yields the address of each side."""
    link = {side: netns.link["a"][:-1] + end for side, end in (("a", "c"), ("b", "d"))}
    address = {"a": "10.202.0.1", "b": "10.202.0.2"}
    netns.ip("link", "add", link["a"], "type", "veth", "peer", "name", link["b"])
    try:
        for side in "ab":
            netns.ip("link", "set", link[side], "netns", netns.ns[side])
            netns.ip("-n", netns.ns[side], "addr", "add", f"{address[side]}/24", "dev", link[side])
            netns.ip("-n", netns.ns[side], "link", "set", link[side], "up")
        yield address
    finally:
        subprocess.run(["ip", "-n", netns.ns["a"], "link", "del", link["a"]], capture_output=True)


def answers_by_interface(messages, types):
    """Interface address (the A record's) -> count of the messages whose records have these types."""
    counts = {}
    for m in messages:
        if [r["type"] for r in m["records"]] == types:
            counts[m["records"][-1]["value"]] = counts.get(m["records"][-1]["value"], 0) + 1
    return counts


def test_query_flood_draws_one_multicast_answer_a_second_per_interface(netns):
    both_types = [PTR, PTR, SRV, TXT] * 2 + [A]
    airplay_types = [PTR, PTR, SRV, TXT, A]
    airplay_query = query([(encode_name("_airplay._tcp.local"), PTR, 1)])
    with second_link(netns) as second:
        interfaces = {netns.address["a"], second["a"]}
        sock = listener(netns)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(GROUP[0]) + socket.inet_aton(second["b"]))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)  # not the flood's own queries
        # A peer on port 5353 that asks for unicast answers (bound to its address,
        # so that the unicast answer reaches this socket and not the listener).
        with netns.entered("b"):
            asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        asker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        asker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        asker.bind((netns.address["b"], 5353))
        asker.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(netns.address["b"]))
        one_shot = one_shot_socket(netns, netns.address["b"])
        try:
            with running_host(netns) as (_, lines):
                assert {line.split()[-1] for line in lines} == interfaces
                responses(sock, 0.3)  # the announcements
                # The announcement's own records, asked for right after it, are answered.
                sock.sendto(query([(encode_name("_airplay._tcp.local"), PTR, 1),
                                   (encode_name("_raop._tcp.local"), PTR, 1)]), GROUP)
                assert answers_by_interface(responses(sock, 0.5), both_types) == dict.fromkeys(interfaces, 1)

                # 200 queries in 0.8 s, the same question over and over.
                seen, start = [], time.monotonic()
                for i in range(200):
                    sock.sendto(airplay_query, GROUP)
                    if i == 100:
                        asker.sendto(query([(encode_name("_airplay._tcp.local"), PTR, 0x8001)]), GROUP)
                        one_shot.sendto(query([(encode_name("_airplay._tcp.local"), PTR, 1)], qid=0x5151), GROUP)
                    seen += responses(sock, start + (i + 1) * 0.004 - time.monotonic())
                seen += responses(sock, 0.3)
                counts = answers_by_interface(seen, airplay_types)
                assert set(counts) == interfaces and max(counts.values()) <= 2, counts

                # Within that second the queriers that want a unicast answer still get one.
                unicast = responses(asker, 1.0, until=lambda m: True)
                assert [(m["source"], m["id"], answers_by_interface([m], airplay_types)) for m in unicast] == [
                    ((netns.address["a"], 5353), 0, {netns.address["a"]: 1})]
                legacy = responses(one_shot, 1.0, until=lambda m: True)
                assert [(m["id"], [r["type"] for r in m["records"]]) for m in legacy] == [(0x5151, airplay_types)]

                # A second after the last answer the same query is answered again.
                time.sleep(1.1)
                sock.sendto(airplay_query, GROUP)
                assert answers_by_interface(responses(sock, 0.5), airplay_types) == dict.fromkeys(interfaces, 1)
        finally:
            for s in (sock, asker, one_shot):
                s.close()
