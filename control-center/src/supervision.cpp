/*
 * Turns the receiver process's output into application events and acts on them.
 * receiver_events_from_line maps each parsed line to ReceiverEvents, updating the run's ready
 * state, PIN, output tail and fatal flag, and end_run closes the run on exit.
 * handle_receiver_events then applies the events to App in order and syncs the UI once. Stops go
 * through ask_receiver_to_stop. After restart_receiver the Stopped event sets restart_at
 * kRestartDelay ahead, and after an update stop it applies the update or resumes. An unexpected
 * exit of the default receiver can switch once to the classic receiver if its program exists.
 */
#include "supervision.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "app.h"
#include "logging.h"
#include "receiver_run.h"
#include "screenshots/screenshots.h"
#include "startup.h"

namespace {

using namespace std::chrono_literals;
namespace ev = receiver_event;
namespace line = receiver_line;

constexpr std::string_view kUnexpectedExit = "Der Empfänger wurde unerwartet beendet. Bitte Diagnose prüfen oder neu starten.";
constexpr std::string_view kFatalOutput =
    "Der Empfänger meldet einen schweren Fehler. Details und Hilfen stehen in der Diagnose.";
constexpr std::string_view kMirroringRequested = "Bildschirmsynchronisierung angefordert";
constexpr auto kRestartDelay = 300ms;
constexpr auto kPictureLimit = 20s;
constexpr auto kNoticeDuration = 6s;

// A line containing any of these, compared in lower case, is fatal even after the receiver is
// ready.
constexpr std::array<std::string_view, 10> kFatalPatterns = {
    "dnssd_register",       "could not initialize dnssd", "error initializing raop",
    "raop_set failed",      "could not create native video child", "synthetic pipeline failed",
    "address already in use", "failed to bind",          "unable to bind",
    "could not set control handler"};

// Only A–Z are lowered; all other bytes, UTF-8 included, pass unchanged, so the length stays the
// same.
std::string lower_ascii(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return result;
}

// Compares only the file name, so the folder the program runs from does not matter.
bool using_classic(const std::filesystem::path& program) { return program.filename() == kClassicReceiverExe; }

// The exit of the run: what closes and the events it means.
ReceiverEvents end_run(ReceiverRun& run, std::optional<std::int32_t> code) {
  run.running = false;
  run.ready = false;
  // The waiter posted this exit as its last act.
  if (run.waiter.joinable()) run.waiter.join();
  run.release();
  run.started_at.reset();
  run.stop_requested_at.reset();
  ReceiverEvents events;
  // An exit the app did not ask for becomes an error carrying the exit code, or "Absturz" when
  // there is none, and the output tail. Stopped follows in either case.
  if (!run.stopping)
    events.push_back(ev::Error{std::string(kUnexpectedExit),
                               "Exit " + (code ? std::to_string(*code) : std::string("Absturz")) + "\n" +
                                   run.output_tail});
  // Made in place: moving a temporary variant here trips a false GCC 12 warning.
  events.emplace_back(std::in_place_type<ev::Stopped>);
  return events;
}

void on_connected(App& app, const ev::Connected& frame) {
  // Every frame, first or resized, clears the no-picture deadline.
  app.no_picture_deadline.reset();
  // Only the first frame of a connection marks it connected and starts the pointer-activity clock;
  // later frames only log the new size.
  const bool was_connected = app.connected;
  if (!was_connected) {
    app.connected = true;
    app.last_pointer_activity = Clock::now();
    update_mirroring_started(app.update);
    sync_ui(app);
  }
  // A shown PIN is cleared once a picture arrives.
  app.pin.reset();
  set_status(app, "Verbunden", kStatusConnected);
  const std::string size = std::to_string(frame.width) + " × " + std::to_string(frame.height);
  if (was_connected) {
    log_line("Bildgröße geändert: " + size);
    return;
  }
  log_line("Verbindung hergestellt: Bild " + size);
  if (app.test_pattern || app.ui_preview) return;
  write_settings_flag(kConnectionVerified);  // a failure only means the hint may show again
  // Only a hint marked as a network problem is removed by a successful connection; other hints
  // stay.
  if (app.hint_is_network_problem) {
    app.hint_is_network_problem = false;
    app.hint.reset();
  }
}

void on_stopped(App& app) {
  on_mirroring_ended(app);
  // During an update stop, Stopped leads to applying the ready update: success quits the app,
  // otherwise the receiver resumes.
  if (app.update_stop_pending) {
    request_receiver_stop(app, apply_ready_update(app.update) ? ReceiverStopMode::UpdateApplied
                                                                : ReceiverStopMode::Resume);
    return;
  }
  // A requested restart does not start at once: restart_pending is cleared and restart_at is set
  // 300 ms ahead.
  if (app.quitting || !app.restart_pending) return;
  app.restart_pending = false;
  app.restart_at = Clock::now() + kRestartDelay;
}

void apply(App& app, ReceiverEvent event) {
  std::visit(
      [&app](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Ready>) {
          set_status(app, "Bereit", kStatusReady);
        } else if constexpr (std::is_same_v<E, ev::Connected>) {
          on_connected(app, e);
        } else if constexpr (std::is_same_v<E, ev::Disconnected>) {
          if (app.connected) log_line("Verbindung beendet");
          on_mirroring_ended(app);
          set_status(app, "Bereit für eine neue Verbindung", kStatusReady);
        } else if constexpr (std::is_same_v<E, ev::Pin>) {
          on_mirroring_ended(app);
          app.pin = std::move(e.text);
          set_status(app, "PIN am Gerät eingeben", kStatusReady);
        } else if constexpr (std::is_same_v<E, ev::Snapshot>) {
          finish_snapshot(app, e.ok);
        } else if constexpr (std::is_same_v<E, ev::Log>) {
          // A mirroring request starts a 20 s no-picture deadline. This happens only for the
          // default receiver and only while not connected; on_connected clears the deadline.
          if (e.text.find(kMirroringRequested) != std::string::npos && !using_classic(receiver_exe_path()) &&
              !app.connected)
            app.no_picture_deadline = Clock::now() + kPictureLimit;
          log_line(e.text);
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          // The unexpected-exit error from end_run is recognised by its opening text. If the
          // classic fallback starts, no failure is shown.
          if (e.message.starts_with("Der Empfänger wurde unerwartet beendet") && fallback_to_classic(app, e.detail))
            return;
          fail(app, e.message, e.detail);
        } else if constexpr (std::is_same_v<E, ev::Stopped>) {
          on_stopped(app);
        }
      },
      event);
}

}  // namespace

