// Feeds arbitrary bytes to the DMAP metadata parser, with and without the
// debug trace: a sender chooses every tag and length of the block.
#include "audio_metadata.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span block(data, size);
    const dmap_listing plain = dmap_parse(block, false);
    const dmap_listing traced = dmap_parse(block, true);
    // The trace adds lines but changes nothing that is written.
    if (plain.complete != traced.complete || plain.text != traced.text) __builtin_trap();
    return 0;
}
