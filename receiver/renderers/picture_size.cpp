#include "picture_size.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace {

// Reads bits, most significant first, up to a length in bits. The first
// failure sticks: every later read gives 0, so that a reading runs on to its
// end without branching at each field, and reports that first failure.
class bit_reader {
public:
    enum failure_kind {
        none,
        ended,     // past the length: the decoder rejects such a reading too
        refused,    // a value the decoder refuses there: it reads no further
        unreadable, // the reader cannot tell what the decoder reads
        unshown     // a value the decoder takes but has no GStreamer picture format for
    };

    bit_reader(std::span<const unsigned char> bytes, size_t length) : bytes_(bytes), length_(length) {}

    uint32_t bits(unsigned n) {
        uint32_t value = 0;
        while (n-- > 0) value = value << 1 | bit();
        return value;
    }

    void skip(unsigned n) {
        while (n-- > 0 && failure_ == none) bit();
    }

    // ue(v). Up to 15 leading zeros: every field before the size fits, and
    // FFmpeg's readers read such codes exactly (or refuse their values).
    uint32_t ue() {
        unsigned zeros = 0;
        while (failure_ == none && bit() == 0) {
            if (++zeros == 16) fail(unreadable, "an Exp-Golomb code is longer than 32 bits");
        }
        if (failure_ != none) return 0;
        return (1u << zeros) - 1 + bits(zeros);
    }

    int32_t se() {
        uint32_t code = ue();
        return code & 1 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }

    // Records a failure unless an earlier one stands.
    void fail_if(bool condition, failure_kind kind, const char *why) {
        if (condition) fail(kind, why);
    }

    // What a reading that runs past the length ends before.
    void reading_to(const char *ended_why) { ended_why_ = ended_why; }

    bool failed() const { return failure_ != none; }
    failure_kind failure() const { return failure_; }
    const char *why() const { return why_; }

private:
    unsigned bit() {
        if (failure_ != none) return 0;
        if (at_ >= length_) {
            fail(ended, ended_why_);
            return 0;
        }
        unsigned value = bytes_[at_ / 8] >> (7 - at_ % 8) & 1u;
        ++at_;
        return value;
    }

    void fail(failure_kind kind, const char *why) {
        if (failure_ != none) return;
        failure_ = kind;
        why_ = why;
    }

    std::span<const unsigned char> bytes_;
    size_t length_;
    size_t at_ = 0;
    failure_kind failure_ = none;
    const char *why_ = nullptr;
    const char *ended_why_ = "the sequence parameter set ends before its picture size";
};

// One reading of a sequence parameter set: its coded size, or why none.
struct sps_reading {
    std::optional<picture_size> size;
    bit_reader::failure_kind failure = bit_reader::none;
    const char *why = nullptr;
};

sps_reading reading_of(const bit_reader &r, picture_size size) {
    if (r.failed()) return {std::nullopt, r.failure(), r.why()};
    if (size.width == 0 || size.height == 0) {
        return {std::nullopt, bit_reader::unreadable, "the picture is 0 pixels wide or high"};
    }
    return {size};
}

// The profiles whose sets GStreamer's parser and FFmpeg read from different
// bits: each reads chroma_format_idc, bit depths and scaling lists for some
// of them only.
const char *read_differently(unsigned profile_idc) {
    switch (profile_idc) {
    case 134: return "H.264 profile_idc 134 is read differently by the stream's parser and its decoder";
    case 135: return "H.264 profile_idc 135 is read differently by the stream's parser and its decoder";
    case 139: return "H.264 profile_idc 139 is read differently by the stream's parser and its decoder";
    case 144: return "H.264 profile_idc 144 is read differently by the stream's parser and its decoder";
    default: return nullptr;
    }
}

// What a bit depth the decoder reads means for its pictures (measured with
// gst-libav 1.22 over FFmpeg 5.1 behind h264parse/h265parse and decodebin):
// nullptr when they leave the decoder; else why they do not. FFmpeg decodes
// H.264 at 8 to 14 bits except 11 and 13, H.265 at 8, 9, 10 and 12 (4:0:0 as
// gray), but gst-libav has no picture format for 9 or 14 bits, nor for gray
// deeper than 8: the decoder fails to allocate ("Unable to allocate memory")
// and the next access unit pushed into it crashes it.
struct depth_verdict {
    bit_reader::failure_kind kind = bit_reader::none;
    const char *why = nullptr;
};

