"""The screenshot's PNG, decoded with nothing but zlib and struct: its
chunks, its header, its compression level, every row's filter against the
adaptive rule recomputed here, and its pixels against the PPM's."""
import os
import random
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

TOOL = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support-screenshots" / "ppm_to_png"
SIGNATURE = b"\x89PNG\r\n\x1a\n"
NONE, SUB, UP, AVERAGE, PAETH = range(5)
BPP = 3


def convert(tmp_path, width, rows):
    ppm = tmp_path / "shot.ppm"
    png = tmp_path / "shot.png"
    ppm.write_bytes(b"P6\n%d %d\n255\n" % (width, len(rows)) + b"".join(rows))
    subprocess.run([str(TOOL), str(ppm), str(png)], check=True, capture_output=True, timeout=60)
    assert not (tmp_path / "shot.png.partial").exists()
    return png.read_bytes()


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


def fixture_rows(width):
    """Rows made so that each of Sub, Up, Average and Paeth wins some of them."""
    rng = random.Random(21)
    stride = width * BPP

    def noise():
        return bytes(rng.randrange(256) for _ in range(stride))

    def predicted(above, predict):
        # Small steps away from the prediction: a row that only followed
        # Paeth would copy the row above.
        row = bytearray(stride)
        for i in range(stride):
            row[i] = (predict(*neighbours(row, above, i)) + rng.choice((-3, 0, 3))) & 0xFF
        return bytes(row)

    rows = [noise()]
    for _ in range(3):
        rows.append(rows[-1])                                            # Up: the row above again
        rows.append(bytes([10, 200, 30]) * width)                        # Sub: one colour
        rows.append(noise())
        rows.append(predicted(rows[-1], lambda a, b, c: (a + b) // 2))   # Average
        rows.append(noise())
        rows.append(predicted(rows[-1], paeth))                          # Paeth
        rows.append(bytes((x * 7 + y) & 0xFF for x in range(stride) for y in (len(rows),)))  # a ramp
    return rows


def test_png_has_only_its_three_chunks_level_6_and_the_adaptive_filters(tmp_path):
    width = 48
    rows = fixture_rows(width)
    decoded_width, height, decoded = decode(convert(tmp_path, width, rows))
    assert (decoded_width, height) == (width, len(rows))
    assert [row for _, row in decoded] == rows
    above = bytes(width * BPP)
    for y, (kind, row) in enumerate(decoded):
        assert kind == chosen_filter(row, above), f"row {y}"
        above = row
    assert {kind for kind, _ in decoded} == {SUB, UP, AVERAGE, PAETH}


@pytest.mark.parametrize("width, height, filters", [
    # libpng narrows the set where a filter would see nothing: one pixel
    # wide only Up, one row high only Sub, and 1 x 1 gets None.
    (1, 1, (NONE,)),
    (1, 6, (UP,)),
    (7, 1, (SUB,)),
    (2, 2, (SUB, UP, AVERAGE, PAETH)),
])
def test_smallest_images(tmp_path, width, height, filters):
    rng = random.Random(width * 100 + height)
    rows = [bytes(rng.randrange(256) for _ in range(width * BPP)) for _ in range(height)]
    decoded_width, decoded_height, decoded = decode(convert(tmp_path, width, rows))
    assert (decoded_width, decoded_height) == (width, height)
    assert [row for _, row in decoded] == rows
    above = bytes(width * BPP)
    for kind, row in decoded:
        assert kind == chosen_filter(row, above, filters)
        above = row
