// Runs the JPEG frame-header scan over arbitrary bytes, as a sender's cover
// art. The first byte chooses where to split the rest in two: jpegdec joins
// the pictures it is given, so two pictures that each pass must not form a
// frame header between them.
#include "jpeg_frames.h"

#include <algorithm>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::span whole(data + 1, size - 1);
    const size_t split = data[0] % (whole.size() + 1);
    const jpeg_frame_sizes both = jpeg_largest_frame(whole);
    const jpeg_frame_sizes first = jpeg_largest_frame(whole.first(split));
    const jpeg_frame_sizes second = jpeg_largest_frame(whole.subspan(split));
    if (first.cut || second.cut) return 0;
    if (both.cut || both.width != std::max(first.width, second.width) ||
        both.height != std::max(first.height, second.height)) {
        __builtin_trap();
    }
    return 0;
}