depth_verdict depth_output(unsigned depth, bool gray, bool h265) {
    switch (depth) {
    case 8: return {};
    case 9: return {bit_reader::unshown, "the decoder cannot output pictures of 9-bit samples"};
    case 10:
        if (!gray) return {};
        return {bit_reader::unshown, "the decoder cannot output 4:0:0 pictures of 10-bit samples"};
    case 12:
        if (!gray) return {};
        return {bit_reader::unshown, "the decoder cannot output 4:0:0 pictures of 12-bit samples"};
    case 14:
        if (!h265) return {bit_reader::unshown, "the decoder cannot output pictures of 14-bit samples"};
        break;
    default: break;
    }
    return {bit_reader::refused, "the bit depth is out of the decoder's range"};
}

void check_depth(bit_reader &r, unsigned depth, bool gray, bool h265) {
    depth_verdict verdict = depth_output(depth, gray, h265);
    r.fail_if(verdict.kind != bit_reader::none, verdict.kind, verdict.why);
}

// The profiles for which FFmpeg reads chroma_format_idc, the bit depths and
// the scaling lists (144 among them, 134, 135 and 139 not).
bool reads_chroma_format(unsigned profile_idc) {
    constexpr unsigned profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 144};
    return std::ranges::find(profiles, profile_idc) != std::end(profiles);
}

void skip_scaling_list(bit_reader &r, int size) {
    if (!r.bits(1)) return;
    int last = 8, next = 8;
    for (int i = 0; i < size && next != 0 && !r.failed(); i++) {
        int32_t delta = r.se();
        r.fail_if(delta < -128 || delta > 127, bit_reader::refused, "a scaling list delta is out of the decoder's range");
        next = (last + delta) & 0xff;
        if (next != 0) last = next;
    }
}

// FFmpeg's get_ue_golomb refuses codes of 13 leading zeros or more.
constexpr uint32_t ffmpeg_ue_max = 8190;

// An H.264 sequence parameter set behind its NAL header, read as FFmpeg's
// ff_h264_decode_seq_parameter_set reads it up to the picture size.
sps_reading read_h264(std::span<const unsigned char> bytes, size_t length) {
    bit_reader r(bytes, length);
    unsigned profile_idc = r.bits(8);
    r.fail_if(read_differently(profile_idc) != nullptr, bit_reader::unreadable, read_differently(profile_idc));
    r.skip(16); // constraint flags, reserved bits, level_idc
    // FFmpeg reads the id with get_ue_golomb_31, whose table reads codes of up
    // to 9 bits exactly and then one of 11 bits as 31 for 31 to 34 (the code's
    // length right, so that the fields behind follow as written) and as 32,
    // out of range, for 35 and up.
    r.fail_if(r.ue() > 34, bit_reader::refused, "the sequence parameter set id is out of the decoder's range");
    if (reads_chroma_format(profile_idc)) {
        uint32_t chroma_format_idc = r.ue();
        r.fail_if(chroma_format_idc > 3, bit_reader::refused, "chroma_format_idc is out of the decoder's range");
        if (chroma_format_idc == 3) {
            r.fail_if(r.bits(1) == 1, bit_reader::refused, "the decoder does not decode separate colour planes");
        }
        uint32_t luma_depth = r.ue(), chroma_depth = r.ue();
        r.fail_if(luma_depth != chroma_depth, bit_reader::refused, "the bit depth is out of the decoder's range");
        // FFmpeg decodes 4:0:0 into 4:2:0 pictures.
        check_depth(r, luma_depth + 8, false, false);
        r.skip(1); // qpprime_y_zero_transform_bypass_flag
        if (r.bits(1)) {
            for (int i = 0; i < 6; i++) skip_scaling_list(r, 16);
            for (int i = 0; i < (chroma_format_idc == 3 ? 6 : 2); i++) skip_scaling_list(r, 64);
        }
    }
    r.fail_if(r.ue() > 12, bit_reader::refused, "log2_max_frame_num is out of the decoder's range");
    uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.fail_if(r.ue() > 12, bit_reader::refused, "log2_max_pic_order_cnt_lsb is out of the decoder's range");
    } else if (poc_type == 1) {
        r.skip(1); // delta_pic_order_always_zero_flag
        r.se();    // offset_for_non_ref_pic
        r.se();    // offset_for_top_to_bottom_field
        uint32_t cycle = r.ue();
        // FFmpeg keeps at most 255 offsets.
        r.fail_if(cycle > 255, bit_reader::refused, "the picture order cycle is longer than the decoder takes");
        for (uint32_t i = 0; i < cycle && !r.failed(); i++) r.se();
    } else {
        r.fail_if(poc_type != 2, bit_reader::refused, "pic_order_cnt_type is out of the decoder's range");
    }
    r.fail_if(r.ue() > 16, bit_reader::refused, "the decoder refuses more than 16 reference frames");
    r.skip(1); // gaps_in_frame_num_value_allowed_flag
    uint32_t width_mbs = r.ue(), height_units = r.ue();
    r.fail_if(width_mbs > ffmpeg_ue_max || height_units > ffmpeg_ue_max, bit_reader::refused,
              "the macroblock count is out of the decoder's range");
    unsigned frame_mbs_only = r.bits(1);
    // A map unit is a pair of macroblocks, one per field, unless frames are
    // coded in frame macroblocks only.
    return reading_of(r, {16 * (width_mbs + 1), 16 * (height_units + 1) * (2 - frame_mbs_only)});
}

