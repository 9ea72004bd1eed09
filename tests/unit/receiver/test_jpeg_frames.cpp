/*
 * Checks jpeg_largest_frame against JPEG byte streams assembled from small builders. The SOI,
 * APP0, SCAN and EOI constants are joined with operator+, frame headers come from frame and
 * frame_of, and length-prefixed segments come from segment. The first test reads the walk result
 * and the width and height reported; the second reads the first frame header the decoder cannot
 * take. Each case table runs under SCOPED_TRACE so a failure names its case. The expected width
 * and height are maxima over every picture of one buffer, each dimension on its own.
 */
#include "jpeg_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value and appends to that copy, so chains such as SOI + APP0 + frame(...)
// build a fresh buffer and never touch the constants.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame header of three components with the marker code and size.
Bytes frame(uint8_t code, uint16_t height, uint16_t width) {
    // Bytes 2 and 3 hold the length 0x0011, that is 17: 8 header bytes plus 3 for each of the
    // three components, as frame_of computes it. Height goes before width, each big-endian, so
    // frame(0xC0, 600, 800) reports width 800 and height 600.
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

// A segment of the given marker code around the payload.
Bytes segment(uint8_t code, const Bytes &payload) {
    // The length field counts its own two bytes but not the marker, so a 19-byte fake_frame
    // payload gives 21.
    const size_t length = payload.size() + 2;
    return Bytes{0xFF, code, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)} + payload;
}

// The payload without its marker and length: what a comment or an ICC
// profile may hold by chance.
Bytes fake_frame(uint16_t height, uint16_t width) { return frame(0xC0, height, width); }

// Holds 0xFF 0xC0 pairs that look like frame markers, yet the case expects not_jpeg. Here, as with
// the fill byte before the SOI, a buffer that does not open with SOI is expected to give not_jpeg.
const Bytes PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R',
                             0xFF, 0xC0, 0xFF, 0xDF, 0xFF, 0xC0, 0xFF, 0xFF};

