#include "handlers.h"

#include <QWindow>

#include "diagnostics.h"
#include "firewall/firewall_check.h"
#include "firewall/firewall_setup.h"
#include "logging.h"
#include "receiver_run.h"
#include "settings_dialog.h"
#include "startup.h"
#include "supervision.h"
#include "updates/update_check.h"

namespace {

using vantorel::ui::CloseResponse;

void on_dismiss_hint(App& app) {
  app.hint.reset();
  sync_ui(app);
}

void on_toggle_fullscreen(App& app) { flip_fullscreen(app); }

void on_leave_fullscreen(App& app) { leave_fullscreen(app); }

void on_main_action(App& app) {
  if (app.hint_is_network_problem)
    start_firewall_setup(app, wants_private_network(app));
  else
    restart_receiver(app);
}

void on_setup_firewall(App& app) { start_firewall_setup(app, wants_private_network(app)); }

void on_make_network_private(App& app) { start_firewall_setup(app, true); }

void on_wizard_recheck(App& app) {
  refresh_adapter_report(app);
  app.firewall_check_running = true;
  start_firewall_check();
  sync_ui(app);
}

void on_onboarding_finished(App& app) {
  if (!app.wizard_shown) return;
  app.wizard_shown = false;
  write_settings_flag(kOnboardingDone);  // a failure only means the wizard shows again
  // The verdict text itself, not one rebuilt from the two states: those
  // cannot tell a block rule from a missing one.
  if (app.firewall_state != 2) set_info_text(app, app.firewall_state == 1, app.firewall_message);
  sync_ui(app);
}

void on_restart_receiver(App& app) { restart_receiver(app); }

void on_install_update(App& app) {
  request_update_install(app.update, Clock::now());
  sync_ui(app);
}

void on_dismiss_update(App& app) {
  dismiss_update(app.update);
  sync_ui(app);
}

void toggle_mute(App& app) {
  app.settings.muted = !app.settings.muted;
  ReceiverRun& run = app.receiver_run;
  run.muted = app.settings.muted;
  handle_receiver_events(app, send_receiver_command(run, run.muted ? "MUTE 1" : "MUTE 0"));
  persist_settings(app);
  sync_ui(app);
}

void on_pointer_activity(App& app) { app.last_pointer_activity = Clock::now(); }

void on_close_diagnostics(App& app) { close_diagnosis_window(app); }

void on_open_log_folder(App& app) {
  const std::filesystem::path folder = log_file_path().parent_path();
  if (!win::shell_open(folder)) fail(app, "Der Logordner konnte nicht geöffnet werden.", folder.string());
}

void on_cancel_settings(App& app) { close_settings_window(app, false); }

void on_check_updates(App& app) {
  check_for_updates(app, true);
  sync_ui(app);
}

void on_start_setup_assistant(App& app) {
  close_settings_window(app, false);
  show_onboarding(app, true);
}

// Every open window follows at once; nothing is saved until "Speichern".
void on_language_changed(App& app, int index) { set_language(app, index == 1 ? "en" : "de"); }

// A handler that opens a window needs the shared state itself.
std::function<void()> opener(const std::shared_ptr<App>& app, void (*open)(const std::shared_ptr<App>&)) {
  return [weak = std::weak_ptr<App>(app), open] {
    if (auto app = weak.lock()) open(app);
  };
}

void on_diagnostics_recheck(App& app) {
  app.firewall_check_running = true;
  start_firewall_check();
  sync_ui(app);
}

}  // namespace

void register_handlers(const std::shared_ptr<App>& app) {
  // The remaining callback (screenshot) gets its handler as the operation
  // behind it is built.
  auto& main = *app->main_window;
  main.on("dismiss_hint", with_app(app, on_dismiss_hint));
  main.on("run_hint_action", with_app(app, on_main_action));
  main.on("restart_receiver", with_app(app, on_restart_receiver));
  main.on("toggle_fullscreen", with_app(app, on_toggle_fullscreen));
  main.on("exit_fullscreen", with_app(app, on_leave_fullscreen));
  main.on("setup_firewall", with_app(app, on_setup_firewall));
  main.on("make_network_private", with_app(app, on_make_network_private));
  main.on("recheck_network", with_app(app, on_wizard_recheck));
  main.on("finish_onboarding", with_app(app, on_onboarding_finished));
  main.on("install_update", with_app(app, on_install_update));
  main.on("dismiss_update", with_app(app, on_dismiss_update));
  // The hint stays while the window is open.
  main.on("open_diagnostics", opener(app, open_diagnosis_window));
  main.on("open_settings", opener(app, open_settings_window));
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

void register_diagnostics_handlers(const std::shared_ptr<App>& app, vantorel::ui::UiComponent& window) {
  window.on("close", with_app(app, on_close_diagnostics));
  window.on("setup_firewall", with_app(app, on_setup_firewall));
  window.on("open_log_folder", with_app(app, on_open_log_folder));
  window.on("recheck", with_app(app, on_diagnostics_recheck));
  window.on_close_requested([weak = std::weak_ptr<App>(app)] {
    if (auto app = weak.lock()) close_diagnosis_window(*app);
    return CloseResponse::Hide;
  });
}

void register_settings_handlers(const std::shared_ptr<App>& app, vantorel::ui::UiComponent& window) {
  window.on("cancel", with_app(app, on_cancel_settings));
  window.on("save", with_app(app, apply_settings_dialog));
  window.on("check_updates", with_app(app, on_check_updates));
  window.on("setup_firewall", with_app(app, on_setup_firewall));
  window.on("start_wizard", with_app(app, on_start_setup_assistant));
  window.on("open_diagnostics", opener(app, open_diagnosis_window));
  window.on("language_changed", [weak = std::weak_ptr<App>(app)](const QVariantList& args) {
    if (auto app = weak.lock(); app && !args.isEmpty()) on_language_changed(*app, args.front().toInt());
  });
  window.on_close_requested([weak = std::weak_ptr<App>(app)] {
    if (auto app = weak.lock()) close_settings_window(*app, false);
    return CloseResponse::Hide;
  });
}
