/*
 * Builds, starts and ends the control center's UI. build_app creates the QML engine, both windows
 * and the shared App and registers the handlers, and start_app shows the main window and starts
 * on_window_ready and a 100 ms tick. The callbacks hold weak references and skip their work once
 * App is gone. on_window_ready polls until the main window has a native handle, then does the
 * set-up that needs it: the title bar, topmost and maximize, the video host, owned windows, the
 * receiver start, the firewall and update checks, and onboarding. run_ui blocks in the event loop,
 * which only quit_app ends, then stops the receiver and removes leftover snapshots.
 */
#include "startup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QTimer>
#include <QWindow>

#include "handlers.h"
#include "logging.h"
#include "pump.h"
#include "receiver_run.h"
#include "screenshots/screenshots.h"
#include "tick.h"
#include "video_host.h"
#include "windows.h"

namespace {

// After the first attempt come up to 100 retries at 50 ms each, about five seconds in all, before
// giving up.
constexpr std::uint32_t kWindowReadyRetries = 100;
constexpr std::chrono::milliseconds kWindowReadyRetryPeriod{50};
constexpr std::chrono::milliseconds kTickPeriod{100};

// Saved geometry is applied only where a screen still shows it.
void restore_geometry(App& app) {
  const auto geometry = load_window_geometry();
  if (!geometry) return;
  const win::Placement placement{geometry->x, geometry->y, static_cast<int>(geometry->width),
                                 static_cast<int>(geometry->height)};
  // A placement that rect_on_monitor rejects is dropped and the window keeps its default position.
  // The maximized flag is not applied here but in on_window_ready.
  if (!win::rect_on_monitor(placement.x, placement.y, placement.width, placement.height)) return;
  win::set_window_placement(*main_window_get_window(app), placement);
}

// Nothing in full screen; a maximized or minimized window keeps its last
// normal placement and only the maximized flag changes.
void save_geometry(const App& app) {
  QWindow* window = main_window_get_window(app);
  if (!window || window->windowStates().testFlag(Qt::WindowFullScreen)) return;
  // Without a native window (handle() null) the state counts as not maximized.
  const bool maximized = window->handle() && window->windowStates().testFlag(Qt::WindowMaximized);
  const win::Placement current = win::window_placement(*window);
  // Starts from the saved geometry, so a maximized or minimized window keeps its earlier normal
  // rectangle. With nothing saved yet, the current placement serves.
  WindowGeometry geometry = load_window_geometry().value_or(
      WindowGeometry{current.x, current.y, static_cast<std::uint32_t>(current.width),
                     static_cast<std::uint32_t>(current.height), false});
  // The minimized test needs main_hwnd, which on_window_ready sets; before that the window counts
  // as not minimized.
  if (!maximized && !(app.main_hwnd && win::is_minimized(*window))) {
    geometry.x = current.x;
    geometry.y = current.y;
    geometry.width = static_cast<std::uint32_t>(current.width);
    geometry.height = static_cast<std::uint32_t>(current.height);
  }
  geometry.maximized = maximized;
  // The result is ignored: a failed save only loses the placement.
  save_window_geometry(geometry);
}

void close_secondary_window(std::unique_ptr<vantorel::ui::UiComponent>& slot) {
  // The slot is empty afterwards and the component is destroyed when this function returns.
  std::unique_ptr<vantorel::ui::UiComponent> window = std::move(slot);
  if (window && window->root()) window->root()->hide();
}

}  // namespace

Result<std::shared_ptr<App>> build_app(Settings settings, bool test_pattern, bool ui_preview) {
  using R = Result<std::shared_ptr<App>>;
  AppEventReceiver events = create_app_event_channel();
  // The QGuiApplication must already exist; a plain QCoreApplication is refused as well.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    return R::fail("the window system has not been set up");
  auto engine = std::make_unique<QQmlEngine>();
  auto main_window = vantorel::ui::create_main_window(*engine);
  if (!main_window.ok()) return R::fail(main_window.error().toStdString());
  auto toolbar = vantorel::ui::create_mirror_toolbar(*engine);
  if (!toolbar.ok()) return R::fail(toolbar.error().toStdString());
  set_language_and_translator(*main_window.value());
  set_language_and_translator(*toolbar.value());

  auto app = std::make_shared<App>(std::move(engine), std::move(events));
  app->main_window = std::move(main_window.value());
  app->toolbar = std::move(toolbar.value());
  app->language_before_settings = settings.language;
  app->settings = std::move(settings);
  if (test_pattern) app->notice = UiMessage{std::string(kTestPatternNotice), {}};
  app->test_pattern = test_pattern;
  app->ui_preview = ui_preview;
  app->tick_timer = std::make_unique<QTimer>();
  if (auto cursor = win::cursor_position()) app->last_cursor_pos = *cursor;
  // The global receiver choice follows the settings before any receiver starts.
  use_classic_receiver = app->settings.classic;
  // The sink captures only a weak reference, so it never keeps App alive.
  install_event_sink([weak = std::weak_ptr<App>(app)] { pump_events(weak); });
  register_handlers(app);
  // Restored before the first sync_ui and before the window is shown.
  if (!ui_preview) restore_geometry(*app);
  sync_ui(*app);
  return R::ok(std::move(app));
}

