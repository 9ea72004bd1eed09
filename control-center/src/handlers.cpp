#include "handlers.h"

#include <QWindow>

#include "startup.h"

namespace {

using vantorel::ui::CloseResponse;

// A callback body that runs only while the application state lives.
std::function<void()> with_app(const std::shared_ptr<App>& app, void (*body)(App&)) {
  return [weak = std::weak_ptr<App>(app), body] {
    if (auto app = weak.lock()) body(*app);
  };
}

void on_dismiss_hint(App& app) {
  app.hint.reset();
  sync_ui(app);
}

void on_toggle_fullscreen(App& app) { flip_fullscreen(app); }

void on_leave_fullscreen(App& app) {
  if (QWindow* window = main_window_get_window(app))
    window->setWindowStates(window->windowStates() & ~Qt::WindowFullScreen);
}

void on_pointer_activity(App& app) { app.last_pointer_activity = Clock::now(); }

}  // namespace

void register_handlers(const std::shared_ptr<App>& app) {
  // The remaining callbacks (settings, diagnostics, hint action, firewall,
  // wizard, restart, updates, screenshot, mute) get their handlers as the
  // operations behind them are built.
  auto& main = *app->main_window;
  main.on("dismiss_hint", with_app(app, on_dismiss_hint));
  main.on("toggle_fullscreen", with_app(app, on_toggle_fullscreen));
  main.on("exit_fullscreen", with_app(app, on_leave_fullscreen));
  main.on_close_requested([weak = std::weak_ptr<App>(app)] {
    if (auto app = weak.lock()) quit_app(*app, true);
    return CloseResponse::Hide;
  });
  auto& toolbar = *app->toolbar;
  toolbar.on("toggle_fullscreen", with_app(app, on_toggle_fullscreen));
  toolbar.on("pointer_activity", with_app(app, on_pointer_activity));
  toolbar.on_close_requested([] { return CloseResponse::KeepShown; });
}
