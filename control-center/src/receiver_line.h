#pragma once

// One line of the receiver's output as the reader threads parse it, or the
// end of the receiver process as its exit waiter reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace receiver_line {
struct Ready {};
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Idle {};
struct Pin {
  std::string text;
};
struct Muted {
  bool on = false;
};
struct Snapshot {
  bool ok = false;
};
struct IpadFill {
  bool on = false;
};
// Any line that is no status line: the whole trimmed text.
struct Line {
  std::string text;
};
// The process ended: its exit code (128 plus the signal's number for a
// process ended by a signal), nothing when waiting for it failed.
struct Exited {
  std::optional<std::int32_t> code;
};
}  // namespace receiver_line

using ReceiverLine =
    std::variant<receiver_line::Ready, receiver_line::Frame, receiver_line::Idle, receiver_line::Pin,
                 receiver_line::Muted, receiver_line::Snapshot, receiver_line::IpadFill, receiver_line::Line,
                 receiver_line::Exited>;
