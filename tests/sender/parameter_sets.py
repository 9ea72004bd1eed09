"""Sequence parameter sets rewritten bit by bit, as a sender that means harm
writes them: emulation-prevention bytes taken out and put back, Exp-Golomb
codes read and written, an H.264 or H.265 set's picture size replaced, and
an encoded Annex-B stream with its sets rewritten."""

from sender.mirror import START_CODE, nal_type, split_annexb


def unescape(unit):
    """The unit with every 00 00 03 turned into 00 00."""
    out, i = bytearray(), 0
    while i < len(unit):
        if unit[i:i + 3] == b"\x00\x00\x03":
            out += b"\x00\x00"
            i += 3
        else:
            out.append(unit[i])
            i += 1
    return bytes(out)


def escape(rbsp):
    """The unit with an 03 put behind every 00 00 that a byte of 0 to 3 follows."""
    out, zeros = bytearray(), 0
    for byte in rbsp:
        if zeros >= 2 and byte <= 3:
            out.append(3)
            zeros = 0
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def bits_of(data):
    return "".join(f"{byte:08b}" for byte in data)


def unit_of_bits(bits):
    """Bytes of a unit's bits without their stop bit: the stop bit and the
    zeros to a whole byte are added, and the escapes."""
    bits += "1" + "0" * (-(len(bits) + 1) % 8)
    return escape(bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))


def payload_bits(unit):
    """The unit's bits up to its stop bit, unescaped."""
    return bits_of(unescape(unit)).rstrip("0")[:-1]


def ue(value):
    code = bin(value + 1)[2:]
    return "0" * (len(code) - 1) + code


def read_ue(bits, at):
    """The value of the code at `at`, and where the next field begins."""
    zeros = bits.index("1", at) - at
    end = at + 2 * zeros + 1
    return int(bits[at + zeros:end], 2) - 1, end


def h264_size_field(bits):
    """Where pic_width_in_mbs_minus1 begins and pic_height_in_map_units_minus1
    ends in an H.264 sequence parameter set's bits (header included), for
    the profiles without chroma and scaling fields."""
    assert int(bits[8:16], 2) in (66, 77, 88), "a profile with chroma and scaling fields"
    at = 32  # header, profile, constraints, level
    for _ in range(3):  # seq_parameter_set_id, log2_max_frame_num_minus4, pic_order_cnt_type
        order_count_type, at = read_ue(bits, at)
    if order_count_type == 0:
        _, at = read_ue(bits, at)
    else:
        assert order_count_type == 2, "order count type 1 carries more fields"
    _, at = read_ue(bits, at)  # max_num_ref_frames
    at += 1  # gaps_in_frame_num_value_allowed_flag
    _, end = read_ue(bits, at)
    _, end = read_ue(bits, end)
    return at, end


def h264_sps_with_size(sps, width, height):
    """The set declaring width x height pixels, in whole macroblocks (a set
    of frames only, as baseline encoders write)."""
    bits = payload_bits(sps)
    start, end = h264_size_field(bits)
    return unit_of_bits(bits[:start] + ue(width // 16 - 1) + ue(height // 16 - 1) + bits[end:])


def h265_size_field(bits):
    """Where pic_width_in_luma_samples begins and pic_height_in_luma_samples
    ends in an H.265 sequence parameter set's bits (header included)."""
    sub_layers = int(bits[20:23], 2) + 1
    at = 16 + 8 + 88 + 8  # header, ids and flags, general profile and level
    flags = bits[at:at + 2 * (sub_layers - 1)]
    at += 2 * (sub_layers - 1) + (2 * (9 - sub_layers) if sub_layers > 1 else 0)
    for i in range(sub_layers - 1):
        at += 88 * int(flags[2 * i]) + 8 * int(flags[2 * i + 1])
    _, at = read_ue(bits, at)  # sps_seq_parameter_set_id
    chroma_format_idc, at = read_ue(bits, at)
    at += chroma_format_idc == 3
    _, end = read_ue(bits, at)
    _, end = read_ue(bits, end)
    return at, end


def h265_sps_with_size(sps, width, height):
    bits = payload_bits(sps)
    start, end = h265_size_field(bits)
    return unit_of_bits(bits[:start] + ue(width) + ue(height) + bits[end:])


def h265_size(sps):
    bits = payload_bits(sps)
    start, _ = h265_size_field(bits)
    width, at = read_ue(bits, start)
    return width, read_ue(bits, at)[0]


def with_sps(data, h265, rewrite):
    """An Annex-B stream with each sequence parameter set rewritten."""
    units = split_annexb(data)
    return b"".join(START_CODE + (rewrite(unit) if nal_type(unit, h265) == (33 if h265 else 7) else unit)
                    for unit in units)


def h264_sps_with_depth(sps, chroma_format_idc, depth):
    """A High-profile set (x264's 10-bit output) declaring the chroma format
    and bit depth given, as profile 244, which admits each of them."""
    bits = payload_bits(sps)
    assert int(bits[8:16], 2) in (100, 110, 122, 244), "a profile without chroma and depth fields"
    _, start = read_ue(bits, 32)  # seq_parameter_set_id
    chroma, end = read_ue(bits, start)
    end += chroma == 3  # separate_colour_plane_flag
    _, end = read_ue(bits, end)
    _, end = read_ue(bits, end)
    fields = ue(chroma_format_idc) + ("0" if chroma_format_idc == 3 else "") + ue(depth - 8) + ue(depth - 8)
    return unit_of_bits(bits[:8] + f"{244:08b}" + bits[16:start] + fields + bits[end:])


def h265_window_field(bits):
    """Where the conformance window (its flag, and four offsets when set)
    begins and ends in an H.265 sequence parameter set's bits."""
    _, start = h265_size_field(bits)
    end = start + 1
    if bits[start] == "1":
        for _ in range(4):
            _, end = read_ue(bits, end)
    return start, end


def h265_sps_with_window(sps, left, right, top, bottom):
    """The set with a conformance window of the offsets given (in chroma
    samples: two rows or columns each in 4:2:0)."""
    bits = payload_bits(sps)
    start, end = h265_window_field(bits)
    return unit_of_bits(bits[:start] + "1" + "".join(ue(offset) for offset in (left, right, top, bottom)) + bits[end:])


def h265_sps_with_depth(sps, depth):
    """The set with luma and chroma bit depths replaced."""
    bits = payload_bits(sps)
    _, at = h265_window_field(bits)
    _, end = read_ue(bits, at)
    _, end = read_ue(bits, end)
    return unit_of_bits(bits[:at] + ue(depth - 8) + ue(depth - 8) + bits[end:])