// An H.265 sequence parameter set behind its NAL header, read as FFmpeg's
// ff_hevc_parse_sps reads it up to the bit depths, which follow the size.
sps_reading read_h265(std::span<const unsigned char> bytes, size_t length) {
    bit_reader r(bytes, length);
    r.skip(4); // sps_video_parameter_set_id
    unsigned sub_layers = r.bits(3) + 1;
    r.fail_if(sub_layers > 7, bit_reader::refused, "the decoder refuses more than 7 sub-layers");
    r.skip(1); // sps_temporal_id_nesting_flag
    // profile_tier_level: the general profile (88 bits whatever the profile)
    // and level, then each sub-layer's flags, their padding to 8 and what the
    // flags announce.
    constexpr unsigned profile_bits = 88, level_bits = 8;
    r.skip(profile_bits + level_bits);
    unsigned profile_present = 0, level_present = 0;
    for (unsigned i = 0; i + 1 < sub_layers; i++) {
        profile_present |= r.bits(1) << i;
        level_present |= r.bits(1) << i;
    }
    if (sub_layers > 1) r.skip(2 * (9 - sub_layers));
    for (unsigned i = 0; i + 1 < sub_layers; i++) {
        if (profile_present >> i & 1) r.skip(profile_bits);
        if (level_present >> i & 1) r.skip(level_bits);
    }
    r.fail_if(r.ue() > 15, bit_reader::refused, "the sequence parameter set id is out of the decoder's range");
    uint32_t chroma_format_idc = r.ue();
    r.fail_if(chroma_format_idc > 3, bit_reader::refused, "chroma_format_idc is out of the decoder's range");
    // FFmpeg decodes separate colour planes as three gray pictures.
    if (chroma_format_idc == 3 && r.bits(1) == 1) chroma_format_idc = 0;
    uint32_t width = r.ue(), height = r.ue();
    r.reading_to("the sequence parameter set ends before its bit depth");
    if (r.bits(1)) { // conformance_window_flag: the four offsets
        for (int i = 0; i < 4; i++) r.ue();
    }
    uint32_t luma_depth = r.ue(), chroma_depth = r.ue();
    // Gray pictures have no chroma depth to match.
    r.fail_if(chroma_format_idc != 0 && luma_depth != chroma_depth, bit_reader::refused,
              "the bit depth is out of the decoder's range");
    check_depth(r, luma_depth + 8, chroma_format_idc == 0, true);
    return reading_of(r, {width, height});
}

