#pragma once

// The update block of the application state and every transition of it:
// the check (manual or on the automatic schedule), the download with
// progress, the deferral while a mirroring session runs, the start of the
// installation and the time limits. UI thread only. Everything here works on
// the state and a clock reading handed in, so the transitions run without
// threads or windows; the operations on the update framework are reached
// through `UpdateOperations`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "instant.h"
#include "result.h"
#include "updates/update_event.h"
#include "updates/updater.h"

// The update framework's manager as the state uses it: each operation bound
// to the one manager of the program. The check and the download start a
// worker that posts its UpdateEvents with the given operation number; apply
// runs on the UI thread.
struct UpdateOperations {
  std::function<void(std::uint64_t generation, updater::CancelFlag cancel)> start_check;
  std::function<void(const updater::Release& release, std::uint64_t generation, updater::CancelFlag cancel)>
      start_download;
  std::function<ErrorText(const updater::Release& release)> apply;
};

inline constexpr std::chrono::milliseconds kUpdateCheckLimit = std::chrono::seconds(45);
inline constexpr std::chrono::milliseconds kUpdateDownloadLimit = std::chrono::seconds(1200);
inline constexpr std::chrono::seconds kFirstAutomaticCheck{2};
inline constexpr std::chrono::seconds kAutomaticCheckInterval{21600};
inline constexpr std::chrono::seconds kInstallDelay{2};

inline constexpr std::string_view kUpdateChecking = "Nach Updates suchen …";
inline constexpr std::string_view kUpdatesNeedInstallation = "Updates sind nur in der installierten Version verfügbar.";
inline constexpr std::string_view kUpdateAvailable = "Update verfügbar (v%1)";
inline constexpr std::string_view kUpdateNone = "Die App ist aktuell.";
inline constexpr std::string_view kUpdateCheckFailed =
    "Update-Prüfung fehlgeschlagen. Internetverbindung prüfen und später erneut versuchen.";
inline constexpr std::string_view kUpdateDownloaded = "Update heruntergeladen und geprüft.";
inline constexpr std::string_view kUpdateFailed = "Update konnte nicht installiert werden. Später erneut versuchen.";
inline constexpr std::string_view kUpdateInstalling = "Update wird installiert …";
inline constexpr std::string_view kUpdateTimedOut = "Update-Zeitlimit erreicht. Später erneut versuchen.";

inline constexpr std::string_view kUpdaterTarget = "Vantorel::updater";

struct UpdateState {
  std::optional<Instant> deadline;            // limit of the running check or download
  std::optional<Instant> install_check_at;    // when to try a requested installation
  std::optional<Instant> next_automatic_check;
  std::string_view message;  // a fixed text; may hold "%1" for the pending release's version
  std::optional<UpdateOperations> manager;  // absent when the program is not an installed copy
  std::uint64_t generation = 0;              // number of the current operation
  std::optional<updater::Release> pending_release;
  // Stops the running check or download once it timed out or the program
  // ends; a flag of its own per operation.
  updater::CancelFlag cancel;
  std::chrono::milliseconds check_limit = kUpdateCheckLimit;
  std::chrono::milliseconds download_limit = kUpdateDownloadLimit;
  bool downloading = false;
  std::int16_t percent = 0;
  bool mirroring = false;
  bool ready = false;  // the pending release is downloaded and verified
  bool install_requested = false;
  bool installing = false;
  bool busy = false;  // a check or a download runs
  bool manual = false;
  bool notice_visible = false;
  bool automatic_enabled = false;

};

// Starts a check unless one runs or an installation began; a downloaded
// release is offered again instead. Without a manager only a manual check
// says why nothing happens.
void check_for_updates(UpdateState& update, bool manual, Instant now);

// "Jetzt installieren": downloads the pending release, or, once it is ready
// and no mirroring session runs, schedules the installation 2 s later.
void request_update_install(UpdateState& update, Instant now);

// "Später": hides the banner and withdraws the request; a downloaded release
// stays ready.
void dismiss_update(UpdateState& update);

// Ends the current operation with a message, dropping the pending release.
void set_update_message(UpdateState& update, std::string_view text, bool visible);

// An UpdateEvent of the operation numbered `generation`; one of another
// operation is dropped unread.
void apply_update_event(UpdateState& update, std::uint64_t generation, UpdateEvent event, Instant now);

// The update step of the tick, with its clock reading.
struct UpdateSupervision {
  bool changed = false;      // the windows must show the new state
  bool stop_receiver = false;  // the installation began: the receiver must stop for it
};
UpdateSupervision supervise_updates(UpdateState& update, Instant now);

// Mirroring hooks of the receiver supervision: a requested installation
// waits for the session's end, then 2 s more.
void update_mirroring_started(UpdateState& update);
void update_mirroring_ended(UpdateState& update, Instant now);

// The automatic schedule: on, the next check is due at `due`; off, none is.
void schedule_automatic_checks(UpdateState& update, bool enabled, Instant due);

// The receiver stopped for the installation: hands the ready release to the
// framework's apply step. True when the framework took over and the program
// must end; otherwise the operation ended with the failure message.
bool apply_ready_update(UpdateState& update);
