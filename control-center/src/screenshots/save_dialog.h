#pragma once

// The save-file dialog of the screenshot button, on the UI thread: Qt's own
// file dialog (the same on every desktop, with its question before a file
// is replaced), owned by the main window and modal for the whole program.
// It blocks until the user closes it while the event loop keeps running.

#include <filesystem>
#include <optional>
#include <string>

class QWindow;

// The file the user chose, or nothing when the dialog was cancelled. The
// dialog starts in the user's pictures folder with `proposed_name`; a name
// typed without extension gets ".png", so that the replace question sees the
// final name.
std::optional<std::filesystem::path> ask_screenshot_file(QWindow* owner, const std::string& proposed_name);
