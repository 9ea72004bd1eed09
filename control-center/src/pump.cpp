/*
 * Applies the events of the App's channel to its state on the UI thread, one variant case at a
 * time. Receiver lines are first turned into receiver events against the current run, and the
 * pumping flag keeps a nested call from draining while an outer dispatch is still under way.
 */
#include "pump.h"

#include "app.h"
#include "firewall/firewall_setup.h"
#include "logging.h"
#include "screenshots/screenshots.h"
#include "supervision.h"
#include "updates/update_check.h"

namespace {

void apply_firewall_status(App& app, FirewallStatus& status) {
  app.network_state = status.network_state;
  app.firewall_state = status.firewall_state;
  app.firewall_message = status.message;
  app.firewall_check_running = false;
  // The detail goes only to the log, after a line feed; the info text shows the message alone.
  log_line(status.detail.empty() ? std::string(status.message) : std::string(status.message) + "\n" + status.detail);
  set_info_text(app, status.allowed, status.message);
}

void dispatch(App& app, AppEvent& event) {
  std::visit(
      [&app](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Receiver>) {
          ReceiverRun& run = app.receiver_run;
          // start_receiver raises the generation before each launch, so late lines and exits of a
          // finished run never touch the new one.
          if (e.generation != run.generation) return;  // a line of an earlier run
          handle_receiver_events(app, receiver_events_from_line(run, std::move(e.line)));
        } else if constexpr (std::is_same_v<E, Update>) {
          handle_update_event(app, std::move(e));
        } else if constexpr (std::is_same_v<E, FirewallStatus>) {
          apply_firewall_status(app, e);
        } else if constexpr (std::is_same_v<E, FirewallSetupDone>) {
          apply_firewall_setup_done(app, e);
        } else if constexpr (std::is_same_v<E, VideoHostDoubleClick>) {
          flip_fullscreen(app);
        } else if constexpr (std::is_same_v<E, VideoHostKey>) {
          if (e.key == 27) leave_fullscreen(app);
          if (e.key == 122) flip_fullscreen(app);
        } else if constexpr (std::is_same_v<E, VideoHostMouseMove>) {
          app.last_pointer_activity = Clock::now();
        } else if constexpr (std::is_same_v<E, SnapshotSaved>) {
          on_snapshot_saved(app, e);
        }
      },
      event);
}

}  // namespace

void pump_events(const std::weak_ptr<App>& weak) {
  std::shared_ptr<App> app = weak.lock();
  // A failed lock means the App is gone; holding the shared_ptr keeps it alive until the drain
  // ends.
  if (!app || app->pumping) return;
  app->pumping = true;
  while (std::optional<AppEvent> event = app->events.try_receive()) dispatch(*app, *event);
  app->pumping = false;
}
