#pragma once

// The screenshot's conversion from the receiver's PPM to the user's PNG
// file. finish_snapshot starts it on a worker thread of its own, which
// touches no application state and reports one SnapshotSaved event.

#include <filesystem>

#include "result.h"

// Reads the PPM, writes the PNG under the target's name with the extension
// "png.partial" and renames it to the target; without `replace_existing` an
// existing target is kept and the rename fails. The target, or the error
// text. The PPM stays.
Result<std::filesystem::path> convert_snapshot(const std::filesystem::path& ppm, const std::filesystem::path& target,
                                               bool replace_existing);

// Thread body: converts, deletes the PPM whatever happened, and posts the
// result.
void convert_ppm_to_png(const std::filesystem::path& ppm, const std::filesystem::path& target, bool replace_existing);

// Runs convert_ppm_to_png on a new thread; when no thread can start, the
// failure is posted the same way.
void start_snapshot_conversion(std::filesystem::path ppm, std::filesystem::path target, bool replace_existing);
