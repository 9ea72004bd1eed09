#pragma once
// The picture size a mirror stream declares: reads the sequence parameter
// sets of an H.264 or H.265 access unit as far as their coded picture size,
// bit for bit as the decoder that allocates the pictures reads them (FFmpeg
// 5.1's decoders behind avdec_h264 and avdec_h265), and judges that size
// against the receiver's cap, so that a peer cannot make the decoder allocate
// its pictures at whatever size it names. The video renderer checks every
// mirror access unit before it pushes it into its pipeline, on the mirror
// thread; the reader keeps no state, so any thread may use one.
//
// A set is refused like an oversized one ("unreadable", with the reason)
// when the reader cannot tell what the decoder reads from it:
// - it ends before its picture size: the decoder reads on into what follows;
// - an Exp-Golomb code is longer than 32 bits (16 leading zeros or more; no
//   field before the size needs one): FFmpeg's readers misread such codes;
// - its width or height is 0;
// - H.264 profile_idc 134, 135, 139 or 144: GStreamer's parser, which sits
//   before the decoder, and FFmpeg read their sets from different bits;
// - a value before the size that the decoder refuses (a set id, a bit depth,
//   more than 16 reference frames ...); no encoder writes one;
// - a bit depth the decoder decodes but cannot hand on, as gst-libav has no
//   picture format for it (9 or 14 bits, 4:0:0 H.265 deeper than 8): the
//   decoder fails, and the next access unit pushed into it crashes it. H.265
//   sets are read on past the size to their bit depths for this.
// H.264 sets are also read from their raw bytes, escapes kept, as FFmpeg
// does when it cannot use a set as read first; that size is judged too.
// Sizes stay far below 2^32: 15 leading zeros give at most 65535 macroblocks.
#include <span>

// Every phone, tablet and desktop screen fits, 4K (3840 and 4096 x 2160) too.
constexpr unsigned picture_min_cap = 4096;

// The largest width and height decoded when the receiver announces a display
// of the given size: picture_min_cap, or the announced display's larger side
// (in either orientation), rounded up to 64 so that its coded size passes too
// (pictures are coded in whole blocks of up to 64 x 64 pixels).
unsigned picture_cap(unsigned announced_width, unsigned announced_height);

struct picture_size {
    unsigned width = 0, height = 0;
    bool operator==(const picture_size &) const = default;
};

struct picture_check {
    enum verdict_kind { no_parameter_sets, within, above, unreadable } verdict = no_parameter_sets;
    // The coded size: of the first sequence parameter set above the cap, or
    // else of the last one within it; none for an unreadable one.
    picture_size size;
    // Why an unreadable set is refused (a static text for the error line).
    const char *reason = nullptr;
};

class picture_size_reader {
public:
    // Checks every sequence parameter set of the access unit (start-code
    // form) against a cap of cap x cap pixels; the first set refused decides.
    picture_check check(std::span<const unsigned char> access_unit, bool h265, unsigned cap) const;
};
