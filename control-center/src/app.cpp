/*
 * Carries out the control center's UI operations on the one App state: status and hint reporting,
 * language changes, full screen, the setup wizard's verdicts and the stack of modal secondary
 * windows. Most operations change App's fields and then call sync_ui, which rewrites every open
 * window's properties from those fields, so a window always shows the whole current state. Modal
 * windows are kept bottom to top in modal_stack. attach_owned_windows gives each one its native
 * owner and disables that owner, but only once the native handles it needs exist. pop_modal_window
 * re-enables the owner again.
 */
#include "app.h"

#include <QColor>
#include <QCoreApplication>
#include <QQmlEngine>
#include <QTimer>
#include <QQuickWindow>

#include "firewall/firewall_check.h"
#include "logging.h"
#include "network_report.h"
#include "updates/update_workers.h"
#include "windows.h"

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Null when the component was never built or is already released, so callers can test the window
// without testing the component.
QWindow* window_of(const std::unique_ptr<vantorel::ui::UiComponent>& component) {
  return component ? component->root() : nullptr;
}

// Any value of ui_english other than true selects German.
void set_window_language(vantorel::ui::UiComponent& window) {
  window.globals().language()->set_language(ui_english ? QStringLiteral("en") : QStringLiteral("de"));
}

// The order of the checks sets precedence: installing beats downloading, which beats ready. For
// example, a ready update with install_requested while mirroring shows the deferred-install text
// instead of "Update bereit (v…)". A plain message gets the pending version as %1, and an empty
// message gives an empty banner text.
std::string update_text(const UpdateState& update) {
  const std::string version = update.pending_release ? update.pending_release->version : std::string();
  if (update.installing) return tr("Update wird installiert …");
  if (update.downloading) return tr_args("Update wird heruntergeladen … %1 %", {std::to_string(update.percent)});
  if (update.ready && update.install_requested && update.mirroring)
    return tr("Update bereit. Installation nach dem Spiegeln.");
  if (update.ready) return tr_args("Update bereit (v%1)", {version});
  if (update.message.empty()) return {};
  return tr_args(update.message, {version});
}

// The wizard's verdict rows: display state 0 checking or unknown, 1 fine,
// 2 needs action.
std::pair<int, std::string> network_verdict(const App& app) {
  // A running check wins over everything. Then an allowed firewall or a private network counts as
  // fine, so network_state 0 with firewall_state 1 still gives 1. Only a public network with no
  // allowance needs action, and an unknown state stays at "checking".
  if (app.firewall_check_running) return {0, tr("Wird geprüft …")};
  if (app.firewall_state == 1 || app.network_state == 1) return {1, tr("Netzwerk passt.")};
  if (app.network_state == 0)
    return {2, tr("Öffentliches Netzwerk: Als privates Heimnetz einstufen, wenn es dein Heimnetz ist.")};
  return {0, tr("Wird geprüft …")};
}

std::pair<int, std::string> firewall_verdict(const App& app) {
  // An unknown firewall state (2) also reads as "checking", so only a known block or missing rule
  // (0) gives state 2.
  if (app.firewall_check_running || app.firewall_state == 2) return {0, tr("Wird geprüft …")};
  if (app.firewall_state == 1) return {1, tr("Freigabe eingerichtet. Vantorel ist im Heimnetz erreichbar.")};
  return {2, tr("Freigabe fehlt noch.")};
}

// Where App keeps the secondary window of a kind, and how one is built.
struct ModalKind {
  // A pointer to the App member that owns the window, so one ModalKind serves both kinds.
  std::unique_ptr<vantorel::ui::UiComponent> App::*slot;
  vantorel::ui::Result<std::unique_ptr<vantorel::ui::UiComponent>> (*create)(QQmlEngine&);
};

ModalKind modal_kind(ModalEntry::Kind kind) {
  // Every kind other than Settings maps to the diagnostics window.
  if (kind == ModalEntry::Kind::Settings) return {&App::settings_window, vantorel::ui::create_settings_window};
  return {&App::diagnostics_window, vantorel::ui::create_diagnostics_window};
}

QWindow* modal_window(const App& app, ModalEntry::Kind kind) { return window_of(app.*modal_kind(kind).slot); }

// The owner of a modal entry: the main window for the bottom entry, else the
// window of the entry below, which must be attached itself.
QWindow* owner_of(const App& app, size_t index) {
  // The main window counts as an owner only once its native handle is recorded in main_hwnd.
  if (index == 0) return app.main_hwnd ? main_window_get_window(app) : nullptr;
  const ModalEntry& below = app.modal_stack[index - 1];
  // An unattached entry below yields no owner, which makes attach_owned_windows stop there.
  // Entries therefore attach strictly from the bottom up.
  if (!below.attached) return nullptr;
  return modal_window(app, below.kind);
}

