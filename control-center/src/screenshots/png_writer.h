#pragma once

// Writes a screenshot as PNG with libpng: 8-bit RGB, not interlaced, the
// rows as given, each row's filter chosen adaptively among Sub, Up, Average
// and Paeth, deflate level 6, and no chunks besides IHDR, IDAT and IEND.
// Called by the conversion thread; it touches nothing shared.

#include <filesystem>

#include "ppm_reader.h"
#include "result.h"

// Creates or truncates the file and writes the image through an 8 KiB
// buffer. On failure the file is removed and the result is the encoder's or
// the system's error text.
ErrorText write_png(const std::filesystem::path& file, const PpmImage& image);
