#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "receiver_line.h"
#include "result.h"
#include "updates/update_event.h"

// What worker threads (and the video host's input) report to the UI thread.
// Fixed texts are string constants of the program.

struct FirewallStatus {
  std::string detail;        // profile and rule summary, or the error; reaches the user only through the log
  std::string_view message;  // one of the fixed verdict texts
  bool allowed = false;
  std::uint8_t network_state = 2;   // 0 public only, 1 domain or private, 2 unknown
  std::uint8_t firewall_state = 2;  // 0 not allowed, 1 allowed, 2 unknown
};

// The elevated helper's exit code, or the fixed text of a launch error.
struct FirewallSetupDone {
  std::variant<std::int32_t, std::string_view> result;
};

// The PNG file written, or the error text.
struct SnapshotSaved {
  Result<std::filesystem::path> result;
};

// A line or the exit of the receiver run numbered `generation`.
struct Receiver {
  ReceiverLine line;
  std::uint64_t generation = 0;
};

// What the update operation numbered `generation` reports.
struct Update {
  UpdateEvent event;
  std::uint64_t generation = 0;
};

struct VideoHostDoubleClick {};
struct VideoHostKey {
  std::uint32_t key = 0;  // virtual-key code of a key press: 27 Escape, 122 F11
};
struct VideoHostMouseMove {};

using AppEvent = std::variant<Receiver, Update, FirewallStatus, FirewallSetupDone, SnapshotSaved, VideoHostDoubleClick,
                              VideoHostKey, VideoHostMouseMove>;

namespace detail {
struct AppEventQueue;
}

// The receiving end of the process-wide event channel; it belongs to the
// application state. Dropping it disconnects the channel: queued events are
// discarded and later posts are dropped.
class AppEventReceiver {
 public:
  explicit AppEventReceiver(std::shared_ptr<detail::AppEventQueue> queue);
  AppEventReceiver(AppEventReceiver&&) noexcept = default;
  AppEventReceiver& operator=(AppEventReceiver&&) noexcept;
  ~AppEventReceiver();

  // The oldest queued event, or nothing when the queue is empty.
  std::optional<AppEvent> try_receive();

 private:
  void disconnect();
  std::shared_ptr<detail::AppEventQueue> queue_;
};

// Creates the channel. The first channel of the process fills the sending
// slot for good; a later one gets a receiver that nothing reaches.
AppEventReceiver create_app_event_channel();

// Callable from any thread; never waits and never fails. Each queued event
// asks the UI event loop to run the event sink once. An event posted before
// the channel exists or after its receiver was dropped is dropped.
void post_app_event(AppEvent event);

// The event sink of the calling (UI) thread, replacing any earlier one.
void install_event_sink(std::function<void()> sink);

// Runs the installed event sink, if any. Queued on the UI thread by every post.
void run_event_sink();
