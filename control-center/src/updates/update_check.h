#pragma once

// Starting an update check, from the settings window's "Nach Updates
// suchen" (manual) or the automatic schedule. UI thread only.

#include "app.h"

inline constexpr std::string_view kUpdatesNeedInstallation =
    "Updates sind nur in der installierten Version verfügbar.";

// Nothing while a check or installation runs; a downloaded release is
// offered again. This build has no update manager: a manual check says so.
void check_for_updates(App& app, bool manual);
