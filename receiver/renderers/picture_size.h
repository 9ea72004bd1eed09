#pragma once
// The picture size a mirror stream declares: reads the sequence parameter
// sets in an H.264 or H.265 access unit with GStreamer's own parsers, and
// judges the size against the receiver's cap, so that a peer cannot make the
// decoder allocate its pictures at whatever size it names. The video renderer
// checks every mirror access unit before it pushes it into its pipeline, on
// the mirror thread; a reader belongs to one thread at a time.
#include <memory>
#include <span>

// GStreamer's parsers (an unstable interface, used by picture_size.cpp alone).
typedef struct _GstH264NalParser GstH264NalParser;
typedef struct _GstH265Parser GstH265Parser;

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
    enum verdict_kind { no_parameter_sets, within, above } verdict = no_parameter_sets;
    // The coded size: of the first sequence parameter set above the cap, or
    // else of the last one within it.
    picture_size size;
};

class picture_size_reader {
public:
    // Checks every sequence parameter set of the access unit (start-code
    // form) against a cap of cap x cap pixels. Parameter sets that do not
    // parse count as none: the unit goes on as it would without the check.
    picture_check check(std::span<const unsigned char> access_unit, bool h265, unsigned cap);

private:
    struct parser_free {
        void operator()(GstH264NalParser *parser) const;
        void operator()(GstH265Parser *parser) const;
    };
    // Made at first use; they keep the parameter sets met.
    std::unique_ptr<GstH264NalParser, parser_free> h264_;
    std::unique_ptr<GstH265Parser, parser_free> h265_;
};
