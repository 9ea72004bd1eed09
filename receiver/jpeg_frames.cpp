#include "jpeg_frames.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr uint8_t MARKER = 0xFF;
constexpr uint8_t DHT = 0xC4;
constexpr uint8_t JPG = 0xC8;
constexpr uint8_t DAC = 0xCC;
// From the marker's 0xFF: the marker code, the header length (2 bytes), the
// sample precision (1), then height and width (2 each).
constexpr size_t HEIGHT_AT = 5;
constexpr size_t WIDTH_AT = 7;
constexpr size_t FIXED_PART = 9;

bool starts_frame(uint8_t code) { return (code & 0xF0) == 0xC0 && code != DHT && code != JPG && code != DAC; }

uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

}  // namespace

jpeg_frame_sizes jpeg_largest_frame(std::span<const uint8_t> picture) {
    jpeg_frame_sizes sizes;
    const size_t size = picture.size();
    if (size > 0 && picture[size - 1] == MARKER) sizes.cut = true;
    for (size_t i = 0; i + 1 < size; i++) {
        if (picture[i] != MARKER || !starts_frame(picture[i + 1])) continue;
        if (size - i < FIXED_PART) {
            sizes.cut = true;
            break;
        }
        sizes.height = std::max(sizes.height, be16(&picture[i + HEIGHT_AT]));
        sizes.width = std::max(sizes.width, be16(&picture[i + WIDTH_AT]));
    }
    return sizes;
}
