#include "logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "unicode.h"
#include "win.h"

namespace {

constexpr size_t kRingLines = 500;
constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;

// The file and the ring have a lock each and are never locked together, so a
// slow disk never holds up a reader of the ring.
struct LogState {
  std::mutex file_lock;
  int file = -1;  // shared by several instances; every entry is one append write
  std::filesystem::path path;  // where the file was opened
  std::mutex ring_lock;
  std::deque<std::string> ring;
  std::atomic<std::uint64_t> counter{0};
};

LogState& state() {
  static LogState instance;
  return instance;
}

std::string time_stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

// Lines split at line feeds, a carriage return before the feed dropped, no
// empty part after a final feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The caller holds the ring lock.
void append_to_ring(LogState& log, std::string_view line) {
  if (log.ring.size() == kRingLines) log.ring.pop_front();
  log.ring.emplace_back(line);
}

int open_for_appending(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Moves the file to its previous generation, replacing the one there;
// errors are ignored.
void move_to_previous(const std::filesystem::path& path) {
  std::filesystem::path previous = path;
  previous.replace_extension("log.previous");
  std::error_code ignored;
  std::filesystem::remove(previous, ignored);
  std::filesystem::rename(path, previous, ignored);
}

// Whether the path names that open file.
bool names_file(const std::filesystem::path& path, const struct stat& file) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

// The caller holds the file lock. A file that passed the limit moves to its
// previous generation as at start-up, and entries go to a new one. Another
// instance may have moved it already: then only the new file is opened.
void rotate_if_over(LogState& log) {
  struct stat open_file {};
  if (::fstat(log.file, &open_file) != 0 || static_cast<std::uintmax_t>(open_file.st_size) <= kRotateAbove) return;
  if (names_file(log.path, open_file)) {
    move_to_previous(log.path);
    // Not moved: it stays in use rather than being reopened for each entry.
    if (names_file(log.path, open_file)) return;
  }
  const int fd = open_for_appending(log.path);
  if (fd < 0) return;
  ::close(log.file);
  log.file = fd;
}

void set_log_file(int fd, const std::filesystem::path& path) {
  LogState& log = state();
  std::lock_guard lock(log.file_lock);
  if (log.file >= 0) ::close(log.file);
  log.file = fd;
  log.path = path;
}

void preload_lines(std::string_view text) {
  auto lines = split_lines(text);
  size_t first = lines.size() > kRingLines ? lines.size() - kRingLines : 0;
  LogState& log = state();
  std::lock_guard lock(log.ring_lock);
  for (size_t i = first; i < lines.size(); ++i) append_to_ring(log, lines[i]);
}

}  // namespace

std::filesystem::path log_file_path() { return win::data_folder() / "logs" / "vantorel.log"; }

void log_line(std::string_view message) {
  std::string line = time_stamp() + "  " + std::string(unicode::trim_end(message));
  LogState& log = state();
  {
    std::lock_guard lock(log.file_lock);
    if (log.file >= 0) {
      std::string entry = line + '\n';
      // A failed write (disk full, file removed) must not stop the program.
      [[maybe_unused]] ssize_t ignored = ::write(log.file, entry.data(), entry.size());
      rotate_if_over(log);
    }
  }
  std::lock_guard lock(log.ring_lock);
  for (std::string_view part : split_lines(line)) append_to_ring(log, part);
  log.counter.fetch_add(1);
}

std::string log_snapshot() {
  std::vector<std::string> lines;
  {
    LogState& log = state();
    std::lock_guard lock(log.ring_lock);
    lines.assign(log.ring.rbegin(), log.ring.rend());
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::uint64_t log_line_count() { return state().counter.load(); }

bool Logger::level_enabled(LogLevel level) { return level <= LogLevel::Info; }

void Logger::write_record(LogLevel level, std::string_view target, std::string_view text) {
  if (!level_enabled(level)) return;
  const char* name = level == LogLevel::Error ? "ERROR" : level == LogLevel::Warn ? "WARN" : "INFO";
  log_line(std::string(name) + " [" + std::string(target) + "] " + std::string(text));
}

std::optional<LogOpenError> open_log() {
  const std::filesystem::path path = log_file_path();
  const std::filesystem::path folder = path.parent_path();
  if (auto error = win::create_folders(folder)) return LogOpenError{folder, *error};
  std::error_code size_error;
  if (std::filesystem::file_size(path, size_error) > kRotateAbove && !size_error) move_to_previous(path);
  if (auto text = win::read_file(path); text && unicode::is_valid_utf8(text.value())) preload_lines(text.value());
  int fd = open_for_appending(path);
  if (fd < 0) return LogOpenError{folder, win::os_error_text(errno)};
  set_log_file(fd, path);
  return std::nullopt;
}
