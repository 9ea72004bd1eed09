#pragma once

// The control center's one application state and the operations that change
// what the user sees. Everything here runs on the UI thread; worker threads
// reach the state only through the event channel.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "instant.h"
#include "receiver_run.h"
#include "settings.h"
#include "translations.h"
#include "ui_component.h"
#include "updates/update_state.h"
#include "win.h"

class QQmlEngine;
class QTimer;
class QWindow;

// A secondary window that holds its owner modal.
struct ModalEntry {
  enum class Kind { Settings, Diagnostics };
  Kind kind;
  bool attached = false;
  std::optional<win::NativeHandle> handle;
};

// The screenshot in progress.
struct PendingSnapshot {
  std::filesystem::path target;
  std::filesystem::path ppm;
  Instant deadline;
  // False when ".png" was appended after the dialog: an existing file of
  // that name was never offered for replacing.
  bool replace_existing = true;
};

// Where the video host was last put, in the main window's client
// coordinates (physical pixels).
struct HostPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool shown = false;
  bool operator==(const HostPlacement&) const = default;
};

inline constexpr std::uint32_t kStatusStarting = 0xA0A0A0;
inline constexpr std::uint32_t kStatusReady = 0xC1A55B;
inline constexpr std::uint32_t kStatusConnected = 0x6FA77B;
inline constexpr std::uint32_t kStatusError = 0xC87878;

inline constexpr std::string_view kVersion = VANTOREL_VERSION;
inline constexpr std::string_view kTestPatternNotice = "Synthetischer Bildtest";

struct App {
  // Builds every window of the program; it outlives them all.
  std::unique_ptr<QQmlEngine> engine;
  AppEventReceiver events;
  std::unique_ptr<vantorel::ui::UiComponent> main_window;
  std::unique_ptr<vantorel::ui::UiComponent> toolbar;
  std::unique_ptr<vantorel::ui::UiComponent> settings_window;
  std::unique_ptr<vantorel::ui::UiComponent> diagnostics_window;
  std::optional<win::NativeHandle> main_hwnd;
  std::optional<win::NativeHandle> toolbar_hwnd;
  // Null until the window-ready step made it, or when it could not.
  std::unique_ptr<win::VideoHost> video_host;
  std::optional<HostPlacement> host_placement;
  ReceiverRun receiver_run;
  Settings settings;
  UiMessage status{"Startet", {}};
  UiMessage info{"Windows fragt zum Einrichten nach Administratorrechten.", {}};
  std::string language_before_settings;
  std::vector<ModalEntry> modal_stack;
  std::optional<UiMessage> hint;
  std::optional<std::string> pin;
  std::optional<UiMessage> notice;
  std::optional<Instant> notice_expires_at;
  std::optional<PendingSnapshot> pending_snapshot;
  std::optional<Instant> restart_at;
  std::optional<Instant> no_picture_deadline;
  Instant last_pointer_activity;
  win::Point last_cursor_pos;
  // The log's line counter when the diagnostics log view was last filled.
  std::uint64_t log_lines_shown = 0;
  std::uint32_t status_rgb = kStatusStarting;
  bool connected = false;
  bool restart_pending = false;
  bool update_stop_pending = false;  // the receiver was stopped for an update installation
  bool classic_fallback_done = false;
  bool toolbar_shown = false;
  bool pumping = false;
  bool quitting = false;
  bool hint_is_network_problem = false;
  bool firewall_check_running = false;
  bool snapshot_converting = false;
  bool screenshot_dialog_open = false;
  std::uint8_t network_state = 2;   // 1 private or domain, 0 only public, 2 unknown
  std::uint8_t firewall_state = 2;  // 1 allowed, 0 blocked or no rule, 2 unknown
  // The verdict text of the last firewall status; it tells a block rule from
  // a missing one, which the two states cannot.
  std::string_view firewall_message;
  UpdateState update;
  bool test_pattern = false;
  bool ui_preview = false;
  bool wizard_shown = false;
  std::unique_ptr<QTimer> tick_timer;

  App(std::unique_ptr<QQmlEngine> engine, AppEventReceiver receiver);
  // Stops the tick and releases the windows in a fixed order: secondary
  // windows before the tool bar and the main window that own them, the
  // engine last.
  ~App();
};

QWindow* main_window_get_window(const App& app);
QWindow* mirror_toolbar_get_window(const App& app);

// A window callback's body that runs only while the application state lives.
std::function<void()> with_app(const std::shared_ptr<App>& app, void (*body)(App&));

// A newly built window takes the current language and the translate handler.
void set_language_and_translator(vantorel::ui::UiComponent& window);

// The reporting step for every failure the user must see: a "FEHLER: " log
// entry with the detail, the status "Fehler" and the hint banner.
void fail(App& app, std::string_view message, std::string_view detail);
void set_status(App& app, std::string_view text, std::uint32_t rgb);
void set_info_text(App& app, bool ok, std::string_view text);
void persist_settings(App& app);
void on_mirroring_ended(App& app);
void flip_fullscreen(App& app);
// The main window leaves full screen; nothing when it is not in it.
void leave_fullscreen(App& app);
void set_language(App& app, std::string_view language);
// Shows the setup wizard at the welcome page, or at the network step, and
// starts a firewall check for its verdict rows.
void show_onboarding(App& app, bool network_step);
// Writes a fresh adapter report into the wizard's network page.
void refresh_adapter_report(const App& app);
// Starts a firewall check that every window shows as under way until its
// verdict arrives.
void recheck_firewall(App& app);
// The firewall set-up also makes the network private: the last check found
// only public networks and the receiver not allowed.
bool wants_private_network(const App& app);

// Pushes the whole visible state into the windows' properties.
void sync_ui(const App& app);

// Notice expiry, one of the tick's deadlines: `now` is the tick's reading.
void expire_notice(App& app, Instant now);

// The modal stack: prepares the tool bar once and attaches every open
// secondary window to its owner.
void attach_owned_windows(App& app);
// Opens the secondary window of the kind modal over the top of the stack:
// built, given the language, filled and handled by `prepare`, shown,
// attached and synchronised. An open one is only brought to the front.
// True when a new window opened.
bool open_modal_window(const std::shared_ptr<App>& app, ModalEntry::Kind kind,
                       const std::function<void(vantorel::ui::UiComponent&)>& prepare);
void pop_modal_window(App& app, ModalEntry::Kind kind);
// Holds the main window and the tool bar as a modal window over them does,
// or releases them.
void enable_main_window(App& app, bool enabled);