// Disables or re-enables the owner of a modal entry. The tool bar floats
// over the main window and is parked while a modal window is open: it is
// held with the main window.
void enable_owner(App& app, QWindow& owner, bool enabled) {
  win::enable_window(owner, enabled);
  // Only the main window drags the tool bar along; a secondary owner is toggled alone.
  if (&owner != main_window_get_window(app)) return;
  if (QWindow* toolbar = mirror_toolbar_get_window(app)) win::enable_window(*toolbar, enabled);
}

void prepare_toolbar(App& app) {
  QWindow* toolbar = mirror_toolbar_get_window(app);
  if (!toolbar) return;
  const auto handle = win::native_window_handle(*toolbar);
  // Without a native handle yet, toolbar_hwnd stays empty and attach_owned_windows retries on its
  // next call.
  if (!handle) return;
  win::make_tool_window(*toolbar);
  win::set_window_owner(*toolbar, main_window_get_window(app));
  win::apply_dark_title_bar(*handle);
  win::move_window(*toolbar, -32000, -32000);
  // Recording the handle last means a tool bar that got only partway through is prepared again
  // from the start.
  app.toolbar_hwnd = handle;
}

}  // namespace

// A cancelled request stops within a poll of its cancel flag (50 ms).
constexpr std::chrono::milliseconds kUpdateWorkerEndLimit{3000};

App::App(std::unique_ptr<QQmlEngine> qml_engine, AppEventReceiver receiver)
    : engine(std::move(qml_engine)), events(std::move(receiver)), last_pointer_activity(Clock::now()) {}

App::~App() {
  // The tick stops first, so no timer callback runs against a half-destroyed App.
  tick_timer.reset();
  // Nobody waits for an update operation still under way; a cancelled
  // download still removes its file before the program ends.
  if (update.cancel) {
    // The cancel flag is set before waiting, so the workers can see it; the wait is bounded by
    // kUpdateWorkerEndLimit (3000 ms).
    update.cancel->store(true);
    wait_for_update_workers(kUpdateWorkerEndLimit);
  }
  // The receiver ends before the window it draws into goes.
  receiver_run.release();
  video_host.reset();
  settings_window.reset();
  diagnostics_window.reset();
  toolbar.reset();
  main_window.reset();
  // A window that a handler released inside its own callback waits for the
  // event loop to delete it; it must go before the engine that built it,
  // whose types its running animations and bindings still use.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  engine.reset();
}

QWindow* main_window_get_window(const App& app) { return window_of(app.main_window); }

QWindow* mirror_toolbar_get_window(const App& app) { return window_of(app.toolbar); }

std::function<void()> with_app(const std::shared_ptr<App>& app, void (*body)(App&)) {
  // The callback holds only a weak reference, so it never keeps App alive; once App is gone it
  // does nothing.
  return [weak = std::weak_ptr<App>(app), body] {
    if (auto app = weak.lock()) body(*app);
  };
}

void set_language_and_translator(vantorel::ui::UiComponent& window) {
  set_window_language(window);
  window.globals().language()->set_translate_handler(on_translate);
}

void set_status(App& app, std::string_view text, std::uint32_t rgb) {
  // The status text is stored without arguments. The colour is 0xRRGGBB, and sync_ui adds the
  // opaque alpha.
  app.status = UiMessage{std::string(text), {}};
  app.status_rgb = rgb;
  sync_ui(app);
}

void fail(App& app, std::string_view message, std::string_view detail) {
  log_line("FEHLER: " + std::string(message) + "\n" + std::string(detail));
  // Clearing the network-problem flag makes the hint's action button read "Neu starten" instead of
  // a network action.
  app.hint_is_network_problem = false;
  app.hint = UiMessage{std::string(message), {}};
  set_status(app, "Fehler", kStatusError);
}

void set_info_text(App& app, bool ok, std::string_view text) {
  app.info = UiMessage{std::string(text), {}};
  if (!ok) {
    // A problem becomes the hint only before the first connection ever
    // succeeded on this PC, and never over the wizard or in the test modes.
    if (!app.connected && !app.test_pattern && !app.ui_preview && !app.wizard_shown &&
        !read_settings_flag(kConnectionVerified)) {
      app.hint_is_network_problem = true;
      app.hint = app.info;
    }
  } else if (app.hint_is_network_problem) {
    app.hint_is_network_problem = false;
    app.hint.reset();
  }
  sync_ui(app);
}

void persist_settings(App& app) {
  // save_settings returns a message only on failure; success is silent.
  if (auto message = save_settings(app.settings)) fail(app, *message, "Einstellungen speichern");
}

