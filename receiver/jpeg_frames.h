#pragma once
// The picture sizes a JPEG message declares in its frame headers, read from
// the bytes alone before any decoder sees them. jpegdec allocates for
// whatever size a frame header states, decodes every picture it finds in
// what it is given and joins what is left of one message to the next, so the
// cover-art handler (on the engine's audio thread) asks this first. Pure: no
// state, no allocation.
#include <cstdint>
#include <span>

// How the walk through the message ended.
enum class jpeg_walk {
    whole,      // every picture from its SOI to its EOI
    not_jpeg,   // the message does not begin with an SOI
    malformed,  // a picture holds bytes where a marker must stand, or a
                // segment length below 2: jpegdec would resynchronise there
                // and might find a picture this walk skipped
    cut,        // the message ends inside a picture, which the next message
                // would complete
};

struct jpeg_frame_sizes {
    jpeg_walk walk = jpeg_walk::whole;
    uint32_t width = 0;   // the largest width a frame header met declares
    uint32_t height = 0;  // the largest height a frame header met declares
};

// Walks the message as a decoder does: a picture is an SOI, marker segments
// skipped by their length (fill bytes 0xFF may stand before a marker), after
// an SOS or RSTn the entropy-coded data up to the next marker that is no
// stuffed 0xFF 0x00, and an EOI (or the next SOI). Behind a picture the next
// SOI anywhere starts the next one; bytes without one are dropped, as jpegdec
// drops them. Reads only within the span; the sizes are those met before the
// walk stopped.
jpeg_frame_sizes jpeg_largest_frame(std::span<const uint8_t> message);
