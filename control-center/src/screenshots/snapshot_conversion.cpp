/*
 * Turns the receiver's PPM into the user's PNG on a detached thread and posts exactly one
 * SnapshotSaved event, whether the conversion succeeds, fails or no thread starts.
 */
#include "snapshot_conversion.h"

#include <system_error>
#include <thread>

#include "events.h"
#include "png_writer.h"
#include "ppm_reader.h"
#include "win.h"

namespace fs = std::filesystem;

Result<fs::path> convert_snapshot(const fs::path& ppm, const fs::path& target, bool replace_existing) {
  using R = Result<fs::path>;
  const Result<std::string> bytes = win::read_file(ppm);
  if (!bytes) return R::fail(bytes.error());
  // The image is a view into bytes, which stays in scope until write_png is done.
  const Result<PpmImage> image = read_ppm(bytes.value());
  if (!image) return R::fail(image.error());
  fs::path partial = target;
  // E.g. "shot.png" becomes "shot.png.partial", so an unfinished file never carries the target's
  // name.
  partial.replace_extension("png.partial");
  if (auto error = write_png(partial, image.value())) return R::fail(std::move(*error));
  if (auto error = win::rename_file(partial, target, replace_existing)) return R::fail(std::move(*error));
  return R::ok(target);
}

void convert_ppm_to_png(const fs::path& ppm, const fs::path& target, bool replace_existing) {
  Result<fs::path> result = convert_snapshot(ppm, target, replace_existing);
  std::error_code ignored;
  fs::remove(ppm, ignored);
  post_app_event(SnapshotSaved{std::move(result)});
}

void start_snapshot_conversion(fs::path ppm, fs::path target, bool replace_existing) {
  try {
    // The lambda copies the paths, so the detached thread owns what it uses.
    std::thread([ppm, target, replace_existing] { convert_ppm_to_png(ppm, target, replace_existing); }).detach();
  } catch (const std::system_error& error) {
    std::error_code ignored;
    fs::remove(ppm, ignored);
    post_app_event(SnapshotSaved{Result<fs::path>::fail(error.what())});
  }
}
