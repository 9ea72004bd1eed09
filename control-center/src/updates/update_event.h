#pragma once

// What the update workers report to the UI thread, each carried with the
// number of the operation that produced it (the update variant of AppEvent).

#include <cstdint>
#include <optional>
#include <variant>

#include "result.h"
#include "updates/updater.h"

namespace update_event {
// An available release, none, or the error's display text.
struct CheckFinished {
  Result<std::optional<updater::Release>> result;
};
// Download progress as the framework sends it; read clamped to 0..100.
struct Progress {
  std::int16_t percent = 0;
};
// Nothing once the package lies verified in the package folder, else the
// error text.
struct DownloadFinished {
  ErrorText error;
};
}  // namespace update_event

using UpdateEvent = std::variant<update_event::CheckFinished, update_event::Progress, update_event::DownloadFinished>;