// The next 00 00 01 or 00 00 02 at or after `from` (its first byte), or the
// end: where FFmpeg ends a unit.
size_t next_boundary(std::span<const unsigned char> data, size_t from) {
    size_t i = from + 2;
    while (i < data.size()) {
        if (data[i] > 2) {
            i += 3; // no boundary ends here, nor at the next two bytes
        } else if (data[i] != 0 && data[i - 1] == 0 && data[i - 2] == 0) {
            return i - 2;
        } else {
            i++;
        }
    }
    return data.size();
}

// The unit with every 00 00 03 turned into 00 00, as FFmpeg removes the
// emulation-prevention bytes (whatever follows them).
std::vector<unsigned char> unescaped(std::span<const unsigned char> unit) {
    std::vector<unsigned char> out;
    out.reserve(unit.size());
    for (size_t i = 0; i < unit.size();) {
        if (i + 2 < unit.size() && unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 3) {
            out.insert(out.end(), {0, 0});
            i += 3;
        } else {
            out.push_back(unit[i++]);
        }
    }
    return out;
}

// The bits of an unescaped unit up to its stop bit, trailing zero bytes
// dropped, as FFmpeg limits its reading.
size_t bits_before_stop_bit(std::span<const unsigned char> unit) {
    size_t size = unit.size();
    while (size > 0 && unit[size - 1] == 0) size--;
    if (size == 0) return 0;
    return size * 8 - (std::countr_zero(static_cast<unsigned>(unit[size - 1])) + 1);
}

// The payload behind a unit's header, and its length in bits from the unit's.
std::span<const unsigned char> payload(std::span<const unsigned char> unit, size_t header) {
    return unit.subspan(std::min(header, unit.size()));
}

size_t payload_bits(size_t unit_bits, size_t header) { return unit_bits > header * 8 ? unit_bits - header * 8 : 0; }

} // namespace

unsigned picture_cap(unsigned announced_width, unsigned announced_height) {
    unsigned side = std::max({picture_min_cap, announced_width, announced_height});
    return (side + 63) / 64 * 64;
}

// Walks the access unit's NAL units as FFmpeg splits them: each begins behind
// a 00 00 01 (whatever a unit before claims to be, such as an end of
// sequence) and ends at the next 00 00 01 or 00 00 02.
picture_check picture_size_reader::check(std::span<const unsigned char> access_unit, bool h265, unsigned cap) const {
    const size_t header = h265 ? 2 : 1;
    auto above = [cap](picture_size size) { return size.width > cap || size.height > cap; };
    picture_check result;
    size_t at = 0;
    for (;;) {
        size_t code = next_boundary(access_unit, at);
        if (code == access_unit.size()) break;
        at = code + 3;
        if (access_unit[code + 2] != 1) continue; // 00 00 02 begins no unit
        size_t end = next_boundary(access_unit, at);
        auto unit = access_unit.subspan(at, end - at);
        at = end;
        bool sps = !unit.empty() && (h265 ? (unit[0] >> 1 & 0x3f) == 33 : (unit[0] & 0x1f) == 7);
        if (!sps) continue;
        auto rbsp = unescaped(unit);
        auto read = h265 ? read_h265 : read_h264;
        sps_reading first = read(payload(rbsp, header), payload_bits(bits_before_stop_bit(rbsp), header));
        if (!first.size) return {picture_check::unreadable, {}, first.why};
        if (above(*first.size)) return {picture_check::above, *first.size};
        result = {picture_check::within, *first.size};
        // FFmpeg's second reading of an H.264 set it cannot use as read: its
        // raw bytes, escapes kept, to the unit's end.
        if (h265 || rbsp.size() == unit.size()) continue;
        sps_reading raw = read_h264(payload(unit, header), payload_bits(unit.size() * 8, header));
        if (raw.size && above(*raw.size)) return {picture_check::above, *raw.size};
        // One that ends early or holds a value the decoder refuses is one the
        // decoder cannot use either.
        if (!raw.size && (raw.failure == bit_reader::unreadable || raw.failure == bit_reader::unshown)) {
            return {picture_check::unreadable, {}, raw.why};
        }
    }
    return result;
}
