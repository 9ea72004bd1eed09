// The measure of the subtitle path's work: what plays (a film's subtitles,
// cues with their usual markup) is taken; a flood of cues, a cue of many
// tags or a cue too large to draw is not; and the text is read as the parser
// reads it.
#include "subtitle_work.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using verdict = subtitle_work_verdict;

std::span<const uint8_t> bytes(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

std::string repeated(const std::string &piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++) text += piece;
    return text;
}

const std::string cue = "00:00:01.000 --> 00:00:01.500\nx\n\n";
const std::string timing = "00:00:01.000 --> 00:00:04.000\n";

// A cue of the text, in a segment of its own.
std::string segment_of(const std::string &text) { return "WEBVTT\n\n" + timing + text + "\n\n"; }

TEST(SubtitleWork, TakesWhatPlaysAndRefusesWhatStalls) {
    struct row {
        const char *name;
        std::vector<std::string> buffers; // handed to one parser in turn; the last is judged
        verdict expected;
    } rows[] = {
        {"a film's 5,000 cues", {"WEBVTT\n\n" + repeated(timing + "Some words of a line\n\n", 5000)}, verdict::taken},
        {"a film's 5,000 cues with markup",
         {"WEBVTT\n\n" + repeated(timing + "<i>Some</i> words of <b>a</b> line\n<c.yellow>and</c> more\n\n", 5000)},
         verdict::taken},
        {"a cue of 4 KB with 50 tags", {segment_of(repeated("<i>word</i> " + std::string(60, 'a') + "\n", 50))},
         verdict::taken},
        {"a 10 MB line", {segment_of(std::string(10 << 20, 'a'))}, verdict::drawing},
        {"20,000 cues", {"WEBVTT\n\n" + repeated(cue, 20000)}, verdict::taken},
        {"50,000 cues", {"WEBVTT\n\n" + repeated(cue, 50000)}, verdict::lines},
        {"1,000,000 cues", {"WEBVTT\n\n" + repeated(cue, 1000000)}, verdict::lines},
        // The parser's text ends at a zero byte.
        {"cues behind a zero byte", {"WEBVTT\n" + std::string(1, '\0') + repeated(cue, 1000000)}, verdict::taken},
        // Text that is not UTF-8 grows in the parser's conversion.
        {"120,000 lines of bytes above 0x7F", {repeated("\n\xE9\xE9\xE9\xE9\xE9", 120000)}, verdict::lines},
        {"120,000 lines of ASCII", {repeated("\naaaaa", 120000)}, verdict::taken},
        // The markup fix-up costs each tag the rest of its cue.
        {"a cue of 60 KB of <u>", {segment_of(repeated("<u>", 20000))}, verdict::markup},
        {"a cue of 24 KB of </u>", {segment_of(repeated("</u>", 6000))}, verdict::markup},
        {"60 KB of <u> in cues of 40 tags", {"WEBVTT\n\n" + repeated(timing + repeated("<u>", 40) + "\n\n", 500)},
         verdict::taken},
        {"60 KB of <u> outside a cue", {"WEBVTT\n\nNOTE " + repeated("<u>", 20000) + "\n\n"}, verdict::taken},
        // Lines that end in a carriage return end cues as well.
        {"60 KB of <u> in cues ending in CR LF",
         {"WEBVTT\r\n\r\n" + repeated("00:00:01.000 --> 00:00:04.000\r\n" + repeated("<u>", 40) + "\r\n\r\n", 500)},
         verdict::taken},
        // A cue that goes on in the next segment is counted whole.
        {"9 KB of <u>", {segment_of(repeated("<u>", 3000))}, verdict::taken},
        {"9 KB of <u> and 9 KB more in the next buffer",
         {"WEBVTT\n\n" + timing + repeated("<u>", 3000), repeated("<u>", 3000) + "\n\n"}, verdict::markup},
        // Drawing a cue grows with its size squared.
        {"a word of 20 KB", {segment_of(std::string(20000, 'a'))}, verdict::taken},
        {"a word of 81 KB", {segment_of(std::string(81000, 'a'))}, verdict::drawing},
        {"a cue of 81 KB in 1,000 lines", {segment_of(repeated(std::string(80, 'a') + "\n", 1000))},
         verdict::drawing},
    };
    for (const auto &r : rows) {
        subtitle_cue_reading reading;
        verdict last = verdict::taken;
        for (const auto &buffer : r.buffers) last = subtitle_work_judge(reading, bytes(buffer));
        EXPECT_EQ(last, r.expected) << r.name;
    }
}

} // namespace
