/*
 * Runs one screenshot at a time on the UI thread. save_screenshot asks for a file while
 * SaveDialogHold disables the main window, records a PendingSnapshot with a deadline and sends
 * SNAPSHOT to the receiver. finish_snapshot either starts the conversion or gives up and deletes
 * the PPM, and on_snapshot_saved reports the outcome and clears the record. App's
 * screenshot_dialog_open, pending_snapshot and snapshot_converting are the shared state that keeps
 * out a second request.
 */
#include "screenshots.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "app.h"
#include "logging.h"
#include "receiver_run.h"
#include "save_dialog.h"
#include "snapshot_conversion.h"
#include "supervision.h"
#include "win.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNotSaved =
    "Der Screenshot konnte nicht gespeichert werden. Bitte Bildempfang und Schreibrechte prüfen.";
constexpr auto kAnswerLimit = 6s;
constexpr auto kNoticeDuration = 3s;

// "vantorel-<pid>-": the start of every PPM name of this process.
std::string ppm_prefix() { return "vantorel-" + std::to_string(::getpid()) + "-"; }

fs::path ppm_path(const fs::path& folder) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Clamped to 0 for a clock set before the epoch, so the name never holds a minus sign.
  const auto nanoseconds = std::max<std::int64_t>(0, std::chrono::nanoseconds(since_epoch).count());
  return folder / (ppm_prefix() + std::to_string(nanoseconds) + ".ppm");
}

std::tm local_now() {
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a local object instead of the shared one that localtime returns.
  localtime_r(&seconds, &local);
  return local;
}

// The save dialog holds the main window and the tool bar while it is open,
// as a modal window does, so that neither the picture nor assistive
// technology reaches them; the button opens no second dialog. Released
// whichever way the dialog ends, the program quitting included.
class SaveDialogHold {
 public:
  explicit SaveDialogHold(App& app) : app_(app) {
    app.screenshot_dialog_open = true;
    enable_main_window(app, false);
  }
  // Re-enables the window however ask_while_holding is left.
  ~SaveDialogHold() {
    enable_main_window(app_, true);
    app_.screenshot_dialog_open = false;
  }
  SaveDialogHold(const SaveDialogHold&) = delete;
  SaveDialogHold& operator=(const SaveDialogHold&) = delete;

 private:
  App& app_;
};

std::optional<fs::path> ask_while_holding(App& app) {
  const SaveDialogHold hold(app);
  return ask_screenshot_file(main_window_get_window(app), proposed_screenshot_name(local_now()));
}

}  // namespace

std::string proposed_screenshot_name(const std::tm& local) {
  char name[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(name, sizeof name, "Vantorel-%04d%02d%02d-%02d%02d%02d.png", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return name;
}

ScreenshotTarget screenshot_target(const fs::path& chosen) {
  std::string extension = chosen.extension().string();
  // Lower-cases ASCII letters only, so ".PNG" matches while other letters stay as they are.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (extension == ".png") return {chosen, false};
  fs::path path = chosen;
  path += ".png";
  // E.g. "shot.jpg" becomes "shot.jpg.png" with renamed true, while "shot.PNG" stays unchanged.
  return {path, true};
}

void save_screenshot(App& app) {
  // An open dialog, a pending answer or a running conversion each blocks a new request.
  if (!app.connected || app.screenshot_dialog_open || app.pending_snapshot || app.snapshot_converting) return;
  const auto chosen = ask_while_holding(app);
  if (!chosen) return;
  const ScreenshotTarget target = screenshot_target(*chosen);
  // The session (or the program) may have ended while the dialog was open.
  if (!app.connected || app.quitting) return;
  const Result<fs::path> folder = win::temp_folder();
  if (!folder) {
    fail(app, kNotSaved, target.path.string() + ": " + folder.error());
    sync_ui(app);
    return;
  }
  const fs::path ppm = ppm_path(folder.value());
  // Recorded before the command is sent so that the answer finds it; an existing file is replaced
  // only when the dialog asked about that exact name.
  app.pending_snapshot = PendingSnapshot{target.path, ppm, Clock::now() + kAnswerLimit, !target.renamed};
  handle_receiver_events(app, send_receiver_command(app.receiver_run, "SNAPSHOT " + ppm.string()));
}

void finish_snapshot(App& app, bool ok) {
  // A second or late answer finds the record gone or the conversion running and does nothing.
  if (app.snapshot_converting || !app.pending_snapshot) return;
  const PendingSnapshot& pending = *app.pending_snapshot;
  if (ok) {
    // The record stays until the result arrives.
    app.snapshot_converting = true;
    start_snapshot_conversion(pending.ppm, pending.target, pending.replace_existing);
    sync_ui(app);
    return;
  }
  // Moved out and reset first, so fail and sync_ui already see no screenshot in progress.
  const PendingSnapshot given_up = std::move(*app.pending_snapshot);
  app.pending_snapshot.reset();
  std::error_code ignored;
  fs::remove(given_up.ppm, ignored);
  fail(app, kNotSaved, given_up.target.string());
  sync_ui(app);
}

void on_snapshot_saved(App& app, SnapshotSaved& saved) {
  app.snapshot_converting = false;
  // Read before the reset for the error text; empty when the record is already gone.
  const fs::path target = app.pending_snapshot ? app.pending_snapshot->target : fs::path();
  app.pending_snapshot.reset();
  if (saved.result) {
    log_line("Screenshot gespeichert: " + saved.result.value().string());
    app.notice = UiMessage{"Screenshot gespeichert", {}};
    app.notice_expires_at = Clock::now() + kNoticeDuration;
  } else {
    fail(app, kNotSaved, target.string() + ": " + saved.result.error());
  }
  sync_ui(app);
}

void delete_leftover_snapshots() {
  const Result<fs::path> folder = win::temp_folder();
  if (!folder) return;
  const std::string prefix = ppm_prefix();
  std::error_code error;
  // The loop stops at the first error; a file that cannot be removed is skipped.
  for (fs::directory_iterator entry(folder.value(), error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".ppm")) continue;
    std::error_code ignored;
    fs::remove(entry->path(), ignored);
  }
}
