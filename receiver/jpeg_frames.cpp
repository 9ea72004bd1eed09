#include "jpeg_frames.h"

#include <algorithm>
#include <iterator>
#include <cstddef>
#include <optional>

namespace {

constexpr uint8_t MARKER = 0xFF;
constexpr uint8_t STUFFED = 0x00;
constexpr uint8_t TEM = 0x01;
constexpr uint8_t SOI = 0xD8;
constexpr uint8_t EOI = 0xD9;
constexpr uint8_t SOS = 0xDA;
constexpr uint8_t RST0 = 0xD0;
constexpr uint8_t RST7 = 0xD7;
constexpr uint8_t DHT = 0xC4;
constexpr uint8_t JPG = 0xC8;
constexpr uint8_t DAC = 0xCC;
// From a segment's length field: the length (2 bytes), the sample precision
// (1), height and width (2 each), the component count (1), then 3 bytes per
// component.
constexpr size_t PRECISION_AT = 2;
constexpr size_t HEIGHT_AT = 3;
constexpr size_t WIDTH_AT = 5;
constexpr size_t FRAME_SIZE_END = 7;
constexpr size_t COMPONENTS_AT = 7;
constexpr size_t FRAME_HEAD_END = 8;
constexpr size_t COMPONENT_BYTES = 3;
constexpr size_t MIN_LENGTH = 2;

bool starts_frame(uint8_t code) { return (code & 0xF0) == 0xC0 && code != DHT && code != JPG && code != DAC; }

bool restarts(uint8_t code) { return code >= RST0 && code <= RST7; }

// Whether a component of the list (id, sampling factors, table) has a
// horizontal or vertical sampling factor outside 1 to 4.
bool sampling_out_of_range(std::span<const uint8_t> list, size_t components) {
    for (size_t i = 0; i < components; i++) {
        const uint8_t factors = list[i * COMPONENT_BYTES + 1];
        const unsigned horizontal = factors >> 4, vertical = factors & 0x0Fu;
        if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4) return true;
    }
    return false;
}

uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Where the entropy-coded data that begins at `from` ends: at the next 0xFF
// that is neither a stuffed 0xFF 0x00 nor a restart marker, which go on with
// the data. None when the bytes end first.
std::optional<size_t> entropy_end(std::span<const uint8_t> bytes, size_t from) {
    for (size_t i = from; i + 1 < bytes.size(); i++) {
        if (bytes[i] != MARKER) continue;
        if (bytes[i + 1] != STUFFED && !restarts(bytes[i + 1])) return i;
        i++;
    }
    return std::nullopt;
}

// Walks the picture whose SOI stands at pos, noting its frame headers; pos
// ends behind its EOI, or on the SOI that ends it early (jpegdec starts a new
// picture there).
jpeg_walk walk_picture(std::span<const uint8_t> bytes, size_t &pos, jpeg_frame_sizes &sizes) {
    const size_t size = bytes.size();
    pos += 2;
    while (true) {
        if (pos >= size) return jpeg_walk::cut;
        if (bytes[pos] != MARKER) return jpeg_walk::malformed;
        while (pos < size && bytes[pos] == MARKER) pos++;
        if (pos >= size) return jpeg_walk::cut;
        const uint8_t code = bytes[pos++];
        if (code == EOI) return jpeg_walk::whole;
        if (code == SOI) {
            pos -= 2;
            return jpeg_walk::whole;
        }
        // jpegdec reads a length behind these, the decoder none.
        if (code == STUFFED || code == TEM) return jpeg_walk::malformed;
        if (!restarts(code)) {
            if (size - pos < MIN_LENGTH) return jpeg_walk::cut;
            const size_t length = be16(&bytes[pos]);
            if (length < MIN_LENGTH) return jpeg_walk::malformed;
            // The decoder reads the size before it checks the length.
            if (starts_frame(code)) {
                if (size - pos < FRAME_SIZE_END) return jpeg_walk::cut;
                sizes.height = std::max(sizes.height, be16(&bytes[pos + HEIGHT_AT]));
                sizes.width = std::max(sizes.width, be16(&bytes[pos + WIDTH_AT]));
                if (size - pos < FRAME_HEAD_END) return jpeg_walk::cut;
                jpeg_frame frame{code, static_cast<uint16_t>(length), bytes[pos + PRECISION_AT]};
                if (length >= FRAME_HEAD_END) frame.components = bytes[pos + COMPONENTS_AT];
                if (length == FRAME_HEAD_END + COMPONENT_BYTES * frame.components && size - pos >= length) {
                    frame.sampling_out_of_range = sampling_out_of_range(bytes.subspan(pos + FRAME_HEAD_END),
                                                                        frame.components);
                }
                if (!sizes.undecodable && !jpeg_frame_decodable(frame)) sizes.undecodable = frame;
            }
            if (size - pos < length) return jpeg_walk::cut;
            pos += length;
            if (code != SOS) continue;
        }
        std::optional<size_t> end = entropy_end(bytes, pos);
        if (!end) return jpeg_walk::cut;
        pos = *end;
    }
}

// The next SOI at or behind pos, as jpegdec looks for one behind a picture.
std::optional<size_t> next_soi(std::span<const uint8_t> bytes, size_t pos) {
    for (size_t i = pos; i + 1 < bytes.size(); i++) {
        if (bytes[i] == MARKER && bytes[i + 1] == SOI) return i;
    }
    return std::nullopt;
}

}  // namespace

bool jpeg_frame_decodable(const jpeg_frame &frame) {
    // Baseline, extended and progressive, with Huffman or arithmetic coding;
    // the lossless and hierarchical processes are not implemented.
    constexpr uint8_t processes[] = {0xC0, 0xC1, 0xC2, 0xC9, 0xCA};
    return std::find(std::begin(processes), std::end(processes), frame.code) != std::end(processes) &&
           frame.precision == 8 && (frame.components == 1 || frame.components == 3) &&
           frame.length == FRAME_HEAD_END + COMPONENT_BYTES * frame.components && !frame.sampling_out_of_range;
}

jpeg_frame_sizes jpeg_largest_frame(std::span<const uint8_t> message) {
    jpeg_frame_sizes sizes;
    if (message.size() < 2 || message[0] != MARKER || message[1] != SOI) {
        sizes.walk = jpeg_walk::not_jpeg;
        return sizes;
    }
    std::optional<size_t> picture = 0;
    while (picture) {
        size_t pos = *picture;
        sizes.walk = walk_picture(message, pos, sizes);
        if (sizes.walk != jpeg_walk::whole) break;
        picture = next_soi(message, pos);
    }
    return sizes;
}
