"""mDNS messages as the tests write and read them, and a peer's socket in
the group: the receiver's responder seen from the other side of a network
namespace pair."""
import select
import socket
import struct
import time

GROUP = ("224.0.0.251", 5353)
A, PTR, TXT, SRV, ANY = 1, 12, 16, 33, 255


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label.encode())]) + label.encode()
    return out + b"\0"


def query(questions, qid=0, extra=b""):
    """A query of (name bytes already encoded, type, class) questions."""
    body = b"".join(name + struct.pack(">HH", qtype, qclass) for name, qtype, qclass in questions)
    return struct.pack(">HHHHHH", qid, 0, len(questions), 0, 0, 0) + body + extra


def decode_name(msg, pos):
    labels, jumps, end = [], 0, None
    while True:
        length = msg[pos]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = pos + 2
            pos = (length & 0x3F) << 8 | msg[pos + 1]
            jumps += 1
            assert jumps < 20
            continue
        if length == 0:
            return ".".join(labels), (end if end is not None else pos + 1)
        labels.append(msg[pos + 1:pos + 1 + length].decode())
        pos += 1 + length


def decode(msg):
    qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", msg[:12])
    pos, questions, records = 12, [], []
    for _ in range(qd):
        name, pos = decode_name(msg, pos)
        questions.append((name,) + struct.unpack(">HH", msg[pos:pos + 4]))
        pos += 4
    for _ in range(an + ns + ar):
        name, pos = decode_name(msg, pos)
        rtype, rclass, ttl, length = struct.unpack(">HHIH", msg[pos:pos + 10])
        pos += 10
        data = msg[pos:pos + length]
        if rtype == PTR:
            value = decode_name(msg, pos)[0]
        elif rtype == SRV:
            value = struct.unpack(">HHH", data[:6]) + (decode_name(msg, pos + 6)[0],)
        elif rtype == TXT:
            value, i = [], 0
            while i < len(data):
                value.append(data[i + 1:i + 1 + data[i]].decode())
                i += 1 + data[i]
        elif rtype == A:
            value = socket.inet_ntoa(data)
        else:
            value = data
        records.append({"name": name, "type": rtype, "class": rclass, "ttl": ttl, "value": value})
        pos += length
    return {"id": qid, "flags": flags, "questions": questions, "records": records}


def listener(netns, side="b"):
    """A socket in the group on port 5353, as every mDNS peer has."""
    with netns.entered(side):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP[0]) + socket.inet_aton(netns.address[side]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(netns.address[side]))
    return s


def responses(sock, seconds=1.0, until=None):
    """Responses received within the time (or until one satisfies until)."""
    out, deadline = [], time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        data, source = sock.recvfrom(9000)
        if len(data) < 12 or not data[2] & 0x80:
            continue  # a query, such as the test's own looped back
        msg = decode(data)
        msg["source"] = source
        out.append(msg)
        if until and until(msg):
            break
    return out


def all_records(messages):
    return [r for m in messages for r in m["records"]]
