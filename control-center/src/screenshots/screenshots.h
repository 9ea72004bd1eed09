#pragma once

// The screenshot flow on the UI thread: the tool bar's button asks for the
// file and sends "SNAPSHOT <ppm>" to the receiver, whose answer (or the
// tick's 6 s limit) ends the wait, and the conversion's result is reported.
// At most one screenshot is in progress; while the dialog is open it holds
// the main window and the tool bar.

#include <ctime>
#include <filesystem>
#include <string>

struct App;
struct SnapshotSaved;

// Handler of the tool bar's screenshot button.
void save_screenshot(App& app);

// The receiver's answer, or false from the tick when the answer did not
// come in time; a late or second answer is ignored.
void finish_snapshot(App& app, bool ok);

// The pump's branch for the conversion's result.
void on_snapshot_saved(App& app, SnapshotSaved& saved);

// Deletes every PPM this process asked a receiver for. Called at program end
// once the receiver has stopped: a receiver may write one after its answer
// was given up on.
void delete_leftover_snapshots();

// "Vantorel-YYYYMMDD-hhmmss.png" for a local time.
std::string proposed_screenshot_name(const std::tm& local);

// The chosen file as saved: ".png" appended unless its extension is "png"
// in any letter case.
struct ScreenshotTarget {
  std::filesystem::path path;
  bool renamed = false;  // ".png" was appended: the dialog never asked about this name
};
ScreenshotTarget screenshot_target(const std::filesystem::path& chosen);
