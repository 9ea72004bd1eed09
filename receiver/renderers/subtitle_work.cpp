#include "subtitle_work.h"

#include <algorithm>

namespace {

// The byte's size once the parser has converted and escaped it.
double escaped_size(uint8_t byte) {
    switch (byte) {
    case '<':
    case '>': return 4;  // &lt; &gt;
    case '&': return 5;  // &amp;
    case '\'':
    case '"': return 6;  // &#39; &quot;
    case '\t':
    case '\n':
    case '\r': return 1;
    default: return byte < 0x20 || byte >= 0x7F ? 6 : 1;  // &#x1f;, or a character of up to 3 bytes
    }
}

// The markup and drawing work of a cue, summed over the cues read.
struct cue_work {
    double markup = 0;
    double drawing = 0;
    void add(const subtitle_cue_reading &cue) {
        // Each '<' costs the rest of the cue from where it stands.
        markup += cue.tags * cue.size - cue.tag_starts;
        drawing += cue.bytes * cue.bytes;
    }
};

// A byte of a line of the cue (not its line feed).
void read_cue_byte(subtitle_cue_reading &cue, uint8_t byte) {
    if (cue.line_bytes == 0 && cue.has_text) {
        // The parser joins the cue's lines with a line feed.
        cue.size += 1;
        cue.bytes += 1;
    }
    if (byte == '<') {
        cue.tags += 1;
        cue.tag_starts += cue.size;
    }
    cue.size += escaped_size(byte);
    cue.bytes += 1;
}

// The end of a line: an empty one ends the cue, a line holding " --> "
// outside a cue starts one.
void read_line_end(subtitle_cue_reading &reading, cue_work &work) {
    bool empty = reading.line_bytes == 0 || (reading.line_bytes == 1 && reading.line_cr);
    if (reading.in_cue && empty) {
        work.add(reading);
        reading = subtitle_cue_reading{};
    } else if (reading.in_cue) {
        reading.has_text = true;
    } else if (reading.arrow == 5) {
        reading = subtitle_cue_reading{};
        reading.in_cue = true;
    }
    reading.line_bytes = 0;
    reading.line_cr = false;
    reading.arrow = 0;
}

void read_byte(subtitle_cue_reading &reading, uint8_t byte, cue_work &work) {
    if (byte == '\n') return read_line_end(reading, work);
    if (reading.in_cue) {
        read_cue_byte(reading, byte);
    } else if (reading.arrow < 5) {
        static constexpr char arrow[] = " --> ";
        // Only the arrow's first byte is a space: a miss starts again there.
        reading.arrow = byte == static_cast<uint8_t>(arrow[reading.arrow]) ? reading.arrow + 1 : byte == ' ';
    }
    reading.line_bytes++;
    reading.line_cr = byte == '\r';
}

} // namespace

subtitle_work_verdict subtitle_work_judge(subtitle_cue_reading &reading, std::span<const uint8_t> data) {
    double size = 0;
    double lines = 0;
    double line_ends = 0; // the sum of each line's end, counted from the text's start
    cue_work work;
    for (uint8_t byte : data) {
        if (byte == 0) break;
        size += byte < 0x80 ? 1 : 3;
        if (byte == '\n') {
            lines++;
            line_ends += size;
        }
        read_byte(reading, byte, work);
    }
    // The cue the parser goes on with counts as far as it stands.
    if (reading.in_cue) work.add(reading);
    // After each line the parser moves what follows it.
    double moved = lines * size - line_ends;
    struct part {
        subtitle_work_verdict verdict;
        double share;
    } parts[] = {
        {subtitle_work_verdict::lines, moved / SUBTITLE_LINE_WORK_LIMIT},
        {subtitle_work_verdict::markup, work.markup / SUBTITLE_MARKUP_WORK_LIMIT},
        {subtitle_work_verdict::drawing, work.drawing / SUBTITLE_DRAW_WORK_LIMIT},
    };
    double sum = 0;
    for (const part &p : parts) sum += p.share;
    if (sum <= 1) return subtitle_work_verdict::taken;
    return std::max_element(std::begin(parts), std::end(parts),
                            [](const part &a, const part &b) { return a.share < b.share; })
        ->verdict;
}

const char *subtitle_work_reason(subtitle_work_verdict verdict) {
    switch (verdict) {
    case subtitle_work_verdict::lines: return "more lines than the subtitle parser takes";
    case subtitle_work_verdict::markup: return "more markup than the subtitle parser takes";
    case subtitle_work_verdict::drawing: return "larger cues than the subtitle overlay draws";
    case subtitle_work_verdict::taken: break;
    }
    return "";
}
