/*
 * Encodes an RGB pixel buffer to a PNG file through libpng's C interface. write_png opens the file
 * and calls encode_png, which drives libpng; libpng calls back into the four callbacks, which
 * reach the file and the error fields through one PngSink. A libpng error jumps back to the setjmp
 * in encode_png, so every libpng call must stay inside that function. write_png then prefers the
 * system's error to libpng's text and removes the file on any failure.
 */
#include "png_writer.h"

#include <png.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "win.h"

namespace {

constexpr size_t kWriteBuffer = 8192;

// What the C callbacks share with the encoding function: no C++ object
// lives in a frame that libpng's longjmp leaves.
struct PngSink {
  FILE* file;
  int write_errno;    // the system's error number of a failed write
  char message[256];  // libpng's error text
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  // Returns to the setjmp in encode_png with 1; libpng requires an error handler not to return.
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors end the encoding.
void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // A short write saves errno before png_error, which goes through on_png_error and so to the
  // jump; errno is read first because later calls may change it.
  if (std::fwrite(data, 1, length, sink->file) != length) {
    sink->write_errno = errno;
    png_error(png, "write error");
  }
}

void on_png_flush(png_structp png) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (std::fflush(sink->file) != 0) {
    sink->write_errno = errno;
    png_error(png, "write error");
  }
}

// The one function that holds libpng's jump target; 0 on success.
int encode_png(PngSink* sink, const png_byte* pixels, png_uint_32 width, png_uint_32 height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(sink->message, sizeof sink->message, "%s", "libpng could not start");
    return -1;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->message, sizeof sink->message, "%s", "libpng could not start");
    return -1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -1;
  }
  png_set_write_fn(png, sink, on_png_write, on_png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  // Three bytes per pixel with no padding, e.g. width 1920 gives rows of 5760 bytes; pixels must
  // hold height such rows.
  const size_t stride = static_cast<size_t>(width) * 3;
  for (png_uint_32 row = 0; row < height; ++row) png_write_row(png, pixels + row * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

ErrorText write_png(const std::filesystem::path& file, const PpmImage& image) {
  FILE* stream = std::fopen(file.c_str(), "wbe");
  if (stream == nullptr) return win::os_error_text(errno);
  std::array<char, kWriteBuffer> buffer;
  // The buffer stays on this frame until the fclose below, as setvbuf requires.
  std::setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
  PngSink sink{stream, 0, {}};
  ErrorText error;
  if (encode_png(&sink, image.pixels.data(), image.width, image.height) != 0)
    error = sink.write_errno != 0 ? win::os_error_text(sink.write_errno) : std::string(sink.message);
  // A close error is reported only when nothing failed before it, since flushing the buffer here
  // can still fail.
  if (std::fclose(stream) != 0 && !error) error = win::os_error_text(errno);
  if (error) std::remove(file.c_str());
  return error;
}
