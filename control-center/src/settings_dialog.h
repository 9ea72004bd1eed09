#pragma once

// The settings window as the application runs it: opening it modal over the
// main window, saving what the user edited and closing it with the language
// to keep. Called by the window handlers; UI thread only.

#include <memory>

#include "app.h"

// Opens the window filled from the settings, or brings the open one to the
// front.
void open_settings_window(const std::shared_ptr<App>& app);
// Closes the window and a diagnostics window over it; the language becomes
// the saved one (`keep_language`) or the one it had at opening.
void close_settings_window(App& app, bool keep_language);
// "Speichern": validates, saves and applies the window's entries.
void apply_settings_dialog(App& app);
