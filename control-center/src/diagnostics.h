#pragma once

// The diagnostics window as the application runs it: opening it modal over
// the main or the settings window, closing it and keeping its log view
// current. Called by the window handlers and the tick; UI thread only.

#include <memory>

#include "app.h"

// Opens the window, or brings the open one to the front.
void open_diagnosis_window(const std::shared_ptr<App>& app);
// Closes the window if one is open; no sync_ui.
void close_diagnosis_window(App& app);
// The tick's step: new log lines since the last refresh replace the log view.
void refresh_diagnostics_log(App& app);
