#include "receiver_output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "unicode.h"

namespace {

using namespace receiver_line;

constexpr std::string_view kStatusMarker = "VANTOREL|";

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t bar = text.find('|');
    fields.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return fields;
    text.remove_prefix(bar + 1);
  }
}

// An unsigned 32-bit decimal with at most one leading "+"; anything else,
// including a value that does not fit, counts as unknown (0).
std::uint32_t parse_dimension(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  std::uint32_t value = 0;
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value);
  return error == std::errc() && stop == end ? value : 0;
}

// Decodes one cut line and posts it; a line of white space only is dropped.
void post_line(std::string_view bytes, std::uint64_t generation) {
  const std::string text = unicode::to_valid_utf8(bytes);
  const std::string_view trimmed = unicode::trim(text);
  if (!trimmed.empty()) post_app_event(Receiver{parse_receiver_line(trimmed), generation});
}

}  // namespace

ReceiverLine parse_receiver_line(std::string_view trimmed) {
  // The receiver's log prefix can stand before the marker.
  const size_t start = trimmed.find(kStatusMarker);
  if (start == std::string_view::npos) return Line{std::string(trimmed)};
  const std::vector<std::string_view> fields = split_fields(trimmed.substr(start));
  const auto field = [&fields](size_t index) {
    return index < fields.size() ? unicode::trim(fields[index]) : std::string_view();
  };
  const std::string_view kind = field(1);
  if (kind == "READY") return Ready{};
  if (kind == "FRAME") return Frame{parse_dimension(field(2)), parse_dimension(field(3))};
  if (kind == "IDLE") return Idle{};
  if (kind == "PIN") return Pin{std::string(field(2))};
  if (kind == "MUTED") return Muted{field(2) == "1"};
  if (kind == "SNAPSHOT") return Snapshot{field(2) == "OK"};
  if (kind == "IPAD_FILL") return IpadFill{field(2) == "1"};
  return Line{std::string(trimmed)};
}

void read_receiver_output(win::UniqueFd pipe, std::uint64_t generation) {
  std::array<char, 8192> buffer;
  std::string line;
  for (;;) {
    const Result<std::size_t> got = win::read_some(pipe.get(), buffer);
    // A broken stream ends this reader; its unfinished line goes with it.
    if (!got) return;
    if (got.value() == 0) break;
    std::string_view chunk(buffer.data(), got.value());
    while (!chunk.empty()) {
      // Posted at once, so status lines reach the UI without waiting for more
      // output; the cut bounds what one runaway line can hold.
      const size_t room = kMaxReceiverLine - line.size();
      const size_t feed = chunk.substr(0, room).find('\n');
      const size_t take = feed == std::string_view::npos ? std::min(room, chunk.size()) : feed + 1;
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (feed != std::string_view::npos || line.size() == kMaxReceiverLine) {
        post_line(line, generation);
        line.clear();
      }
    }
  }
  if (!line.empty()) post_line(line, generation);
}

void wait_for_receiver_exit(int pid, std::thread stdout_reader, std::thread stderr_reader,
                            std::shared_ptr<std::atomic<bool>> exited, std::uint64_t generation) {
  // Both readers first, so every line of the run is posted before its exit.
  for (std::thread* reader : {&stdout_reader, &stderr_reader})
    if (reader->joinable()) reader->join();
  // Waiting leaves the process unreaped: the run's job reaps it when it is
  // closed, so its process group cannot be reused while the job still holds it.
  const std::optional<std::int32_t> code = win::wait_process_exit(pid);
  exited->store(true);
  post_app_event(Receiver{Exited{code}, generation});
}
