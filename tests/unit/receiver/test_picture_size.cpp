#include "picture_size.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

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
    const Case cases[] = {
        {"1080p, coded in whole macroblocks", false, join({H264_1920x1080, H264_PPS, H264_SLICE}),
         picture_check::within, {1920, 1088}},
        {"4096 x 4096 is the cap", false, join({H264_4096x4096, H264_PPS}), picture_check::within, {4096, 4096}},
        {"4097 wide is refused", false, H264_4097x4096, picture_check::above, {4112, 4096}},
        {"4098 high is refused", false, H264_4096x4098, picture_check::above, {4096, 4112}},
        {"8192 x 8192 is refused", false, join({H264_8192x8192, H264_PPS, H264_SLICE}), picture_check::above,
         {8192, 8192}},
        {"a frame without parameter sets", false, H264_SLICE, picture_check::no_parameter_sets, {}},
        {"a parameter set cut short does not parse", false, std::string(H264_8192x8192).substr(0, 10),
         picture_check::no_parameter_sets, {}},
        {"a large set after a small one in one unit", false, join({H264_1920x1080, H264_PPS, H264_8192x8192}),
         picture_check::above, {8192, 8192}},
        {"a large set behind a slice", false, join({H264_SLICE, H264_8192x8192}), picture_check::above,
         {8192, 8192}},
        {"a large set behind an end of sequence", false, join({H264_END_OF_SEQUENCE, H264_8192x8192}),
         picture_check::above, {8192, 8192}},
        {"H.265 1080p", true, join({H265_VPS, H265_1920x1080}), picture_check::within, {1920, 1088}},
        {"H.265 4K", true, join({H265_VPS, H265_3840x2160}), picture_check::within, {3840, 2160}},
        {"H.265 4096 x 4096", true, join({H265_VPS, H265_4096x4096}), picture_check::within, {4096, 4096}},
        {"H.265 4160 wide is refused", true, join({H265_VPS, H265_4160x4096}), picture_check::above, {4160, 4096}},
        {"H.265 8192 x 8192 is refused", true, join({H265_VPS, H265_8192x8192}), picture_check::above,
         {8192, 8192}},
        {"H.265 set cut short", true, join({H265_VPS, std::string(H265_8192x8192).substr(0, 30)}),
         picture_check::no_parameter_sets, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        picture_size_reader reader;
        auto unit = access_unit(c.units);
        picture_check check = reader.check(unit, c.h265, 4096);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.size, c.size);
    }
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