// The known patterns are fatal at any time. Before ready, a line with "error" or "failed" and no
// "warn" is fatal too. For example, "Failed to open device" before ready is fatal and "WARN:
// decode failed" is not. After ready neither is, unless a pattern matches.
bool is_fatal_line(std::string_view text, bool ready) {
  const std::string lower = lower_ascii(text);
  for (std::string_view pattern : kFatalPatterns)
    if (lower.find(pattern) != std::string::npos) return true;
  if (ready) return false;
  const bool failure = lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos;
  return failure && lower.find("warn") == std::string::npos;
}

// Replaces each standalone occurrence of the PIN with as many asterisks. With PIN "1234", "PIN
// 1234" becomes "PIN ****", while "12345" stays unchanged. An empty PIN returns the text as it is.
std::string mask_pin(std::string_view text, std::string_view pin) {
  std::string result(text);
  if (pin.empty()) return result;
  const auto digit = [&result](size_t at) { return at < result.size() && result[at] >= '0' && result[at] <= '9'; };
  for (size_t at = result.find(pin); at != std::string::npos; at = result.find(pin, at + pin.size())) {
    // A longer number that merely contains the PIN stays as it is.
    if ((at > 0 && digit(at - 1)) || digit(at + pin.size())) continue;
    result.replace(at, pin.size(), std::string(pin.size(), '*'));
  }
  return result;
}

// Keeps at most the last kOutputTailLimit bytes. Each line is preceded by a newline, so the tail
// starts with one until it is first trimmed.
void append_output_tail(std::string& tail, std::string_view text) {
  tail += '\n';
  tail += text;
  if (tail.size() <= kOutputTailLimit) return;
  size_t cut = tail.size() - kOutputTailLimit;
  // Forward to the next character start: never half a character.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

ReceiverEvents receiver_events_from_line(ReceiverRun& run, ReceiverLine received) {
  return std::visit(
      [&run](auto& l) -> ReceiverEvents {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, line::Ready>) {
          // Ready clears started_at and at once sends the stored mute state; any events from that
          // send follow the Ready event.
          run.ready = true;
          run.started_at.reset();
          ReceiverEvents events{ev::Ready{}};
          for (auto& event : send_receiver_command(run, run.muted ? "MUTE 1" : "MUTE 0"))
            events.push_back(std::move(event));
          return events;
        } else if constexpr (std::is_same_v<L, line::Frame>) {
          return {ev::Connected{l.width, l.height}};
        } else if constexpr (std::is_same_v<L, line::Idle>) {
          return {ev::Disconnected{}};
        } else if constexpr (std::is_same_v<L, line::Pin>) {
          // Stored on the run so that later output lines can be masked.
          run.shown_pin = l.text;
          return {ev::Pin{std::move(l.text)}};
        } else if constexpr (std::is_same_v<L, line::Muted>) {
          return {ev::Log{l.on ? "Ton aus" : "Ton an"}};
        } else if constexpr (std::is_same_v<L, line::Snapshot>) {
          return {ev::Snapshot{l.ok}};
        } else if constexpr (std::is_same_v<L, line::IpadFill>) {
          return {ev::Log{std::string("iPad-Darstellung: ") + (l.on ? "Fenster ausfüllen" : "Ganzes Bild")}};
        } else if constexpr (std::is_same_v<L, line::Line>) {
          // Receivers repeat the PIN in their own log lines; the user sees
          // it in the window, the log never holds it.
          const std::string text = mask_pin(l.text, run.shown_pin);
          append_output_tail(run.output_tail, text);
          ReceiverEvents events{ev::Log{text}};
          // fatal_reported allows a single fatal report; every line is still logged.
          if (!run.fatal_reported && is_fatal_line(text, run.ready)) {
            run.fatal_reported = true;
            events.push_back(ev::Error{std::string(kFatalOutput), text});
          }
          return events;
        } else {
          // The last alternative ends the run with its exit code.
          return end_run(run, l.code);
        }
      },
      received);
}

