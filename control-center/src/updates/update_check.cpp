/*
 * Binds the update state's transitions to the App: each call hands them the app's update block and
 * a clock reading, then stops or resumes the receiver and syncs the windows.
 */
#include "updates/update_check.h"

#include "supervision.h"

void check_for_updates(App& app, bool manual) { check_for_updates(app.update, manual, Clock::now()); }

void supervise_updates(App& app, Instant now) {
  const UpdateSupervision outcome = supervise_updates(app.update, now);
  if (outcome.stop_receiver) request_receiver_stop(app, ReceiverStopMode::ForUpdate);
  if (outcome.changed) sync_ui(app);
}

void handle_update_event(App& app, Update event) {
  apply_update_event(app.update, event.generation, std::move(event.event), Clock::now());
  request_receiver_stop(app, ReceiverStopMode::Resume);
}
