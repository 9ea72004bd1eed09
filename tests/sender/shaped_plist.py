"""Binary property lists of shapes that no encoder writes: nested far deeper
than any sender nests, references fanned out to the same object, cycles and
references out of place. Built object by object, as a hostile sender would,
and measured the way the receiver counts them."""

import plistlib
import struct

MAGIC = b"bplist00"


def _int_size(value):
    return next(size for size in (1, 2, 4, 8) if value < 1 << (8 * size))


def _length(marker, n):
    if n < 15:
        return bytes([marker | n])
    size = _int_size(n)
    return bytes([marker | 0x0f, 0x10 | size.bit_length() - 1]) + n.to_bytes(size, "big")


class Builder:
    """Objects added one by one, each an index; `count` is the number of
    objects the list will hold, which fixes the size of a reference."""

    def __init__(self, count):
        self.ref_size = _int_size(count)
        self.objects = []

    def add(self, encoded):
        self.objects.append(encoded)
        return len(self.objects) - 1

    def refs(self, indexes):
        return b"".join(i.to_bytes(self.ref_size, "big") for i in indexes)

    def integer(self, value):
        size = _int_size(value)
        return self.add(bytes([0x10 | size.bit_length() - 1]) + value.to_bytes(size, "big"))

    def string(self, text):
        return self.add(_length(0x50, len(text)) + text.encode("ascii"))

    def data(self, value):
        return self.add(_length(0x40, len(value)) + value)

    def array(self, items):
        return self.add(_length(0xa0, len(items)) + self.refs(items))

    def dict(self, keys, values):
        return self.add(_length(0xd0, len(keys)) + self.refs(keys) + self.refs(values))

    def placeholder(self):
        """An index whose object is set later, for references to objects
        not yet added (or to the one that refers to it)."""
        return self.add(b"")

    def set(self, index, encoded):
        self.objects[index] = encoded

    def bytes(self, root, offsets=None, count=None, trailer=True):
        """The list; `offsets` and `count` replace the real offset table and
        object count, `trailer=False` cuts the list before its last byte."""
        body = bytearray(MAGIC)
        real = []
        for obj in self.objects:
            real.append(len(body))
            body += obj
        offsets = real if offsets is None else offsets
        table = len(body)
        offset_size = _int_size(max(max(offsets), table))
        body += b"".join(o.to_bytes(offset_size, "big") for o in offsets)
        body += bytes(6) + bytes([offset_size, self.ref_size])
        body += struct.pack(">QQQ", len(self.objects) if count is None else count, root, table)
        return bytes(body if trailer else body[:-1])


def nested(depth, kind="array"):
    """Arrays (or one-entry dictionaries) nested `depth` levels, an integer
    at the bottom."""
    b = Builder(2 * depth + 1)
    inner = b.integer(1)
    key = b.string("k") if kind == "dict" else None
    for _ in range(depth):
        inner = b.array([inner]) if kind == "array" else b.dict([key], [inner])
    return b.bytes(inner)


def fanned(levels=4, width=100):
    """`levels` arrays, each holding `width` references to the next: small,
    but width**levels nodes once every reference is a copy."""
    b = Builder(levels + 1)
    inner = b.integer(1)
    for _ in range(levels):
        inner = b.array([inner] * width)
    return b.bytes(inner)


def wide(count, distinct=True):
    """One array of `count` integers: distinct objects, or `count` references
    to one."""
    b = Builder(count + 1 if distinct else 2)
    items = [b.integer(i) for i in range(count)] if distinct else [b.integer(7)] * count
    return b.bytes(b.array(items))


def fanned_data(refs, size):
    """One array of `refs` references to one data object of `size` bytes."""
    b = Builder(2)
    blob = b.data(bytes(size))
    return b.bytes(b.array([blob] * refs))


def measure(data):
    """(depth, nodes) of a binary property list as libplist builds it: the
    containers on the longest path, and every node with a referenced object
    counted once per reference, a dictionary's keys included."""
    value = plistlib.loads(data)
    depth, nodes = 0, 0
    stack = [(value, 0)]
    while stack:
        item, level = stack.pop()
        nodes += 1
        if isinstance(item, dict):
            depth = max(depth, level + 1)
            nodes += len(item)
            stack += [(v, level + 1) for v in item.values()]
        elif isinstance(item, list):
            depth = max(depth, level + 1)
            stack += [(v, level + 1) for v in item]
    return depth, nodes
