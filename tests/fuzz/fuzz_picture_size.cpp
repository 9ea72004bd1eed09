// Feeds arbitrary bytes to the mirror picture size check as the video
// renderer hands it an access unit: the first byte chooses the codec (its
// lowest bit) and the cap (the rest, in steps of 64 above picture_min_cap),
// the remaining bytes are the access unit, copied to their exact size so that
// any read past them is caught. The verdict must agree with its size and
// reason.
#include "picture_size.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::vector<unsigned char> unit(data + 1, data + size);
    const unsigned cap = picture_min_cap + (data[0] >> 1) * 64u;
    const picture_check check = picture_size_reader{}.check(unit, data[0] & 1, cap);
    const picture_size s = check.size;
    bool agrees = false;
    switch (check.verdict) {
    case picture_check::no_parameter_sets: agrees = s == picture_size{} && !check.reason; break;
    case picture_check::within: agrees = s.width > 0 && s.height > 0 && s.width <= cap && s.height <= cap; break;
    case picture_check::above: agrees = s.width > cap || s.height > cap; break;
    case picture_check::unreadable: agrees = check.reason != nullptr; break;
    }
    if (!agrees) __builtin_trap();
    return 0;
}