// Widths and heights are maxima taken per dimension. A 600x600 picture followed, after trailing
// bytes, by one 20 wide and 9000 high yields width 600 and height 9000. Headers inside APP, ICC or
// comment segments are passed over by their lengths. A cut walk still reports any size read before
// the end.
TEST(JpegFrames, WalksThePicturesByTheirSegments) {
    // Short aliases keep the table compact; whole, not_jpeg, malformed and cut are the four
    // outcomes these cases expect.
    constexpr jpeg_walk WHOLE = jpeg_walk::whole, NOT_JPEG = jpeg_walk::not_jpeg, MALFORMED = jpeg_walk::malformed,
                        CUT = jpeg_walk::cut;
    struct Case {
        const char *name;
        Bytes bytes;
        jpeg_walk walk;
        // Expected sizes are zero when no frame header is counted, as in the APP segment case and
        // the DHT, JPG and DAC case.
        uint32_t width, height;
    } cases[] = {
        {"baseline", picture(0xC0, 600, 800), WHOLE, 800, 600},
        {"progressive", picture(0xC2, 40000, 40000), WHOLE, 40000, 40000},
        {"SOF15", picture(0xCF, 10, 5000), WHOLE, 5000, 10},
        {"a second picture behind the EOI", picture(0xC0, 600, 600) + picture(0xC2, 40000, 30000), WHOLE, 30000,
         40000},
        {"a second picture behind trailing bytes", picture(0xC0, 600, 600) + Bytes{0, 0, 0xFF} + picture(0xC1, 9000, 20),
         WHOLE, 600, 9000},
        {"an SOI before the EOI starts the next picture",
         SOI + frame(0xC0, 600, 600) + SCAN + picture(0xC0, 40000, 40000), WHOLE, 40000, 40000},
        {"a frame header behind the entropy-coded data", SOI + frame(0xC0, 600, 600) + SCAN + frame(0xC2, 40000, 40000) + EOI,
         WHOLE, 40000, 40000},
        {"a frame header behind fill bytes", SOI + Bytes{0xFF, 0xFF} + frame(0xC0, 5000, 5000) + SCAN + EOI, WHOLE,
         5000, 5000},
        // Skipped by its length, as the decoder skips it.
        {"a frame header inside an APP segment", SOI + segment(0xE1, fake_frame(50000, 50000)) + SCAN + EOI, WHOLE,
         0, 0},
        {"a frame header inside an ICC profile", SOI + APP0 + segment(0xE2, fake_frame(40000, 40000)) +
                                                     frame(0xC0, 195, 195) + SCAN + EOI,
         WHOLE, 195, 195},
        {"a frame header inside a comment", SOI + segment(0xFE, fake_frame(40000, 40000)) + frame(0xC0, 600, 600) +
                                                SCAN + EOI,
         WHOLE, 600, 600},
        {"DHT, JPG and DAC are no frames",
         SOI + frame(0xC4, 40000, 40000) + frame(0xC8, 40000, 40000) + frame(0xCC, 40000, 40000) + EOI, WHOLE, 0, 0},
        // jpegdec drops what follows a picture until the next SOI.
        {"a frame header in the bytes behind the last picture", picture(0xC0, 600, 600) + Bytes{1, 2, 3} +
                                                                    frame(0xC1, 9000, 20),
         WHOLE, 600, 600},
        {"trailing zeros", picture(0xC0, 600, 600) + Bytes(64, 0), WHOLE, 600, 600},
        {"trailing fill bytes", picture(0xC0, 600, 600) + Bytes{0xFF, 0xFF}, WHOLE, 600, 600},
        {"a lone 0xFF behind the picture", picture(0xC0, 600, 600) + Bytes{0xFF}, WHOLE, 600, 600},
        {"nothing", {}, NOT_JPEG, 0, 0},
        {"a lone 0xFF", {0xFF}, NOT_JPEG, 0, 0},
        {"entropy data alone", SCAN, NOT_JPEG, 0, 0},
        {"fill bytes before the SOI", Bytes{0xFF} + picture(0xC0, 600, 600), NOT_JPEG, 0, 0},
        {"a PNG", PNG_SIGNATURE, NOT_JPEG, 0, 0},
        {"bytes between two segments", SOI + APP0 + Bytes{0x12} + frame(0xC0, 600, 600) + SCAN + EOI, MALFORMED, 0,
         0},
        {"a stuffed 0x00 between two segments", SOI + Bytes{0xFF, 0x00} + frame(0xC0, 600, 600) + SCAN + EOI,
         MALFORMED, 0, 0},
        {"TEM between two segments", SOI + Bytes{0xFF, 0x01} + frame(0xC0, 600, 600) + SCAN + EOI, MALFORMED, 0, 0},
        {"a segment length below 2", SOI + Bytes{0xFF, 0xE1, 0x00, 0x01} + frame(0xC0, 600, 600) + SCAN + EOI,
         MALFORMED, 0, 0},
        {"ends inside a frame header", SOI + Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x9C, 0x40, 0x9C}, CUT, 0, 0},
        {"ends behind the frame size", SOI + Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x02, 0x58}, CUT, 600,
         600},
        {"ends with a marker", SOI + Bytes{0xFF, 0xC0}, CUT, 0, 0},
        {"ends inside a segment", SOI + Bytes{0xFF, 0xE1, 0x00, 0x20, 1, 2, 3}, CUT, 0, 0},
        {"ends inside the entropy-coded data", SOI + APP0 + frame(0xC0, 600, 600) + SCAN, CUT, 600, 600},
        {"ends with a 0xFF in the entropy-coded data", SOI + frame(0xC0, 600, 600) + SCAN + Bytes{0xFF}, CUT, 600,
         600},
        {"ends behind fill bytes", SOI + APP0 + Bytes{0xFF, 0xFF}, CUT, 0, 0},
        {"an SOI behind the picture begins a cut one", picture(0xC0, 600, 600) + Bytes{0, 0xFF, 0xD8, 0xFF, 0xC0, 0x00},
         CUT, 600, 600},
        {"a second picture cut", picture(0xC0, 600, 600) + SOI + frame(0xC0, 40000, 40000), CUT, 40000, 40000},
    };
    // EXPECT_EQ does not stop the loop, so every case is checked even after an earlier one fails.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_frame_sizes sizes = jpeg_largest_frame(c.bytes);
        EXPECT_EQ(sizes.walk, c.walk);
        EXPECT_EQ(sizes.width, c.width);
        EXPECT_EQ(sizes.height, c.height);
    }
}

// A frame header of 16 x 16 pixels: the marker code, the precision and the
// component count, each component with sampling 0x11; its length field is
// that of the component list unless one is given.
Bytes frame_of(uint8_t code, uint8_t precision, uint8_t components, int length = -1) {
    // A frame header holds 8 bytes after the marker (length 2, precision 1, height 2, width 2,
    // count 1) plus 3 per component, so four components give 20. frame_of(0xC0, 8, 1, 14) states
    // 14 where only 11 fit, and that case pads with three zero bytes.
    const size_t fitting = 8 + 3 * size_t{components};
    const size_t stated = length < 0 ? fitting : static_cast<size_t>(length);
    Bytes bytes = {0xFF, code, static_cast<uint8_t>(stated >> 8), static_cast<uint8_t>(stated), precision, 0, 16, 0,
                   16, components};
    // Components are numbered from 1, each with sampling 0x11 and a trailing 0; with_sampling
    // edits the middle byte of these triples.
    for (uint8_t i = 1; i <= components; i++) bytes = bytes + Bytes{i, 0x11, 0};
    return bytes;
}

// The frame header with the sampling byte of a component replaced.
Bytes with_sampling(Bytes frame, size_t component, uint8_t factors) {
    // The fixed part before the component list is 10 bytes from marker to count, so the sampling
    // byte of component 2 sits at 10 + 6 + 1 = 17. The index must fall inside a frame built by
    // frame_of with enough components.
    frame[10 + 3 * component + 1] = factors;
    return frame;
}

