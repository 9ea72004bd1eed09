/*
 * Connects the named callbacks of the main window, toolbar, diagnostics window and settings window
 * to handler bodies acting on the shared App. register_window_handlers wraps each body through
 * with_app and also installs the window's close request. opener, the close requests and the
 * language callback hold the App through a weak_ptr and do nothing once it is gone. Most bodies
 * change App state and then call sync_ui so that the windows show it. A close request runs its
 * optional body and answers a fixed CloseResponse: Hide by default, KeepShown for the toolbar.
 */
#include "handlers.h"

#include <QWindow>

#include "diagnostics.h"
#include "firewall/firewall_setup.h"
#include "logging.h"
#include "receiver_run.h"
#include "screenshots/screenshots.h"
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

// One button, two meanings: firewall setup while the hint reports a network problem, otherwise a
// receiver restart.
void on_main_action(App& app) {
  if (app.hint_is_network_problem)
    start_firewall_setup(app, wants_private_network(app));
  else
    restart_receiver(app);
}

// Asks for a private network only when wants_private_network says so, unlike
// on_make_network_private, which always does.
void on_setup_firewall(App& app) { start_firewall_setup(app, wants_private_network(app)); }

void on_make_network_private(App& app) { start_firewall_setup(app, true); }

void on_wizard_recheck(App& app) {
  refresh_adapter_report(app);
  recheck_firewall(app);
}

void on_onboarding_finished(App& app) {
  // Returns at once unless the wizard is shown, so a repeated finish callback writes the flag and
  // the info text only once.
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

// The setting and the run's flag flip together. The command matching the new state, "MUTE 1" or
// "MUTE 0", is sent and its events handled before the setting is persisted and the UI synced.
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
  // The folder is the parent of the log file's path; on failure it is passed to fail as the detail
  // text.
  const std::filesystem::path folder = log_file_path().parent_path();
  if (!win::shell_open(folder)) fail(app, "Der Logordner konnte nicht geöffnet werden.", folder.string());
}

void on_cancel_settings(App& app) { close_settings_window(app, false); }

void on_check_updates(App& app) {
  check_for_updates(app, true);
  sync_ui(app);
}

void on_start_setup_assistant(App& app) {
  // The settings window closes before the wizard shows, so the two are never open together.
  close_settings_window(app, false);
  show_onboarding(app, true);
}

// Every open window follows at once; nothing is saved until "Speichern".
void on_language_changed(App& app, int index) { set_language(app, index == 1 ? "en" : "de"); }

void on_diagnostics_recheck(App& app) { recheck_firewall(app); }

void on_main_window_close_requested(App& app) { quit_app(app, true); }

// A handler that opens a window needs the shared state itself.
std::function<void()> opener(const std::shared_ptr<App>& app, void (*open)(const std::shared_ptr<App>&)) {
  // The weak_ptr keeps the callback from owning the App. Each call locks it and hands the locked
  // shared_ptr to open, and does nothing once the App is destroyed.
  return [weak = std::weak_ptr<App>(app), open] {
    if (auto app = weak.lock()) open(app);
  };
}

using Body = void (*)(App&);

// A window's callback and the handler body it runs while the application lives.
struct Handler {
  // The callback name as the window knows it.
  const char* callback;
  Body body;
};

// Registers the handlers and the close request, which runs `on_close` (if
// any) and answers `answer`.
void register_window_handlers(const std::shared_ptr<App>& app, vantorel::ui::UiComponent& window,
                              std::initializer_list<Handler> handlers, Body on_close,
                              CloseResponse answer = CloseResponse::Hide) {
  // The close request calls on_close only when the App still lives and on_close is not null, yet
  // it answers `answer` even after the App is gone.
  for (const Handler& handler : handlers) window.on(handler.callback, with_app(app, handler.body));
  window.on_close_requested([weak = std::weak_ptr<App>(app), on_close, answer] {
    if (auto app = weak.lock(); app && on_close) on_close(*app);
    return answer;
  });
}

}  // namespace

void register_handlers(const std::shared_ptr<App>& app) {
  // The main window's close request quits the application; its callbacks otherwise answer with the
  // default Hide.
  auto& main = *app->main_window;
  register_window_handlers(app, main,
                           {{"dismiss_hint", on_dismiss_hint},
                            {"run_hint_action", on_main_action},
                            {"restart_receiver", on_restart_receiver},
                            {"toggle_fullscreen", on_toggle_fullscreen},
                            {"exit_fullscreen", on_leave_fullscreen},
                            {"setup_firewall", on_setup_firewall},
                            {"make_network_private", on_make_network_private},
                            {"recheck_network", on_wizard_recheck},
                            {"finish_onboarding", on_onboarding_finished},
                            {"install_update", on_install_update},
                            {"dismiss_update", on_dismiss_update}},
                           on_main_window_close_requested);
  // The hint stays while the window is open.
  main.on("open_diagnostics", opener(app, open_diagnosis_window));
  main.on("open_settings", opener(app, open_settings_window));
  // The toolbar's "disconnect" runs the same restart as the main window's "restart_receiver". Its
  // close request runs nothing and answers KeepShown, so closing never hides it.
  register_window_handlers(app, *app->toolbar,
                           {{"toggle_fullscreen", on_toggle_fullscreen},
                            {"pointer_activity", on_pointer_activity},
                            {"disconnect", on_restart_receiver},
                            {"save_screenshot", save_screenshot},
                            {"toggle_mute", toggle_mute}},
                           nullptr, CloseResponse::KeepShown);
}

void register_diagnostics_handlers(const std::shared_ptr<App>& app, vantorel::ui::UiComponent& window) {
  // The close button and the window's close request both run close_diagnosis_window.
  register_window_handlers(app, window,
                           {{"close", on_close_diagnostics},
                            {"setup_firewall", on_setup_firewall},
                            {"open_log_folder", on_open_log_folder},
                            {"recheck", on_diagnostics_recheck}},
                           on_close_diagnostics);
}

void register_settings_handlers(const std::shared_ptr<App>& app, vantorel::ui::UiComponent& window) {
  // Cancel and the close request run the same body, close_settings_window with false.
  register_window_handlers(app, window,
                           {{"cancel", on_cancel_settings},
                            {"save", apply_settings_dialog},
                            {"check_updates", on_check_updates},
                            {"setup_firewall", on_setup_firewall},
                            {"start_wizard", on_start_setup_assistant}},
                           on_cancel_settings);
  window.on("open_diagnostics", opener(app, open_diagnosis_window));
  window.on("language_changed", [weak = std::weak_ptr<App>(app)](const QVariantList& args) {
    // The index comes from the first argument; empty arguments are ignored. QVariant::toInt gives
    // 0 for a non-number, which like any index but 1 selects "de".
    if (auto app = weak.lock(); app && !args.isEmpty()) on_language_changed(*app, args.front().toInt());
  });
}
