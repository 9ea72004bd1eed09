/*
 * Runs every transition of the update block on the UI thread. Starting a check or download bumps
 * the generation and gives the operation a fresh cancel flag, and worker events are matched
 * against that number before they touch the state. The tick's supervise step enforces deadlines,
 * the automatic schedule and the delayed installation. An installation needs ready,
 * install_requested, no mirroring and no installing; these are tested both when install_check_at
 * is set and again when it passes. set_update_message is the common reset that ends any operation.
 */
#include "updates/update_state.h"

#include <algorithm>
#include <memory>
#include <string>

#include "logging.h"

namespace {

void warn(std::string_view text) { Logger::write_record(LogLevel::Warn, kUpdaterTarget, text); }

// Sets the flag before dropping it, so the worker, which holds its own copy of the pointer, sees
// the stop; with no flag only the reset happens.
void cancel_running(UpdateState& update) {
  if (update.cancel) update.cancel->store(true);
  update.cancel.reset();
}

// A new operation: the number moves on, so that anything an earlier one still
// posts is dropped, and it gets a cancel flag of its own.
updater::CancelFlag begin_operation(UpdateState& update, Instant deadline) {
  // Cancels whatever still runs before the new flag replaces it, so an earlier worker is told to
  // stop instead of running on unseen.
  cancel_running(update);
  update.busy = true;
  ++update.generation;
  update.deadline = deadline;
  update.cancel = std::make_shared<std::atomic<bool>>(false);
  return update.cancel;
}

// An existing install_check_at is kept, so repeated requests do not push the time back; while
// mirroring nothing is set, and update_mirroring_ended calls this again.
void schedule_install(UpdateState& update, Instant now) {
  if (update.install_requested && !update.mirroring && !update.installing && !update.install_check_at)
    update.install_check_at = now + kInstallDelay;
}

// Strictly later: a reading equal to the instant does not count as passed.
bool passed(const std::optional<Instant>& at, Instant now) { return at && now > *at; }

// A failed download resets the whole block and drops the pending release, so a new check is
// needed; success marks it ready and schedules it only if installation was requested.
void finish_operation(UpdateState& update, update_event::DownloadFinished& finished, Instant now) {
  update.downloading = false;
  if (finished.error) {
    warn("Update fehlgeschlagen: " + *finished.error);
    set_update_message(update, kUpdateFailed, true);
    return;
  }
  update.ready = true;
  update.message = kUpdateDownloaded;
  schedule_install(update, now);
}

// A failed check leaves the pending release and the banner as they were.
void finish_operation(UpdateState& update, update_event::CheckFinished& finished, Instant) {
  // A manual check reports the failure; an automatic one clears the message without a banner.
  if (!finished.result) {
    warn("Update-Prüfung ohne Ergebnis: " + finished.result.error());
    update.message = update.manual ? kUpdateCheckFailed : std::string_view();
    return;
  }
  std::optional<updater::Release> release = std::move(finished.result).value();
  // No release also hides the banner and drops any earlier pending release.
  update.message = release ? kUpdateAvailable : kUpdateNone;
  update.notice_visible = release.has_value();
  update.pending_release = std::move(release);
}

}  // namespace

void check_for_updates(UpdateState& update, bool manual, Instant now) {
  // busy also covers a running download, so a check never replaces one.
  if (update.busy || update.installing) return;
  // A ready release needs no new check: its banner is shown again instead.
  if (update.ready) {
    update.notice_visible = true;
    return;
  }
  if (!update.manager) {
    if (manual) update.message = kUpdatesNeedInstallation;
    return;
  }
  update.manual = manual;
  update.message = kUpdateChecking;
  updater::CancelFlag cancel = begin_operation(update, now + update.check_limit);
  update.manager->start_check(update.generation, std::move(cancel));
}

void request_update_install(UpdateState& update, Instant now) {
  // A call while the download runs does nothing, as busy is set then.
  if (update.busy || !update.pending_release || update.installing) return;
  update.notice_visible = true;
  update.install_requested = true;
  // Not ready with a manager starts the download with deadline now + download_limit (1200 s by
  // default); already ready goes straight to schedule_install; without a manager and not ready
  // only the flags change.
  if (!update.ready && update.manager) {
    const updater::Release release = *update.pending_release;
    update.downloading = true;
    update.percent = 0;
    updater::CancelFlag cancel = begin_operation(update, now + update.download_limit);
    update.manager->start_download(release, update.generation, std::move(cancel));
  }
  if (update.ready) schedule_install(update, now);
}

