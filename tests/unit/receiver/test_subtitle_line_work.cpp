// The measure of the subtitle parser's line handling: what plays (a film's
// subtitles, a 10 MB line or cue) is taken, a flood of cues is not, and the
// text is read as the parser reads it.
#include "subtitle_line_work.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

TEST(SubtitleLineWork, TakesWhatPlaysAndRefusesAFloodOfCues) {
    struct row {
        const char *name;
        std::string text;
        bool taken;
    } rows[] = {
        {"a film's 5,000 cues", "WEBVTT\n\n" + repeated("00:00:01.000 --> 00:00:04.000\nSome words of a line\n\n", 5000),
         true},
        {"a 10 MB line", "WEBVTT\n\n00:00:01.000 --> 00:00:04.000\n" + std::string(10 << 20, 'a') + "\n\n", true},
        {"20,000 cues", "WEBVTT\n\n" + repeated(cue, 20000), true},
        {"50,000 cues", "WEBVTT\n\n" + repeated(cue, 50000), false},
        {"1,000,000 cues", "WEBVTT\n\n" + repeated(cue, 1000000), false},
        // The parser's text ends at a zero byte.
        {"cues behind a zero byte", "WEBVTT\n" + std::string(1, '\0') + repeated(cue, 1000000), true},
        // Text that is not UTF-8 grows in the parser's conversion.
        {"120,000 lines of bytes above 0x7F", repeated("\n\xE9\xE9\xE9\xE9\xE9", 120000), false},
        {"120,000 lines of ASCII", repeated("\naaaaa", 120000), true},
    };
    for (const auto &r : rows) EXPECT_EQ(subtitle_line_work_allowed(bytes(r.text)), r.taken) << r.name;
}

} // namespace
