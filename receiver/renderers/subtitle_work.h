#pragma once
// The work GStreamer's subtitle path does on the text an HLS player hands it,
// measured before the subtitle parser (subparse) sees the text. hlsdemux2
// hands the parser a WebVTT segment whole, as one buffer, and three things in
// that path grow faster than the text:
// - the parser's line handling: it appends the buffer's text to what it holds
//   and takes it line by line, moving the rest of its text to the front after
//   each line: work that grows with the text's size times its lines (a
//   segment of 1,000,000 cues, 33 MB, takes hours);
// - the parser's markup fix-up of each cue (WebVTT and SubRip): it escapes
//   the cue, looks for a "&gt;" from each "&lt;" on and moves the rest of
//   the cue over each tag it drops; on each tag it lets through (i, b, c, u,
//   v, ruby, rt) it runs a search per allowed tag before the one found over
//   the rest of the cue, and moves the rest over each closing tag that
//   closes nothing: work that grows with the tags times the cue's size (a
//   cue of 100 KB of <u> takes minutes);
// - the text overlay's drawing of a cue with Pango: a line without a break
//   grows with its length squared (80 KB of one word takes 20 s), and lines
//   wrapped many times also cost more than their size.
// All of it runs on the threads that carry the video (the overlay waits for
// the parser), so a segment whose sum of the three exceeds about 2 s of
// work is refused. The HLS picture cap's watch (hls_picture_cap.h) asks
// about each buffer before the parser sees it, on the parser's streaming
// thread; plain functions and a small record of what the parser holds of a
// cue between buffers.
//
// The text is read as the parser reads it: up to the buffer's first zero
// byte (the parser appends its converted text as a C string), each byte of
// 0x80 and above counted as 3 (text that is not UTF-8 is converted from
// ISO-8859-15, up to 3 bytes a character), lines ending at a line feed, one
// carriage return before it dropped. A cue is the text lines after a line
// holding " --> " up to an empty line; its text is escaped as the parser
// escapes it ('<' and '>' 4 bytes, '&' 5, quotes 6, control characters
// and every byte of 0x80 and above up to 6) before the markup is fixed up.
// Every '<' counts as a tag the fix-up searches from: those it drops cost it
// a hundredth as much or less, and which it keeps turns on text that may
// go on in the next buffer. A cue's drawing counts its bytes squared, which
// bounds both costly forms (a long word, a cue of many wrapped lines), each
// byte a character. Where the parser may skip a cue (a time it cannot read,
// a cue outside the segment) it is counted all the same. A cue that goes on
// in the next buffer is counted with what came before; the start of a line
// the parser holds from the buffer before is not moved again.
//
// Measured on a loaded 8-core machine (load 10 to 50), CPU time of
// `filesrc ! subparse ! fakesink` for the parser and of subparse into a
// `textoverlay` on 320x240 (or 1920x1080: the same) video for the drawing,
// each limit is about 2 s of its work on its own:
#include <cstdint>
#include <span>

// Bytes the parser moves between lines: it moved 36 to 45 GB a second
// (20,000 cues of a line, 1 MB, in 0.6 s; 100,000 in 22 s). A film's
// subtitles in one segment (a few thousand cues) move a few GB; 1,000,000
// cues 16 TB.
constexpr double SUBTITLE_LINE_WORK_LIMIT = double(uint64_t{64} << 30);
// The sum, over each '<' of a cue, of the cue's escaped bytes from there to
// its end: the slowest form, a cue of "</u>" that closes nothing, took 19 to
// 32 ns for each (24 KB in 3.4 to 5.8 s; "<u>", "</i>", "</rt>" 10 to 20 ns).
// A cue of 4 KB with 50 tags counts under 0.2 M.
constexpr double SUBTITLE_MARKUP_WORK_LIMIT = 80e6;
// The sum of each cue's bytes squared: one word of 20,000 and 40,000 bytes
// took 3.1 ns for each (1.2 s and 4.9 s); 1,000 lines of 80 bytes of words
// 0.9 s, 4,000 9.6 s (0.1 ns), 4,000 lines of one letter 0.4 s; a cue of
// 4 KB counts 16 M.
constexpr double SUBTITLE_DRAW_WORK_LIMIT = 640e6;

// The parser's cue as far as it has read it: kept from one buffer to the
// next by the one caller that feeds one parser.
struct subtitle_cue_reading {
    bool in_cue = false;
    uint64_t line_bytes = 0;  // of the line read so far
    bool line_cr = false;     // its last byte is a carriage return
    unsigned arrow = 0;       // bytes of " --> " matched in a line outside a cue
    double size = 0;          // the cue's escaped bytes
    double bytes = 0;         // the cue's bytes as they are drawn
    double tags = 0;          // its '<'
    double tag_starts = 0;    // the sum of its escaped bytes before each '<'
    bool has_text = false;    // a text line of the cue has been read
};

enum class subtitle_work_verdict { taken, lines, markup, drawing };

// What the parser and the overlay would do with the buffer's text, read on
// from where the reading stands (which it moves on): each part's work as a
// share of its limit; refused, for the part with the largest share, when
// the shares add up to more than one; taken otherwise.
subtitle_work_verdict subtitle_work_judge(subtitle_cue_reading &reading, std::span<const uint8_t> data);

// The words of the refusal for a verdict other than taken: what the
// segment "holds more ... than ..." in time.
const char *subtitle_work_reason(subtitle_work_verdict verdict);
