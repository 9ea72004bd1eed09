#pragma once

// Start-up and shut-down of the control center's user interface: the run
// function with its two windows and the application state, the step that
// finishes the set-up once the main window has its native handle, and the
// orderly quit.

#include <cstdint>
#include <memory>

#include "app.h"
#include "updates/update_feed.h"

// Builds the windows and the application state, runs the UI event loop until
// quit_app ends it: on closing the main window or at the session's end
// (SIGTERM, SIGINT, SIGHUP). Needs the UI application to exist.
// Updates come from `feed` when this is an installed copy.
ErrorText run_ui(Settings settings, bool test_pattern, bool ui_preview, const UpdateFeed& feed);

// Builds what run_ui runs: the windows, their languages, the application
// state, its callback handlers and the restored geometry; shows nothing.
Result<std::shared_ptr<App>> build_app(Settings settings, bool test_pattern, bool ui_preview);

// Shows the main window and starts the window-ready step and the tick.
void start_app(const std::shared_ptr<App>& app);

// Tried at once and then every 50 ms, 101 times in all, until the main
// window has its native handle.
void on_window_ready(const std::shared_ptr<App>& app, std::uint32_t attempt);

// Saves the geometry, closes the secondary windows, stops the receiver and
// quits the event loop; a second close request while quitting does nothing.
void quit_app(App& app, bool stop_receiver);
