#pragma once
// The work GStreamer's subtitle parser (subparse) does on the text an HLS
// player hands it, measured before the parser sees the text. hlsdemux2 hands
// the parser a WebVTT segment whole, as one buffer; the parser appends the
// buffer's text to what it holds and takes it line by line, moving the rest of
// its text to the front after each line: work that grows with the text's size
// times its lines. A segment of 1,000,000 cues (33 MB) takes hours there, on
// the thread that also carries the video's and the audio's data. The HLS
// picture cap's watch (hls_picture_cap.h) asks about each buffer before the
// parser sees it, on the parser's streaming thread; a plain function.
//
// The text is read as the parser reads it: up to the buffer's first zero
// byte (the parser appends its converted text as a C string), each byte of
// 0x80 and above counted as 3 (text that is not UTF-8 is converted from
// ISO-8859-15, up to 3 bytes a character), lines ending at a line feed. The
// start of a line the parser holds from the buffer before is not moved again.
#include <cstdint>
#include <span>

// Bytes the parser may move for one buffer: about 2 s of its work (it moved
// 36 to 45 GB a second on a loaded 8-core machine: 20,000 cues of a line, 1
// MB, in 0.6 s; 100,000 in 22 s). A film's subtitles in one segment (a few
// thousand cues) move a few GB, a 10 MB line or cue a few MB; 1,000,000 cues
// 16 TB.
constexpr uint64_t SUBTITLE_LINE_WORK_LIMIT = uint64_t{64} << 30;

// Whether the parser may take the buffer's text: false when its line
// handling would move more than the limit.
bool subtitle_line_work_allowed(std::span<const uint8_t> data);
