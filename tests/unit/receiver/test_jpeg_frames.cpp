#include "jpeg_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame header of three components with the marker code and size.
Bytes frame(uint8_t code, uint16_t height, uint16_t width) {
    return {0xFF, code, 0x00, 0x11, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
            static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x03, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
}

const Bytes SOI = {0xFF, 0xD8};
const Bytes EOI = {0xFF, 0xD9};
const Bytes APP0 = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
// A scan header and entropy-coded data with a stuffed 0xFF and a restart marker.
const Bytes SCAN = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,
                    0x12, 0xFF, 0x00, 0xC0, 0x9C, 0x40, 0xFF, 0xD0, 0x34};

// A whole picture with one frame header.
Bytes picture(uint8_t code, uint16_t height, uint16_t width) { return SOI + APP0 + frame(code, height, width) + SCAN + EOI; }

TEST(JpegFrames, FindsTheLargestSizeOfEveryFrameHeader) {
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t width, height;
        bool cut;
    } cases[] = {
        {"baseline", picture(0xC0, 600, 800), 800, 600, false},
        {"progressive", picture(0xC2, 40000, 40000), 40000, 40000, false},
        {"SOF15", picture(0xCF, 10, 5000), 5000, 10, false},
        {"a second picture behind the EOI", picture(0xC0, 600, 600) + picture(0xC2, 40000, 30000), 30000, 40000,
         false},
        {"a frame header behind garbage", picture(0xC0, 600, 600) + Bytes{1, 2, 3} + frame(0xC1, 9000, 20), 600, 9000,
         false},
        {"a frame header behind fill bytes", SOI + Bytes{0xFF, 0xFF} + frame(0xC0, 5000, 5000) + SCAN + EOI, 5000, 5000,
         false},
        {"a frame header inside an APP segment", SOI + Bytes{0xFF, 0xE1, 0x00, 0x15} + frame(0xC0, 50000, 50000) + SCAN +
                                                     EOI,
         50000, 50000, false},
        {"DHT, JPG and DAC are no frames",
         SOI + frame(0xC4, 40000, 40000) + frame(0xC8, 40000, 40000) + frame(0xCC, 40000, 40000) + EOI, 0, 0, false},
        {"entropy data alone", SCAN, 0, 0, false},
        {"nothing", {}, 0, 0, false},
        {"ends inside a frame header", picture(0xC0, 600, 600) + Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x9C, 0x40, 0x9C},
         600, 600, true},
        {"ends with the marker", picture(0xC0, 600, 600) + Bytes{0xFF, 0xC0}, 600, 600, true},
        {"ends with a 0xFF", picture(0xC0, 600, 600) + Bytes{0xFF}, 600, 600, true},
        {"a lone 0xFF", {0xFF}, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_frame_sizes sizes = jpeg_largest_frame(c.bytes);
        EXPECT_EQ(sizes.width, c.width);
        EXPECT_EQ(sizes.height, c.height);
        EXPECT_EQ(sizes.cut, c.cut);
    }
}

}  // namespace
