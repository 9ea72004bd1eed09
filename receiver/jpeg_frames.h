#pragma once
// The picture sizes a JPEG message declares in its frame headers, read from
// the bytes alone before any decoder sees them. jpegdec allocates for
// whatever size a frame header states, decodes every picture it finds in
// what it is given and joins what is left of one message to the next, so the
// cover-art handler (on the engine's audio thread) asks this first. jpegdec
// also fails, and stops its pipeline, on pictures of 2 or 4 components (CMYK
// and YCCK among them), and libjpeg decodes only 8-bit samples of the
// processes SOF0, 1, 2, 9 and 10: the walk reports such a frame header too.
// Pure: no state, no allocation.
#include <cstdint>
#include <optional>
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

// What a frame header declares besides the size.
struct jpeg_frame {
    uint8_t code = 0;        // its marker: 0xC0 + n for SOFn, the coding process
    uint16_t length = 0;     // its segment length
    uint8_t precision = 0;   // bits per sample
    uint8_t components = 0;  // 0 when the length leaves no room for the count
    // A component's sampling factor is outside 1 to 4, which libjpeg refuses
    // (read only when the length holds exactly the component list).
    bool sampling_out_of_range = false;
    bool operator==(const jpeg_frame &) const = default;
};

// Whether jpegdec decodes a picture of this frame: one or three components
// (grey, or YCbCr or RGB), 8-bit samples, a process libjpeg implements, a
// length that holds exactly the component list, as libjpeg demands, and
// sampling factors of 1 to 4.
bool jpeg_frame_decodable(const jpeg_frame &frame);

struct jpeg_frame_sizes {
    jpeg_walk walk = jpeg_walk::whole;
    uint32_t width = 0;   // the largest width a frame header met declares
    uint32_t height = 0;  // the largest height a frame header met declares
    // The first frame header met that jpegdec cannot decode.
    std::optional<jpeg_frame> undecodable;
};

// Walks the message as a decoder does: a picture is an SOI, marker segments
// skipped by their length (fill bytes 0xFF may stand before a marker), after
// an SOS or RSTn the entropy-coded data up to the next marker that is no
// stuffed 0xFF 0x00, and an EOI (or the next SOI). Behind a picture the next
// SOI anywhere starts the next one; bytes without one are dropped, as jpegdec
// drops them. Reads only within the span; the sizes and the undecodable frame
// are those met before the walk stopped.
jpeg_frame_sizes jpeg_largest_frame(std::span<const uint8_t> message);
