#include "subtitle_line_work.h"

bool subtitle_line_work_allowed(std::span<const uint8_t> data) {
    uint64_t size = 0;
    uint64_t lines = 0;
    double line_ends = 0; // the sum of each line's end, counted from the text's start
    for (uint8_t byte : data) {
        if (byte == 0) break;
        size += byte < 0x80 ? 1 : 3;
        if (byte == '\n') {
            lines++;
            line_ends += static_cast<double>(size);
        }
    }
    // After each line the parser moves what follows it.
    double moved = static_cast<double>(lines) * static_cast<double>(size) - line_ends;
    return moved <= static_cast<double>(SUBTITLE_LINE_WORK_LIMIT);
}