void on_mirroring_ended(App& app) {
  // The guard makes a second call for the same end a no-op, so the update state is told only once.
  if (!app.connected) return;
  app.connected = false;
  app.last_pointer_activity = Clock::now();
  leave_fullscreen(app);
  update_mirroring_ended(app.update, Clock::now());
  sync_ui(app);
}

void flip_fullscreen(App& app) {
  // XOR toggles only the full-screen flag and keeps the other window states, such as maximized.
  if (QWindow* window = main_window_get_window(app)) window->setWindowStates(window->windowStates() ^ Qt::WindowFullScreen);
  app.last_pointer_activity = Clock::now();
}

void leave_fullscreen(App& app) {
  if (QWindow* window = main_window_get_window(app); window && window->windowStates().testFlag(Qt::WindowFullScreen))
    window->setWindowStates(window->windowStates() & ~Qt::WindowFullScreen);
}

void set_language(App& app, std::string_view language) {
  // Every language other than "en" switches to German.
  ui_english = language == "en";
  for (auto* window : {app.main_window.get(), app.toolbar.get()})
    if (window) set_window_language(*window);
  if (app.settings_window) {
    set_window_language(*app.settings_window);
    // The version text is rebuilt because tr_args translates when it is called, not when the text
    // is shown.
    app.settings_window->set_property("version_text", text(tr_args("Version %1", {std::string(kVersion)})));
  }
  if (auto& diagnostics = app.diagnostics_window) {
    set_window_language(*diagnostics);
    diagnostics->set_property("network_report", text(format_network_report()));
  }
  // The adapter report is regenerated so the wizard's page reads in the new language.
  if (app.wizard_shown) refresh_adapter_report(app);
  sync_ui(app);
}

void show_onboarding(App& app, bool network_step) {
  app.wizard_shown = true;
  // The step goes first: the wizard opens at the step the window holds.
  if (auto& main = app.main_window) main->set_property("onboarding_step", network_step ? 1 : 0);
  refresh_adapter_report(app);
  recheck_firewall(app);
}

void recheck_firewall(App& app) {
  // The flag is set before the check starts, so the sync right after shows every window as
  // checking.
  app.firewall_check_running = true;
  start_firewall_check();
  sync_ui(app);
}

void refresh_adapter_report(const App& app) {
  if (auto& main = app.main_window) main->set_property("network_report", text(format_adapter_report()));
}

// For example, network_state 0 with firewall_state 0 or 2 gives true, while firewall_state 1 gives
// false, because the firewall already allows the receiver.
bool wants_private_network(const App& app) { return app.network_state == 0 && app.firewall_state != 1; }

void sync_ui(const App& app) {
  if (auto& main = app.main_window) {
    main->set_property("connected", app.connected);
    main->set_property("connect_hint_text",
                       text(tr_args("Kontrollzentrum → Bildschirmsynchronisierung → %1", {app.settings.name})));
    main->set_property("status_text", text(translate_message(app.status)));
    // For example, kStatusReady 0xC1A55B becomes 0xFFC1A55B, fully opaque.
    main->set_property("status_color", QColor::fromRgb(0xFF000000u | app.status_rgb));
    main->set_property("pin_text", app.pin ? text(tr_args("Code: %1", {*app.pin})) : QString());
    main->set_property("hint_visible", app.hint.has_value());
    std::string action = tr("Neu starten");
    if (app.hint_is_network_problem)
      action = wants_private_network(app) ? tr("Netzwerk freigeben") : tr("Firewall einrichten");
    main->set_property("hint_action_text", text(action));
    main->set_property("hint_text", app.hint ? text(translate_message(*app.hint)) : QString());
    const UpdateState& update = app.update;
    main->set_property("update_banner_visible", update.notice_visible);
    main->set_property("update_text", text(update_text(update)));
    // Installing needs a pending release and no check or installation under way.
    main->set_property("update_install_enabled",
                       !update.busy && !update.installing && update.pending_release.has_value());
    main->set_property("update_dismiss_enabled", !update.installing);
    main->set_property("notice_text", app.notice ? text(translate_message(*app.notice)) : QString());
  }
  if (auto& toolbar = app.toolbar) {
    toolbar->set_property("muted", app.settings.muted);
    toolbar->set_property("screenshot_enabled",
                          app.connected && !app.pending_snapshot.has_value() && !app.snapshot_converting);
    toolbar->set_property("connected", app.connected);
  }
  if (auto& settings = app.settings_window) {
    const UpdateState& update = app.update;
    const std::string version = update.pending_release ? update.pending_release->version : std::string();
    settings->set_property("update_message", text(tr_args(update.message, {version})));
    settings->set_property("update_check_enabled", !update.busy);
    settings->set_property("network_status",
                           text(app.firewall_check_running ? tr("Wird geprüft …") : translate_message(app.info)));
    // Uses the same mapping as firewall_verdict: running gives 0, allowed gives 1, blocked gives 2
    // and unknown gives 0.
    const int kind = app.firewall_check_running ? 0 : app.firewall_state == 1 ? 1 : app.firewall_state == 0 ? 2 : 0;
    settings->set_property("network_status_kind", kind);
  }
  if (auto& main = app.main_window) {
    main->set_property("onboarding_visible", app.wizard_shown);
    main->set_property("device_name", text(app.settings.name));
    const auto [network_state, network_text] = network_verdict(app);
    main->set_property("network_state", network_state);
    main->set_property("network_text", text(network_text));
    const auto [firewall_state, firewall_text] = firewall_verdict(app);
    main->set_property("firewall_state", firewall_state);
    main->set_property("firewall_text", text(firewall_text));
  }
  if (auto& diagnostics = app.diagnostics_window)
    diagnostics->set_property("status_text", text(translate_message(app.info)));
}

