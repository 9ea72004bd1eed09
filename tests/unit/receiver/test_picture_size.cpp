#include "picture_size.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <bit>
#include <ostream>
#include <string>
#include <vector>

void PrintTo(const picture_size &size, std::ostream *out) { *out << size.width << " x " << size.height; }

namespace {

// Parameter sets that x264enc and x265enc wrote for one black picture of the
// size named (4097 wide in 4:4:4, which 4:2:0 cannot be).
const char *const H264_1920x1080 = "67640028acd940780227e5c05a808080a0000003002000000791e30632c0";
const char *const H264_4096x4096 = "6764003cacd94010000806c05a808080a0000003002000000791e100832c";
const char *const H264_4096x4098 = "6764003cacd9401000080fe23016a0202028000003000800000301e4784020cb";
const char *const H264_4097x4096 = "67f4003c919b2802020100f08780b501010140000003004000000f23c2010658";
const char *const H264_8192x8192 = "6764003eacd940080001006c05a808080a000003000200000300791e100832c0";
const char *const H265_VPS = "40010c01ffff016000000300900000030000030078959409";
const char *const H265_1920x1080 =
    "420101016000000300900000030000030078a003c0801107cb965654a4c2fff000100016a020202080000003008000000f04";
const char *const H265_3840x2160 =
    "420101016000000300900000030000030096a001e020021c5965654a4c2fff000100016a02020208000003000800000300f040";
const char *const H265_4096x4096 =
    "4201010160000003009000000300000300b4a0008008004005965654a4c2fff000100016a020202080000003008000000f04";
const char *const H265_4160x4096 =
    "4201010160000003009000000300000300b4a0008208004005965654a4c2fff000100016a020202080000003008000000f04";
const char *const H265_8192x8192 =
    "4201010160000003009000000300000300ffa00040020008005965654a4c2fff000100016a02020208000003000800000300f040";
// A picture parameter set, a slice header's first bytes and an end of sequence.
const char *const H264_PPS = "68ebe3cb22c0";
const char *const H264_SLICE = "65888400";
const char *const H264_END_OF_SEQUENCE = "0a";

std::vector<unsigned char> bytes(const std::string &hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// An access unit in start-code form: "|" separates the units.
std::vector<unsigned char> access_unit(const std::string &units) {
    std::vector<unsigned char> out;
    size_t start = 0;
    for (;;) {
        size_t end = units.find('|', start);
        auto unit = bytes(units.substr(start, end - start));
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

std::string join(std::initializer_list<std::string> units) {
    std::string out;
    for (const auto &unit : units) out += (out.empty() ? "" : "|") + unit;
    return out;
}

// Fields as text of '0' and '1': fixed-width, and Exp-Golomb codes.
std::string bits(unsigned value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; i--) out += (value >> i & 1) ? '1' : '0';
    return out;
}

std::string ue(unsigned value) {
    int width = std::bit_width(value + 1);
    return std::string(width - 1, '0') + bits(value + 1, width);
}

std::string se(int value) { return ue(value > 0 ? 2 * value - 1 : -2 * value); }

// The hex of a unit: its header, then the payload's bits, the stop bit and
// zeros to a whole byte (no escapes: the payloads here need none).
std::string unit_hex(const std::string &header, std::string payload) {
    payload += '1';
    payload.resize((payload.size() + 7) / 8 * 8, '0');
    std::string out = header;
    const char *digits = "0123456789abcdef";
    for (size_t i = 0; i < payload.size(); i += 4) out += digits[std::stoi(payload.substr(i, 4), nullptr, 2)];
    return out;
}

// H.264 fields from seq_parameter_set_id up to max_num_ref_frames: set 0,
// and after them log2_max_frame_num_minus4 0, pic_order_cnt_type 2, one
// reference frame. High profiles add 4:2:0 at 8 bits, no transform bypass.
const std::string ID = ue(0);
const std::string TAIL = ue(0) + ue(2) + ue(1);
const std::string CHROMA_420 = ue(1) + ue(0) + ue(0) + "0";
const std::string BASELINE = ID + TAIL;
const std::string HIGH = ID + CHROMA_420 + "0" + TAIL;

// An H.264 set: profile_idc, no constraint flags, level 4.0, the fields
// given, gaps_in_frame_num_value_allowed_flag 0, the size in macroblocks and
// map units, then direct_8x8_inference_flag, no cropping, no VUI.
std::string h264_sps(unsigned profile, const std::string &fields, unsigned width_mbs, unsigned height_units,
                     bool frame_mbs_only = true) {
    return unit_hex("67", bits(profile, 8) + bits(0, 8) + bits(40, 8) + fields + "0" + ue(width_mbs - 1) +
                              ue(height_units - 1) + (frame_mbs_only ? "1" : "00") + "100");
}

// H.265 fields behind the size: no conformance window, 8-bit samples.
const std::string H265_8_BITS = "0" + ue(0) + ue(0);

// H.265 bit depths, luma and chroma, behind no conformance window.
std::string h265_depths(unsigned luma, unsigned chroma) { return "0" + ue(luma - 8) + ue(chroma - 8); }

// An H.265 set: VPS 0, the number of sub-layers, Main profile at level 3.1,
// the sub-layers' part of profile_tier_level as given, SPS id, chroma format
// (4 for 4:4:4 in separate colour planes), size and what follows it.
std::string h265_sps(unsigned sub_layers, const std::string &sub_layer_part, unsigned id, unsigned chroma,
                     unsigned width, unsigned height, const std::string &behind_size = H265_8_BITS) {
    std::string profile = "00" "0" "00001" + bits(0x60000000, 32) + "1000" + std::string(44, '0');
    std::string chroma_format = chroma == 3 || chroma == 4 ? ue(3) + (chroma == 4 ? "1" : "0") : ue(chroma);
    return unit_hex("4201", "0000" + bits(sub_layers - 1, 3) + "1" + profile + bits(93, 8) + sub_layer_part +
                                ue(id) + chroma_format + ue(width) + ue(height) + behind_size);
}

// H.264 High profile fields from the set id on with a chroma format and bit
// depth (luma and chroma alike).
std::string h264_depth(unsigned id, unsigned chroma, unsigned depth) {
    return ue(id) + ue(chroma) + (chroma == 3 ? "0" : "") + ue(depth - 8) + ue(depth - 8) + "0" "0" + TAIL;
}

class PictureSize : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(PictureSize, JudgesTheCodedSizeOfEverySequenceParameterSetAgainstTheCap) {
    struct Case {
        const char *name;
        bool h265;
        std::string units;
        picture_check::verdict_kind verdict;
        picture_size size;
    };
    // Scaling lists: the first 4x4 list written out, the second its default
    // (a first delta that makes 0), the rest predicted; for 4:4:4 the first
    // 8x8 list written out and four more 8x8 lists.
    std::string lists_420 = "1" "1";
    for (int i = 0; i < 16; i++) lists_420 += se(1);
    lists_420 += "1" + se(-8) + "0000" + "00";
    const std::string lists_444 = "1" "1" + se(-8) + std::string(5, '0') + "1" + se(3) + se(-3) + std::string(62, '1') +
                                  std::string(5, '0');
    // Three sub-layers: the first with its profile and level, the second
    // with its level, the flags padded to eight sub-layers.
    const std::string three_sub_layers = "11" "01" + std::string(12, '0') + std::string(88, '0') + bits(90, 8) +
                                         bits(60, 8);
    const Case cases[] = {
        {"1080p, coded in whole macroblocks", false, join({H264_1920x1080, H264_PPS, H264_SLICE}),
         picture_check::within, {1920, 1088}},
        {"4096 x 4096 is the cap", false, join({H264_4096x4096, H264_PPS}), picture_check::within, {4096, 4096}},
        {"4097 wide is refused", false, H264_4097x4096, picture_check::above, {4112, 4096}},
        {"4098 high is refused", false, H264_4096x4098, picture_check::above, {4096, 4112}},
        {"8192 x 8192 is refused", false, join({H264_8192x8192, H264_PPS, H264_SLICE}), picture_check::above,
         {8192, 8192}},
        {"a frame without parameter sets", false, H264_SLICE, picture_check::no_parameter_sets, {}},
        {"a large set after a small one in one unit", false, join({H264_1920x1080, H264_PPS, H264_8192x8192}),
         picture_check::above, {8192, 8192}},
        {"a small set after a large one in one unit", false, join({H264_8192x8192, H264_PPS, H264_1920x1080}),
         picture_check::above, {8192, 8192}},
        {"a large set behind a slice", false, join({H264_SLICE, H264_8192x8192}), picture_check::above,
         {8192, 8192}},
        {"a large set behind an end of sequence", false, join({H264_END_OF_SEQUENCE, H264_8192x8192}),
         picture_check::above, {8192, 8192}},
        {"baseline", false, h264_sps(66, BASELINE, 120, 68), picture_check::within, {1920, 1088}},
        {"High profile with scaling lists", false, h264_sps(100, ID + CHROMA_420 + lists_420 + TAIL, 80, 45),
         picture_check::within, {1280, 720}},
        {"4:4:4 with six 8x8 scaling lists", false,
         h264_sps(244, ID + ue(3) + "0" + ue(2) + ue(2) + "0" + lists_444 + TAIL, 64, 48), picture_check::within,
         {1024, 768}},
        {"a picture order cycle", false,
         h264_sps(66, ID + ue(0) + ue(1) + "0" + se(-3) + se(5) + ue(3) + se(1) + se(2) + se(-1) + ue(1), 120, 68),
         picture_check::within, {1920, 1088}},
        {"fields: map units of two macroblocks", false, h264_sps(77, BASELINE, 120, 34, false),
         picture_check::within, {1920, 1088}},
        {"fields above the cap", false, h264_sps(77, BASELINE, 120, 130, false), picture_check::above,
         {1920, 4160}},
        {"H.265 1080p", true, join({H265_VPS, H265_1920x1080}), picture_check::within, {1920, 1088}},
        {"H.265 4K", true, join({H265_VPS, H265_3840x2160}), picture_check::within, {3840, 2160}},
        {"H.265 4096 x 4096", true, join({H265_VPS, H265_4096x4096}), picture_check::within, {4096, 4096}},
        {"H.265 4160 wide is refused", true, join({H265_VPS, H265_4160x4096}), picture_check::above, {4160, 4096}},
        {"H.265 8192 x 8192 is refused", true, join({H265_VPS, H265_8192x8192}), picture_check::above,
         {8192, 8192}},
        {"H.265 sub-layers", true, h265_sps(3, three_sub_layers, 0, 1, 2732, 2048), picture_check::within,
         {2732, 2048}},
        {"H.265 sub-layers above the cap", true, h265_sps(3, three_sub_layers, 0, 1, 2048, 8192),
         picture_check::above, {2048, 8192}},
        {"H.265 4:4:4", true, h265_sps(1, "", 0, 3, 1024, 768), picture_check::within, {1024, 768}},
        // The bit depths the decoder hands on, and set ids that FFmpeg reads as 31.
        {"10-bit 4:0:0", false, h264_sps(100, h264_depth(0, 0, 10), 20, 15), picture_check::within, {320, 240}},
        {"12-bit 4:2:2", false, h264_sps(122, h264_depth(0, 2, 12), 20, 15), picture_check::within, {320, 240}},
        {"12-bit 4:4:4", false, h264_sps(244, h264_depth(0, 3, 12), 20, 15), picture_check::within, {320, 240}},
        {"set id 31", false, h264_sps(66, ue(31) + TAIL, 20, 15), picture_check::within, {320, 240}},
        {"set id 34, read as 31", false, h264_sps(100, h264_depth(34, 1, 8), 20, 15), picture_check::within,
         {320, 240}},
        {"H.265 10-bit 4:2:0", true, h265_sps(1, "", 0, 1, 320, 240, h265_depths(10, 10)), picture_check::within,
         {320, 240}},
        {"H.265 12-bit 4:4:4 behind a conformance window", true,
         h265_sps(1, "", 0, 3, 320, 256, "1" + ue(0) + ue(0) + ue(0) + ue(8) + ue(4) + ue(4)),
         picture_check::within, {320, 256}},
        {"H.265 8-bit 4:0:0 whose chroma depth does not count", true,
         h265_sps(1, "", 0, 0, 320, 240, h265_depths(8, 10)), picture_check::within, {320, 240}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        picture_size_reader reader;
        auto unit = access_unit(c.units);
        picture_check check = reader.check(unit, c.h265, 4096);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.size, c.size);
        EXPECT_EQ(check.reason, nullptr) << check.reason;
    }
}

// Sets whose size the reader cannot tell as the decoder reads it are
// refused, each with its reason.
TEST_F(PictureSize, RefusesWhatItCannotReadAsTheDecoderReadsIt) {
    struct Case {
        bool h265;
        std::string units;
        const char *reason;
    };
    const Case cases[] = {
        {false, std::string(H264_8192x8192).substr(0, 10), "ends before its picture size"},
        {true, join({H265_VPS, std::string(H265_8192x8192).substr(0, 30)}), "ends before its picture size"},
        {false, h264_sps(66, BASELINE, 65536, 68), "an Exp-Golomb code is longer than 32 bits"},
        {true, h265_sps(1, "", 0, 1, 65535, 1080), "an Exp-Golomb code is longer than 32 bits"},
        {true, h265_sps(1, "", 0, 1, 0, 1080), "the picture is 0 pixels wide or high"},
        {true, h265_sps(1, "", 0, 1, 1920, 0), "the picture is 0 pixels wide or high"},
        {false, h264_sps(134, HIGH, 120, 68), "H.264 profile_idc 134 is read differently"},
        {false, h264_sps(135, HIGH, 120, 68), "H.264 profile_idc 135 is read differently"},
        {false, h264_sps(139, HIGH, 120, 68), "H.264 profile_idc 139 is read differently"},
        {false, h264_sps(144, HIGH, 120, 68), "H.264 profile_idc 144 is read differently"},
        {false, h264_sps(66, ue(35) + TAIL, 120, 68), "sequence parameter set id"},
        {false, h264_sps(100, ID + ue(4) + ue(0) + ue(0) + "00" + TAIL, 120, 68), "chroma_format_idc"},
        {false, h264_sps(244, ID + ue(3) + "1" + ue(0) + ue(0) + "00" + TAIL, 120, 68), "separate colour planes"},
        {false, h264_sps(110, ID + ue(1) + ue(2) + ue(0) + "00" + TAIL, 120, 68), "bit depth"},
        {false, h264_sps(110, ID + ue(1) + ue(7) + ue(7) + "00" + TAIL, 120, 68), "bit depth"},
        {false, h264_sps(100, ID + CHROMA_420 + "1" + "1" + se(128) + TAIL, 120, 68), "scaling list delta"},
        {false, h264_sps(66, ID + ue(13) + ue(2) + ue(1), 120, 68), "log2_max_frame_num"},
        {false, h264_sps(66, ID + ue(0) + ue(0) + ue(13) + ue(1), 120, 68), "log2_max_pic_order_cnt_lsb"},
        {false, h264_sps(66, ID + ue(0) + ue(3) + ue(1), 120, 68), "pic_order_cnt_type"},
        {false, h264_sps(66, ID + ue(0) + ue(1) + "0" + se(0) + se(0) + ue(256) + std::string(256, '1') + ue(1), 120,
                         68),
         "picture order cycle"},
        {false, h264_sps(66, ID + ue(0) + ue(2) + ue(17), 120, 68), "more than 16 reference frames"},
        {false, h264_sps(66, BASELINE, 8192, 68), "macroblock count"},
        {true, h265_sps(8, "", 0, 1, 1920, 1080), "more than 7 sub-layers"},
        {true, h265_sps(1, "", 16, 1, 1920, 1080), "sequence parameter set id"},
        {true, h265_sps(1, "", 0, 5, 1920, 1080), "chroma_format_idc"},
        // Bit depths the decoder decodes but cannot hand on, or refuses.
        {false, "676e0028a48b40a0fc80", "cannot output pictures of 9-bit samples"},
        {false, h264_sps(100, h264_depth(0, 0, 9), 20, 15), "cannot output pictures of 9-bit samples"},
        {false, h264_sps(244, h264_depth(0, 3, 9), 20, 15), "cannot output pictures of 9-bit samples"},
        {false, h264_sps(122, h264_depth(0, 2, 14), 20, 15), "cannot output pictures of 14-bit samples"},
        {false, h264_sps(110, h264_depth(0, 1, 11), 20, 15), "the bit depth is out of the decoder's range"},
        {false, h264_sps(110, h264_depth(0, 1, 13), 20, 15), "the bit depth is out of the decoder's range"},
        {true, h265_sps(1, "", 0, 1, 320, 240, h265_depths(9, 9)), "cannot output pictures of 9-bit samples"},
        {true, h265_sps(1, "", 0, 0, 320, 240, h265_depths(10, 10)), "cannot output 4:0:0 pictures of 10-bit"},
        {true, h265_sps(1, "", 0, 0, 320, 240, h265_depths(12, 8)), "cannot output 4:0:0 pictures of 12-bit"},
        {true, h265_sps(1, "", 0, 4, 320, 240, h265_depths(10, 10)), "cannot output 4:0:0 pictures of 10-bit"},
        {true, h265_sps(1, "", 0, 1, 320, 240, h265_depths(11, 11)), "the bit depth is out of the decoder's range"},
        {true, h265_sps(1, "", 0, 3, 320, 240, h265_depths(14, 14)), "the bit depth is out of the decoder's range"},
        {true, h265_sps(1, "", 0, 1, 320, 240, h265_depths(10, 8)), "the bit depth is out of the decoder's range"},
        {true, h265_sps(1, "", 0, 1, 320, 240, "1" + ue(0) + ue(0)), "ends before its bit depth"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.units);
        picture_size_reader reader;
        auto unit = access_unit(c.units);
        picture_check check = reader.check(unit, c.h265, 4096);
        EXPECT_EQ(check.verdict, picture_check::unreadable);
        ASSERT_NE(check.reason, nullptr);
        EXPECT_NE(std::string(check.reason).find(c.reason), std::string::npos) << check.reason;
    }
}

// FFmpeg reads an H.264 set again from its raw bytes, escapes kept, when it
// cannot use it as read first; that size is judged too. This set's escape
// (a 00 00 03 put behind profile_idc 0 and the constraint flags) shifts the
// raw reading by the level byte, which it reads as its first fields
// (11010111: set 0, log2_max_frame_num_minus4 0, pic_order_cnt_type 1, and
// three flags and offsets); its picture order cycle then takes three of the
// fields read first, and its size comes out of the first reading's offsets.
TEST_F(PictureSize, JudgesTheRawReadingOfAnEscapedSet) {
    std::string first_reading = ue(3) + ue(0) + ue(1) + "1" + se(0) + std::string(10, '0') + "1" +
                                std::string(10, '0') + ue(255) + se(1) + std::string(254, '1') + ue(0) + "0" +
                                ue(119) + ue(67) + "1" + "100";
    std::string unit = unit_hex("67" "00" "00" "03", "11010111" + first_reading);
    picture_size_reader reader;
    auto units = access_unit(unit);
    picture_check check = reader.check(units, false, 4096);
    EXPECT_EQ(check.verdict, picture_check::above);
    EXPECT_EQ(check.size, (picture_size{8192, 8192}));
    // Without the escape only the first reading counts.
    units = access_unit(unit_hex("67" "00" "00", "11010111" + first_reading));
    check = reader.check(units, false, 4096);
    EXPECT_EQ(check.verdict, picture_check::within);
    EXPECT_EQ(check.size, (picture_size{1920, 1088}));
}

TEST_F(PictureSize, ThreeByteStartCodesAndALargerCap) {
    picture_size_reader reader;
    auto unit = access_unit(H264_8192x8192);
    unit.erase(unit.begin());
    EXPECT_EQ(reader.check(unit, false, 4096).verdict, picture_check::above);
    EXPECT_EQ(reader.check(unit, false, 8192).verdict, picture_check::within);
}

TEST(PictureCap, AdmitsEveryAnnouncedSizeAndAtLeast4096) {
    struct Case {
        unsigned width, height, cap;
    };
    const Case cases[] = {
        {0, 0, 4096},        {1920, 1080, 4096}, {3840, 2160, 4096}, {4096, 4096, 4096},
        {5000, 3000, 5056},  {1080, 9999, 10048}, {9999, 9999, 10048},
    };
    for (const auto &c : cases) EXPECT_EQ(picture_cap(c.width, c.height), c.cap) << c.width << "x" << c.height;
}

} // namespace
