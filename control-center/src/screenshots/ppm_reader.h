#pragma once

// Reads the binary PPM that the receiver writes for a screenshot: a pure
// function over the file's bytes, called by the conversion thread (and by the
// fuzzer). Every failure is one of the texts the user finds in the log.

#include <cstdint>
#include <span>
#include <string_view>

#include "result.h"

// The largest width and height accepted.
inline constexpr std::uint32_t kMaxPpmSide = 16384;

// 8-bit RGB rows, top to bottom, without padding; a view into the bytes read.
struct PpmImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;  // width * height * 3 bytes
};

// "P6", width, height and "255" as tokens separated by white space and
// "#" comments, one white-space byte, then the pixels; bytes after them are
// ignored.
Result<PpmImage> read_ppm(std::string_view bytes);
