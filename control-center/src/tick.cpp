/*
 * Each call runs the receiver's time limits, then the update check, the stored deadlines and the
 * windows' upkeep, in that order, so the windows are placed after any start, stop or fallback of
 * the same tick. Receiver trouble is reported as receiver events through handle_receiver_events.
 * Each deadline is reset before its action runs, so it acts once until it is set again.
 */
#include "tick.h"

#include "diagnostics.h"
#include "logging.h"
#include "receiver_run.h"
#include "screenshots/screenshots.h"
#include "supervision.h"
#include "updates/update_check.h"
#include "video_host.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyLimit = 25s;
constexpr auto kStopGrace = 3s;

// A deadline has passed only once the clock is strictly later.
bool passed(const std::optional<Instant>& deadline, Instant now) { return deadline && now > *deadline; }

void supervise_receiver(App& app) {
  ReceiverRun& run = app.receiver_run;
  const Instant now = Clock::now();
  // Example: a receiver started at 0 s that never reports ready gets the error and the stop
  // request at the first tick after 25 s; the early return leaves the grace check for a later
  // tick.
  if (run.started_at && !run.ready && now > *run.started_at + kReadyLimit) {
    ReceiverEvents events{receiver_event::Error{
        "Der Empfänger startet nicht rechtzeitig. Bitte Diagnose öffnen und erneut starten.", run.output_tail}};
    for (auto& event : ask_receiver_to_stop(run)) events.push_back(std::move(event));
    handle_receiver_events(app, std::move(events));
    return;
  }
  if (run.stop_requested_at && now > *run.stop_requested_at + kStopGrace && run.running) {
    // Cleared first, so termination happens once per stop request rather than on every later tick
    // while the receiver still runs.
    run.stop_requested_at.reset();
    if (run.job) run.job->terminate();
    handle_receiver_events(app, {receiver_event::Log{"Empfänger reagierte nicht auf STOP und wurde beendet."}});
  }
}

void check_deadlines(App& app) {
  const Instant now = Clock::now();
  if (!app.connected && passed(app.no_picture_deadline, now)) {
    app.no_picture_deadline.reset();
    fallback_to_classic(app, "Kein Bild nach der Spiegelungsanfrage");
  }
  if (passed(app.restart_at, now)) {
    app.restart_at.reset();
    start_receiver(app);
  }
  if (app.pending_snapshot && !app.snapshot_converting && passed(app.pending_snapshot->deadline, now))
    finish_snapshot(app, false);
  expire_notice(app, now);
}

}  // namespace

void tick(App& app) {
  supervise_receiver(app);
  supervise_updates(app, Clock::now());
  check_deadlines(app);
  attach_owned_windows(app);
  place_video_host(app);
  place_toolbar(app);
  refresh_diagnostics_log(app);
}