void dismiss_update(UpdateState& update) {
  update.install_requested = false;
  update.install_check_at.reset();
  update.notice_visible = false;
}

// Leaves generation, cancel flag and deadline to the caller; supervise_updates handles those
// itself on a timeout.
void set_update_message(UpdateState& update, std::string_view text, bool visible) {
  update.downloading = false;
  update.ready = false;
  update.install_requested = false;
  update.installing = false;
  update.busy = false;
  update.install_check_at.reset();
  update.pending_release.reset();
  update.message = text;
  update.notice_visible = visible;
}

void apply_update_event(UpdateState& update, std::uint64_t generation, UpdateEvent event, Instant now) {
  // Events of an older or timed-out operation carry a stale number and are ignored here.
  if (generation != update.generation) return;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, update_event::Progress>) {
          update.downloading = true;
          // A framework value of 130 shows as 100, -5 as 0.
          update.percent = std::clamp<std::int16_t>(e.percent, 0, 100);
        } else {
          // The operation is over: its flag has nothing left to stop.
          update.cancel.reset();
          update.busy = false;
          update.deadline.reset();
          finish_operation(update, e, now);
        }
      },
      event);
}

UpdateSupervision supervise_updates(UpdateState& update, Instant now) {
  UpdateSupervision outcome;
  // The generation moves on so the abandoned worker's later result is dropped.
  if (passed(update.deadline, now)) {
    update.deadline.reset();
    warn("Update-Vorgang hat das Zeitlimit erreicht; App läuft weiter.");
    ++update.generation;
    // Forgetting the operation is not enough: it would keep the connection
    // and go on writing its package file.
    cancel_running(update);
    // If a download or installation was under way the user sees the timeout; a timed-out check
    // just clears the message and hides the banner.
    if (update.installing || update.install_requested || update.downloading)
      set_update_message(update, kUpdateTimedOut, true);
    else
      set_update_message(update, {}, false);
    outcome.changed = true;
  }
  // Rescheduled before checking, so a skipped check (busy or installing) still moves on to now +
  // 21600 s; with automatic checks off the due check runs once and none follows.
  if (passed(update.next_automatic_check, now)) {
    if (update.automatic_enabled)
      update.next_automatic_check = now + kAutomaticCheckInterval;
    else
      update.next_automatic_check.reset();
    check_for_updates(update, false, now);
    outcome.changed = true;
  }
  // The flags are tested again at the due time rather than trusted from when it was scheduled;
  // only the move to installing asks the receiver to stop.
  if (passed(update.install_check_at, now)) {
    update.install_check_at.reset();
    if (update.ready && update.install_requested && !update.mirroring && !update.installing) {
      update.installing = true;
      update.message = kUpdateInstalling;
      outcome.stop_receiver = true;
      outcome.changed = true;
    }
  }
  return outcome;
}

void update_mirroring_started(UpdateState& update) {
  // Withdraws a scheduled installation but keeps install_requested, so update_mirroring_ended can
  // schedule it again.
  update.mirroring = true;
  update.install_check_at.reset();
}

void update_mirroring_ended(UpdateState& update, Instant now) {
  update.mirroring = false;
  // A session ending at t with a ready, requested release makes it due after t + 2 s.
  if (update.ready) schedule_install(update, now);
}

void schedule_automatic_checks(UpdateState& update, bool enabled, Instant due) {
  update.automatic_enabled = enabled;
  if (enabled)
    update.next_automatic_check = due;
  else
    update.next_automatic_check.reset();
}

bool apply_ready_update(UpdateState& update) {
  // Meant for after supervise_updates set installing and the receiver stopped; a mirroring session
  // begun since then blocks it.
  if (!update.installing || update.mirroring) return false;
  if (update.manager && update.pending_release && update.ready) {
    const ErrorText error = update.manager->apply(*update.pending_release);
    if (!error) return true;
    warn("Update konnte nicht angewendet werden: " + *error);
  }
  // Reached when apply fails or a prerequisite is missing: the block resets with the failure
  // banner.
  set_update_message(update, kUpdateFailed, true);
  return false;
}