// Every case walks whole, so only the undecodable report differs. An expected jpeg_frame lists the
// marker code, the stated length, the precision and the component count. A true fifth value marks
// the cases with a sampling factor of 0 or 5. Here 8-bit frames of 1 or 3 components under 0xC0,
// 0xC1, 0xC2, 0xC9 and 0xCA pass, and sampling factors of 4 pass too.
TEST(JpegFrames, ReportsTheFirstFrameTheDecoderCannotTake) {
    // A single-component, 8-bit baseline header that several cases reuse.
    const Bytes gray = frame_of(0xC0, 8, 1);
    struct Case {
        const char *name;
        Bytes bytes;
        std::optional<jpeg_frame> undecodable;
    } cases[] = {
        {"grey, baseline", SOI + gray + SCAN + EOI, std::nullopt},
        {"YCbCr, extended", SOI + frame_of(0xC1, 8, 3) + SCAN + EOI, std::nullopt},
        {"progressive", SOI + frame_of(0xC2, 8, 3) + SCAN + EOI, std::nullopt},
        {"arithmetic", SOI + frame_of(0xC9, 8, 3) + SCAN + EOI, std::nullopt},
        {"arithmetic, progressive", SOI + frame_of(0xCA, 8, 1) + SCAN + EOI, std::nullopt},
        {"CMYK", SOI + APP0 + frame_of(0xC0, 8, 4) + SCAN + EOI, jpeg_frame{0xC0, 20, 8, 4}},
        {"two components", SOI + frame_of(0xC2, 8, 2) + SCAN + EOI, jpeg_frame{0xC2, 14, 8, 2}},
        {"no component", SOI + frame_of(0xC0, 8, 0) + SCAN + EOI, jpeg_frame{0xC0, 8, 8, 0}},
        {"12-bit samples", SOI + frame_of(0xC1, 12, 3) + SCAN + EOI, jpeg_frame{0xC1, 17, 12, 3}},
        {"lossless", SOI + frame_of(0xC3, 8, 3) + SCAN + EOI, jpeg_frame{0xC3, 17, 8, 3}},
        {"hierarchical", SOI + frame_of(0xC5, 8, 1) + SCAN + EOI, jpeg_frame{0xC5, 11, 8, 1}},
        {"a length longer than the components", SOI + frame_of(0xC0, 8, 1, 14) + Bytes{0, 0, 0} + SCAN + EOI,
         jpeg_frame{0xC0, 14, 8, 1}},
        {"a length without the component count", SOI + Bytes{0xFF, 0xC0, 0, 7, 8, 0, 16, 0, 16} + SCAN + EOI,
         jpeg_frame{0xC0, 7, 8, 0}},
        // jpegdec decodes every picture of a message.
        {"the second picture", SOI + gray + SCAN + EOI + SOI + frame_of(0xC0, 8, 4) + SCAN + EOI,
         jpeg_frame{0xC0, 20, 8, 4}},
        {"the first of two", SOI + frame_of(0xC3, 8, 1) + SCAN + EOI + SOI + frame_of(0xC0, 8, 4) + SCAN + EOI,
         jpeg_frame{0xC3, 11, 8, 1}},
        {"inside a comment", SOI + segment(0xFE, frame_of(0xC0, 8, 4)) + gray + SCAN + EOI, std::nullopt},
        {"sampling factors of 4", SOI + with_sampling(frame_of(0xC0, 8, 3), 2, 0x44) + SCAN + EOI, std::nullopt},
        {"a horizontal sampling factor of 0", SOI + with_sampling(frame_of(0xC0, 8, 3), 1, 0x01) + SCAN + EOI,
         jpeg_frame{0xC0, 17, 8, 3, true}},
        {"a vertical sampling factor of 0", SOI + with_sampling(gray, 0, 0x10) + SCAN + EOI,
         jpeg_frame{0xC0, 11, 8, 1, true}},
        {"a sampling factor of 5", SOI + with_sampling(frame_of(0xC2, 8, 3), 2, 0x15) + SCAN + EOI,
         jpeg_frame{0xC2, 17, 8, 3, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_frame_sizes sizes = jpeg_largest_frame(c.bytes);
        EXPECT_EQ(sizes.walk, jpeg_walk::whole);
        // Only the first undecodable frame is kept: in "the first of two" the lossless 0xC3 frame
        // is reported and the later CMYK one is not.
        EXPECT_EQ(sizes.undecodable, c.undecodable);
    }
    // A message that ends behind the size of a frame header ends before its
    // component count, which the next message would bring.
    const Bytes cmyk = frame_of(0xC0, 8, 4);
    // Nine bytes stop right after the width, so the header's size is known but its component count
    // is not. The walk is cut, and no undecodable frame is reported from it.
    const Bytes cut = SOI + Bytes(cmyk.begin(), cmyk.begin() + 9);
    EXPECT_EQ(jpeg_largest_frame(cut).walk, jpeg_walk::cut);
    EXPECT_EQ(jpeg_largest_frame(cut).undecodable, std::nullopt);
}

}  // namespace