void handle_receiver_events(App& app, ReceiverEvents events) {
  // By value: a nested call (the fallback's restart) has its own list.
  for (ReceiverEvent& event : events) apply(app, std::move(event));
  // The UI is synced once after the whole list, not after each event.
  sync_ui(app);
}

ReceiverEvents ask_receiver_to_stop(ReceiverRun& run) {
  // Marks the coming exit as requested, so end_run reports no error.
  run.stopping = true;
  run.started_at.reset();
  // With no process running, Stopped is returned at once, so a restart or update stop goes on
  // through on_stopped without waiting.
  if (!run.running) return {ev::Stopped{}};
  // The time of the first stop request is kept across repeated calls.
  if (!run.stop_requested_at) run.stop_requested_at = Clock::now();
  return send_receiver_command(run, "STOP");
}

void restart_receiver(App& app) {
  // A restart already pending or an update stop in progress makes this call do nothing.
  if (app.restart_pending || app.update_stop_pending) return;
  app.hint.reset();
  app.hint_is_network_problem = false;
  app.pin.reset();
  // Set before the stop, so that Stopped sets the restart time even when it comes back at once.
  app.restart_pending = true;
  set_status(app, "Startet neu", kStatusStarting);
  handle_receiver_events(app, ask_receiver_to_stop(app.receiver_run));
}

void request_receiver_stop(App& app, ReceiverStopMode mode) {
  // Quits without stopping the receiver here; run_ui stops it after the event loop.
  if (mode == ReceiverStopMode::UpdateApplied) {
    log_line("Update wird angewendet; App beendet sich.");
    quit_app(app, false);
    return;
  }
  if (mode == ReceiverStopMode::ForUpdate) {
    // An active connection is never interrupted for an update; the request is dropped.
    if (app.connected) return;
    app.update_stop_pending = true;
    // A pending plain restart is cancelled because the update stop takes over.
    app.restart_pending = false;
    handle_receiver_events(app, ask_receiver_to_stop(app.receiver_run));
  }
  // Every mode but UpdateApplied reaches this point. While update_stop_pending is set, no install
  // is running and the app is not quitting, the receiver starts again.
  if (app.update_stop_pending && !app.update.installing && !app.quitting) {
    app.update_stop_pending = false;
    start_receiver(app);
  }
  sync_ui(app);
}

bool fallback_to_classic(App& app, std::string_view reason) {
  // The checks run in order; the fallback happens at most once per App.
  if (app.test_pattern || app.ui_preview) return false;
  if (using_classic(receiver_exe_path())) return false;
  std::error_code error;
  // A missing classic program, or an error while checking for it, declines the fallback.
  if (!std::filesystem::is_regular_file(exe_dir() / kClassicReceiverExe, error)) return false;
  if (app.classic_fallback_done || app.quitting || app.update_stop_pending) return false;
  app.classic_fallback_done = true;
  // Changed in the settings and saved through persist_settings, so the choice outlasts this run.
  app.settings.classic = true;
  app.notice = UiMessage{"Klassischer Empfänger wird verwendet", {}};
  app.notice_expires_at = Clock::now() + kNoticeDuration;
  log_line("Standard-Empfänger (taviro): " + std::string(reason) +
           ". Wechsel auf den klassischen Empfänger (in den Einstellungen abschaltbar).");
  use_classic_receiver = true;
  persist_settings(app);
  // restart_receiver does nothing if a restart is already pending, and the fallback still reports
  // true.
  restart_receiver(app);
  return true;
}
