// Feeds arbitrary bytes to the screenshot PPM reader, and checks that an
// accepted image lies wholly inside the bytes with the size it claims.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screenshots/ppm_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const Result<PpmImage> image = read_ppm(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!image) return 0;
  const PpmImage& ppm = image.value();
  if (ppm.width < 1 || ppm.width > kMaxPpmSide || ppm.height < 1 || ppm.height > kMaxPpmSide) std::abort();
  if (ppm.pixels.size() != size_t{ppm.width} * ppm.height * 3) std::abort();
  if (ppm.pixels.data() < data || ppm.pixels.data() + ppm.pixels.size() > data + size) std::abort();
  return 0;
}
