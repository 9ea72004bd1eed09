#pragma once

// What a receiver line, a command write or a supervision step means for the
// application, applied in list order by handle_receiver_events.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace receiver_event {
struct Ready {};
struct Connected {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Disconnected {};
struct Pin {
  std::string text;
};
struct Snapshot {
  bool ok = false;
};
struct Log {
  std::string text;
};
// `message` is one of the fixed German texts; the detail says what happened.
struct Error {
  std::string message;
  std::string detail;
};
struct Stopped {};
}  // namespace receiver_event

using ReceiverEvent =
    std::variant<receiver_event::Ready, receiver_event::Connected, receiver_event::Disconnected, receiver_event::Pin,
                 receiver_event::Snapshot, receiver_event::Log, receiver_event::Error, receiver_event::Stopped>;
using ReceiverEvents = std::vector<ReceiverEvent>;
