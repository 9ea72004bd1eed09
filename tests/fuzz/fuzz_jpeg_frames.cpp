// Walks arbitrary bytes as a sender's cover art. The first byte chooses where
// to split the rest in two: jpegdec joins what is left of one message to the
// next, so two messages that each pass must pass together, and the joined
// walk must meet exactly the frame headers the two walks met: the largest
// size, and the first frame the decoder cannot take.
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
    // A message that passes begins with an SOI.
    if (both.walk == jpeg_walk::whole && (whole[0] != 0xFF || whole[1] != 0xD8)) __builtin_trap();
    if (first.walk != jpeg_walk::whole || second.walk != jpeg_walk::whole) return 0;
    if (both.walk != jpeg_walk::whole || both.width != std::max(first.width, second.width) ||
        both.height != std::max(first.height, second.height) ||
        both.undecodable != (first.undecodable ? first.undecodable : second.undecodable)) {
        __builtin_trap();
    }
    return 0;
}
