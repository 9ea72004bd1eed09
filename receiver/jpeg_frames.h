#pragma once
// The picture sizes a JPEG declares in its frame headers, read from the
// bytes alone before any decoder sees them. jpegdec allocates for whatever
// size a frame header states, and decodes every picture it finds in what it
// is given, so the cover-art handler (on the engine's audio thread) asks
// this first. Pure: no state, no allocation.
#include <cstdint>
#include <span>

struct jpeg_frame_sizes {
    uint32_t width = 0;   // the largest width any frame header declares
    uint32_t height = 0;  // the largest height any frame header declares
    // The bytes end inside a frame header, or with a 0xFF that may begin
    // one. jpegdec joins the pictures it is given, so the next picture would
    // complete that header, and its size cannot be read here.
    bool cut = false;
};

// Every frame header (the markers 0xC0 to 0xCF but DHT, JPG and DAC) found
// anywhere in the bytes: behind an EOI, inside other segments or after
// garbage, as a decoder that resynchronises might read it. Reads only within
// the span.
jpeg_frame_sizes jpeg_largest_frame(std::span<const uint8_t> picture);
