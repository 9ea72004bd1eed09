"""Reads PNG files with nothing but zlib and struct, as the screenshot
tests check them: chunks with their CRCs, the header, the zlib stream, and
each row's filter and pixels; and the adaptive filter rule recomputed."""
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
NONE, SUB, UP, AVERAGE, PAETH = range(5)
BPP = 3


def chunks(data):
    assert data.startswith(SIGNATURE)
    found, at = [], len(SIGNATURE)
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        found.append((kind, body))
        at += 12 + length
    return found


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def neighbours(row, above, i):
    """The bytes left of, above and above-left of byte i."""
    return (row[i - BPP] if i >= BPP else 0), above[i], (above[i - BPP] if i >= BPP else 0)


def predictor(kind, a, b, c):
    return {NONE: 0, SUB: a, UP: b, AVERAGE: (a + b) // 2, PAETH: paeth(a, b, c)}[kind]


def filtered(kind, row, above):
    """The row's bytes as filter `kind` writes them."""
    return bytes((x - predictor(kind, *neighbours(row, above, i))) & 0xFF for i, x in enumerate(row))


def unfilter(kind, data, above):
    row = bytearray(len(data))
    for i, d in enumerate(data):
        row[i] = (d + predictor(kind, *neighbours(row, above, i))) & 0xFF
    return bytes(row)


def chosen_filter(row, above, allowed=(SUB, UP, AVERAGE, PAETH)):
    """The rule: the smallest sum of the filtered bytes' magnitudes, read as
    signed bytes; on a tie the first in the order Sub, Up, Average, Paeth."""
    def cost(kind):
        return sum(v if v < 128 else 256 - v for v in filtered(kind, row, above))
    return min(allowed, key=cost)


def decode(data):
    """(width, height, [(filter, row)]) of an 8-bit RGB PNG."""
    found = chunks(data)
    kinds = [kind for kind, _ in found]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and set(kinds[1:-1]) == {b"IDAT"}, kinds
    width, height, depth, colour, compression, filter_method, interlace = struct.unpack(">IIBBBBB", found[0][1])
    assert (depth, colour, compression, filter_method, interlace) == (8, 2, 0, 0, 0)
    assert found[-1][1] == b""
    stream = b"".join(body for kind, body in found if kind == b"IDAT")
    assert stream[0] & 0x0F == 8  # deflate
    assert stream[1] >> 6 == 2, "FLEVEL of deflate level 6"
    raw = zlib.decompress(stream)
    stride = width * BPP
    assert len(raw) == height * (stride + 1)
    rows, above = [], bytes(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        row = unfilter(line[0], line[1:], above)
        rows.append((line[0], row))
        above = row
    return width, height, rows