void expire_notice(App& app, Instant now) {
  // The notice expires only when it has a deadline and now is strictly past it. A notice without a
  // deadline stays.
  if (!app.notice || !app.notice_expires_at || now <= *app.notice_expires_at) return;
  // In test-pattern mode the test-pattern notice returns instead of an empty banner.
  if (app.test_pattern)
    app.notice = UiMessage{std::string(kTestPatternNotice), {}};
  else
    app.notice.reset();
  app.notice_expires_at.reset();
  sync_ui(app);
}

void attach_owned_windows(App& app) {
  // Nothing can be owned before the main window has a native handle.
  if (!app.main_hwnd) return;
  if (!app.toolbar_hwnd) prepare_toolbar(app);
  for (size_t i = 0; i < app.modal_stack.size(); ++i) {
    ModalEntry& entry = app.modal_stack[i];
    if (entry.attached) continue;
    QWindow* window = modal_window(app, entry.kind);
    // Returning instead of skipping keeps the bottom-up order, because the next entry's owner
    // would be this unattached window. A later call resumes here.
    if (!window) return;
    const auto handle = win::native_window_handle(*window);
    if (!handle) return;
    QWindow* owner = owner_of(app, i);
    if (!owner) return;
    win::apply_dark_title_bar(*handle);
    win::set_window_owner(*window, owner);
    // Disabling the owner is what makes the secondary window modal.
    enable_owner(app, *owner, false);
    win::bring_to_foreground(*window);
    entry.attached = true;
    entry.handle = handle;
  }
}

bool open_modal_window(const std::shared_ptr<App>& app, ModalEntry::Kind kind,
                       const std::function<void(vantorel::ui::UiComponent&)>& prepare) {
  const ModalKind made = modal_kind(kind);
  if (const auto& open = (*app).*made.slot) {
    QQuickWindow* root = open->root();
    // An already open window is only raised when it has a native handle. The stack is left
    // unchanged.
    if (root && win::native_window_handle(*root)) win::bring_to_foreground(*root);
    return false;
  }
  auto built = made.create(*app->engine);
  // A failed build returns before the stack or the slot is touched.
  if (!built.ok()) return false;
  std::unique_ptr<vantorel::ui::UiComponent> window = std::move(built.value());
  set_language_and_translator(*window);
  prepare(*window);
  // The window is shown before attaching, because attach_owned_windows stops at a window without a
  // native handle.
  window->root()->show();
  (*app).*made.slot = std::move(window);
  // Every new entry starts unattached on top; it may attach now or on a later call.
  app->modal_stack.push_back(ModalEntry{kind, false, std::nullopt});
  attach_owned_windows(*app);
  sync_ui(*app);
  return true;
}

void pop_modal_window(App& app, ModalEntry::Kind kind) {
  auto& stack = app.modal_stack;
  for (size_t i = 0; i < stack.size(); ++i) {
    // Only the first entry of the kind is removed. The window itself stays owned by its App slot.
    if (stack[i].kind != kind) continue;
    const bool was_attached = stack[i].attached;
    // The owner is looked up before the entry goes: the entry below it is
    // still where it was.
    QWindow* owner = was_attached ? owner_of(app, i) : nullptr;
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
    // An entry that never attached never disabled its owner, so there is nothing to re-enable.
    if (owner) {
      enable_owner(app, *owner, true);
      win::bring_to_foreground(*owner);
    }
    return;
  }
}

void enable_main_window(App& app, bool enabled) {
  // Goes through enable_owner so the tool bar is held or released together with the main window.
  if (QWindow* main = main_window_get_window(app)) enable_owner(app, *main, enabled);
}
