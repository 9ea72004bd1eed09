"""The screenshot's PNG, decoded with nothing but zlib and struct: its
chunks, its header, its compression level, every row's filter against the
adaptive rule recomputed here, and its pixels against the PPM's."""
import os
import random
import subprocess
from pathlib import Path

import pytest

from png_file import AVERAGE, BPP, NONE, PAETH, SUB, UP, chosen_filter, decode, neighbours, paeth

TOOL = Path(os.environ["VANTOREL_BIN_DIR"]).parent / "tests" / "support-screenshots" / "ppm_to_png"


def convert(tmp_path, width, rows):
    ppm = tmp_path / "shot.ppm"
    png = tmp_path / "shot.png"
    ppm.write_bytes(b"P6\n%d %d\n255\n" % (width, len(rows)) + b"".join(rows))
    subprocess.run([str(TOOL), str(ppm), str(png)], check=True, capture_output=True, timeout=60)
    assert not (tmp_path / "shot.png.partial").exists()
    return png.read_bytes()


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
