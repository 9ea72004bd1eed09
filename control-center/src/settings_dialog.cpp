/*
 * Runs the settings dialog. Opening fills the window's properties from app->settings and records
 * the language in force. Saving reads the properties back into a fresh Settings and rejects a bad
 * name or PIN with a message in the window. Otherwise it writes the file and applies the
 * differences to the running app. close_settings_window sets either the saved language or the
 * recorded one, so any language set while the dialog was open is replaced. A change to name, PIN,
 * quality or receiver choice restarts the receiver, while iPad fill is sent to the running
 * receiver as a command.
 */
#include "settings_dialog.h"

#include <QQuickWindow>
#include <algorithm>

#include "diagnostics.h"
#include "handlers.h"
#include "receiver_run.h"
#include "supervision.h"
#include "unicode.h"

namespace {

constexpr std::string_view kInvalidPin =
    "PIN: vier Ziffern von 0001 bis 9999, oder für einen zufälligen Code leer lassen.";

// Converts from pointer and length, so a view without a terminating zero converts correctly.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

void fill_from_settings(vantorel::ui::UiComponent& window, const Settings& settings) {
  // Index 1 stands for English; every other language shows as index 0, German.
  window.set_property("language_index", settings.language == "en" ? 1 : 0);
  window.set_property("device_name", text(settings.name));
  window.set_property("quality", settings.quality);
  window.set_property("ipad_fill", settings.ipadFill);
  window.set_property("topmost", settings.topmost);
  window.set_property("autostart", settings.autostart);
  window.set_property("pin_enabled", settings.pinEnabled);
  window.set_property("pin", text(settings.pin));
  window.set_property("software_decoder", settings.softwareDecoder);
  window.set_property("classic_receiver", settings.classic);
  window.set_property("automatic_updates", settings.automatic);
  window.set_property("version_text", text(tr_args("Version %1", {std::string(kVersion)})));
}

// Builds a fresh Settings rather than editing `current`, so every field the window has comes from
// the window. Only `muted`, which the window lacks, is copied from `current`. autostart is read as
// the box shows it and is replaced later by what load_settings finds.
Settings read_from_window(const vantorel::ui::UiComponent& window, const Settings& current) {
  auto flag = [&](const char* name) { return window.property(name).toBool(); };
  auto trimmed = [&](const char* name) {
    return std::string(unicode::trim(window.property(name).toString().toStdString()));
  };
  Settings next;
  next.name = trimmed("device_name");
  next.language = window.property("language_index").toInt() == 1 ? "en" : "de";
  // An out-of-range index is clamped into 0..2 before the narrowing cast: 5 becomes 2 (4K/60) and
  // -1 becomes 0.
  next.quality = static_cast<std::uint8_t>(std::clamp(window.property("quality").toInt(), 0, 2));
  next.autostart = flag("autostart");
  next.pinEnabled = flag("pin_enabled");
  // Trimmed like the name, so " 1234 " is checked and stored as "1234".
  next.pin = trimmed("pin");
  next.softwareDecoder = flag("software_decoder");
  next.classic = flag("classic_receiver");
  next.topmost = flag("topmost");
  next.automatic = flag("automatic_updates");
  next.ipadFill = flag("ipad_fill");
  next.muted = current.muted;
  return next;
}

// The window's message for entries that cannot be saved, or nothing.
std::optional<std::string_view> rejection(const Settings& next) {
  // validate_device_name yields text only on failure, so any returned value rejects the entries.
  if (validate_device_name(next.name)) return kInvalidDeviceName;
  // A PIN is checked only when PIN use is on and it is not empty, because an empty PIN means a
  // random code. A PIN kept while PIN use is off is saved unchecked.
  if (next.pinEnabled && !next.pin.empty() && !is_valid_pin(next.pin)) return kInvalidPin;
  return std::nullopt;
}

// Only these fields need a receiver restart; language, topmost, autostart, updates and iPad fill
// are applied without one.
bool needs_receiver_restart(const Settings& before, const Settings& after) {
  return before.name != after.name || before.pinEnabled != after.pinEnabled || before.quality != after.quality ||
         before.pin != after.pin || before.classic != after.classic ||
         before.softwareDecoder != after.softwareDecoder;
}

}  // namespace