void start_app(const std::shared_ptr<App>& app) {
  main_window_get_window(*app)->show();
  std::weak_ptr<App> weak = app;
  // The zero-delay single shot runs attempt 0 once the event loop is running.
  QTimer::singleShot(0, [weak] {
    if (auto app = weak.lock()) on_window_ready(app, 0);
  });
  QObject::connect(app->tick_timer.get(), &QTimer::timeout, [weak] {
    if (auto app = weak.lock()) tick(*app);
  });
  app->tick_timer->start(kTickPeriod);
}

ErrorText run_ui(Settings settings, bool test_pattern, bool ui_preview, const UpdateFeed& feed) {
  auto built = build_app(std::move(settings), test_pattern, ui_preview);
  if (!built) return built.error();
  std::shared_ptr<App> app = std::move(built).value();
  set_up_updates(app->update, feed);
  // Only quit_app ends the loop: hiding the main window must not.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // The end of the session (logout, a service manager's stop, Ctrl+C)
  // quits as closing the main window does.
  const auto session_end = win::SessionEndWatch::create([weak = std::weak_ptr<App>(app)](std::string_view signal) {
    if (auto app = weak.lock()) {
      log_line("Beenden angefordert (" + std::string(signal) + ")");
      quit_app(*app, true);
    }
  });
  // A failure to watch is only logged; closing the main window still quits.
  if (!session_end) log_line("WARN: Sitzungsende wird nicht überwacht: " + session_end.error());
  start_app(app);
  // Blocks until quit_app calls QCoreApplication::quit.
  QCoreApplication::exec();
  // quit_app(app, false), used when an update is applied, leaves the receiver for this call to
  // stop.
  stop_receiver(app->receiver_run);
  delete_leftover_snapshots();
  return std::nullopt;
}

void on_window_ready(const std::shared_ptr<App>& app, std::uint32_t attempt) {
  QWindow* main = main_window_get_window(*app);
  const auto handle = main ? win::native_window_handle(*main) : std::nullopt;
  if (!handle) {
    // Attempts run from 0 to 100. Attempt 100 gives up without a retry, leaving the window shown
    // with nothing started.
    if (attempt >= kWindowReadyRetries) {
      log_line("FEHLER: Hauptfenster hat kein natives Handle");
      return;
    }
    std::weak_ptr<App> weak = app;
    QTimer::singleShot(kWindowReadyRetryPeriod, [weak, attempt] {
      if (auto app = weak.lock()) on_window_ready(app, attempt + 1);
    });
    return;
  }
  win::apply_dark_title_bar(*handle);
  // main_hwnd is set only here; save_geometry and apply_settings_dialog test it before using the
  // native window.
  app->main_hwnd = handle;
  if (app->settings.topmost) win::set_topmost(*main, true);
  if (!app->ui_preview) {
    if (auto geometry = load_window_geometry(); geometry && geometry->maximized)
      main->setWindowStates(main->windowStates() | Qt::WindowMaximized);
  }
  create_video_host(*app);
  // The toolbar window is moved far off screen.
  if (QWindow* toolbar = mirror_toolbar_get_window(*app)) win::move_window(*toolbar, -32000, -32000);
  attach_owned_windows(*app);
  // UI preview ends here with a ready status: no receiver, firewall check, update schedule or
  // onboarding.
  if (app->ui_preview) {
    set_status(*app, "Bereit", kStatusReady);
    return;
  }
  start_receiver(*app);
  // With the test pattern the receiver runs, but no firewall check, update schedule or onboarding
  // follows.
  if (app->test_pattern) return;
  recheck_firewall(*app);
  schedule_automatic_checks(app->update, app->settings.automatic, Clock::now() + kFirstAutomaticCheck);
  // The wizard appears at each start until the flag is set, because read_settings_flag reads the
  // file afresh.
  if (!read_settings_flag(kOnboardingDone)) show_onboarding(*app, false);
}

void quit_app(App& app, bool stop_receiver) {
  // A request that also stops the receiver is dropped only when the app is already quitting.
  // quit_app(app, false) for an applied update always proceeds.
  if (stop_receiver && app.quitting) return;
  // Cleared so that on_stopped schedules no restart.
  app.restart_pending = false;
  app.quitting = true;
  QWindow* toolbar = mirror_toolbar_get_window(app);
  if (app.toolbar_hwnd && toolbar) toolbar->hide();
  // Saved before any window is hidden, while the main window still has its state.
  if (!app.ui_preview) save_geometry(app);
  // The secondary windows are only hidden and destroyed, without the modal-stack handling of
  // close_settings_window.
  close_secondary_window(app.settings_window);
  close_secondary_window(app.diagnostics_window);
  if (stop_receiver) ::stop_receiver(app.receiver_run);
  if (QWindow* main = main_window_get_window(app)) main->hide();
  // Hidden again without the toolbar_hwnd test that the first hide needs.
  if (toolbar) toolbar->hide();
  QCoreApplication::quit();
}
