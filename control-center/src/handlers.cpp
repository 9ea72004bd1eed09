#include "handlers.h"

#include <QWindow>

#include "diagnostics.h"
#include "receiver_run.h"
#include "startup.h"
#include "supervision.h"

namespace {

using vantorel::ui::CloseResponse;

void on_dismiss_hint(App& app) {
  app.hint.reset();
  sync_ui(app);
}

void on_toggle_fullscreen(App& app) { flip_fullscreen(app); }

void on_leave_fullscreen(App& app) { leave_fullscreen(app); }

// The firewall set-up that a network hint offers is not part of this build;
// such a hint is never raised, so the action always restarts the receiver.
void on_main_action(App& app) {
  if (!app.hint_is_network_problem) restart_receiver(app);
}

void on_restart_receiver(App& app) { restart_receiver(app); }

void toggle_mute(App& app) {
  app.settings.muted = !app.settings.muted;
  ReceiverRun& run = app.receiver_run;
  run.muted = app.settings.muted;
  handle_receiver_events(app, send_receiver_command(run, run.muted ? "MUTE 1" : "MUTE 0"));
  persist_settings(app);
  sync_ui(app);
}

void on_pointer_activity(App& app) { app.last_pointer_activity = Clock::now(); }

}  // namespace

void register_handlers(const std::shared_ptr<App>& app) {
  // The remaining callbacks (settings, firewall, wizard, updates,
  // screenshot) get their handlers as the windows and operations
  // behind them are built.
  auto& main = *app->main_window;
  main.on("dismiss_hint", with_app(app, on_dismiss_hint));
  main.on("run_hint_action", with_app(app, on_main_action));
  main.on("restart_receiver", with_app(app, on_restart_receiver));
  main.on("toggle_fullscreen", with_app(app, on_toggle_fullscreen));
  main.on("exit_fullscreen", with_app(app, on_leave_fullscreen));
  // The hint stays while the window is open.
  main.on("open_diagnostics", [weak = std::weak_ptr<App>(app)] {
    if (auto app = weak.lock()) open_diagnosis_window(app);
  });
  main.on_close_requested([weak = std::weak_ptr<App>(app)] {
    if (auto app = weak.lock()) quit_app(*app, true);
    return CloseResponse::Hide;
  });
  auto& toolbar = *app->toolbar;
  toolbar.on("toggle_fullscreen", with_app(app, on_toggle_fullscreen));
  toolbar.on("pointer_activity", with_app(app, on_pointer_activity));
  toolbar.on("disconnect", with_app(app, on_restart_receiver));
  toolbar.on("toggle_mute", with_app(app, toggle_mute));
  toolbar.on_close_requested([] { return CloseResponse::KeepShown; });
}