void open_settings_window(const std::shared_ptr<App>& app) {
  // The language is recorded inside the set-up callback; a cancelled dialog returns to it.
  open_modal_window(app, ModalEntry::Kind::Settings, [&](vantorel::ui::UiComponent& window) {
    app->language_before_settings = ui_english ? "en" : "de";
    fill_from_settings(window, app->settings);
    register_settings_handlers(app, window);
  });
}

void close_settings_window(App& app, bool keep_language) {
  // Taking the window out of app.settings_window first makes a second call return at once. The
  // component lives until this function ends, after it has left the modal stack.
  std::unique_ptr<vantorel::ui::UiComponent> window = std::move(app.settings_window);
  if (!window) return;
  // A diagnostics window over it goes first, so that its owner is re-enabled
  // before the settings window itself leaves the stack.
  auto& stack = app.modal_stack;
  const auto settings_at = std::find_if(stack.begin(), stack.end(),
                                        [](const ModalEntry& e) { return e.kind == ModalEntry::Kind::Settings; });
  // Only a diagnostics entry at or above the settings entry counts. Without a settings entry,
  // find_if returns end, the range is empty and nothing is closed.
  if (std::any_of(settings_at, stack.end(), [](const ModalEntry& e) { return e.kind == ModalEntry::Kind::Diagnostics; }))
    close_diagnosis_window(app);
  pop_modal_window(app, ModalEntry::Kind::Settings);
  if (QQuickWindow* root = window->root()) root->hide();
  // After a save the saved language stays; on cancel the language from opening returns.
  set_language(app, keep_language ? app.settings.language : app.language_before_settings);
}

void apply_settings_dialog(App& app) {
  if (!app.settings_window) return;
  const Settings before = app.settings;
  Settings next = read_from_window(*app.settings_window, before);
  // A rejected entry saves nothing: the translated message is shown and the window stays open.
  if (auto message = rejection(next)) {
    app.settings_window->set_property("message", text(tr(*message)));
    return;
  }
  const ErrorText saved = save_settings(next);
  // If the file could not be written, the window closes without keeping the language and the error
  // is reported. A failed autostart change alone still applies the settings, because the file was
  // written, and is reported at the end.
  if (saved && *saved != kAutostartFailed) {
    close_settings_window(app, false);
    fail(app, *saved, "Einstellungen speichern");
    return;
  }
  const bool restart = needs_receiver_restart(before, next);
  use_classic_receiver = next.classic;
  // autostart is taken back from the system's entry, so app.settings shows what really took effect
  // even when changing it failed.
  next.autostart = load_settings().autostart;
  app.settings = next;
  // Updated before closing, so both language values agree with the saved one.
  app.language_before_settings = next.language;
  close_settings_window(app, true);
  // The automatic check is rescheduled a full interval from now with the new choice.
  schedule_automatic_checks(app.update, next.automatic, Clock::now() + kAutomaticCheckInterval);
  if (app.main_hwnd)
    if (QWindow* main = main_window_get_window(app)) win::set_topmost(*main, next.topmost);
  // In UI preview there is no receiver to command or restart.
  if (!app.ui_preview) {
    if (before.ipadFill != next.ipadFill)
      handle_receiver_events(app, send_receiver_command(app.receiver_run, next.ipadFill ? "IPAD_FILL 1" : "IPAD_FILL 0"));
    if (restart) restart_receiver(app);
  }
  // Reported only now: the receiver restart clears the hint.
  if (saved) fail(app, *saved, "Einstellungen speichern");
  sync_ui(app);
}
