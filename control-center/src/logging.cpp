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
#include <optional>
#include <vector>

#include "translations.h"
#include "unicode.h"
#include "win.h"

namespace {

constexpr size_t kRingLines = 500;
constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;

// The file and the ring have a lock each and are never locked together, so a
// slow disk never holds up a reader of the ring.
struct LogState {
  std::mutex file_lock;
  // Shared with the other instances of the user: each entry is one append
  // write under the lock they all take on the file.
  int file = -1;
  std::filesystem::path path;  // empty until the log is opened
  // The error said when the file could not be written; said once, until an
  // entry reaches the file again.
  std::optional<int> failure;
  // What this run alone made: the file, with the bytes of its entries while
  // no other instance wrote to it, and the folders created for it.
  std::optional<std::uintmax_t> own_bytes;
  std::vector<std::filesystem::path> created_folders;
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

std::uintmax_t size_of(int fd) {
  struct stat file {};
  return ::fstat(fd, &file) == 0 ? static_cast<std::uintmax_t>(file.st_size) : 0;
}

// One write or none: a part that found no room is cut off again, so that
// the next entry does not continue a broken line. The error number, or 0.
int append_whole(int fd, std::string_view entry) {
  if (entry.empty()) return 0;
  const std::uintmax_t before = size_of(fd);
  ssize_t written;
  while ((written = ::write(fd, entry.data(), entry.size())) < 0 && errno == EINTR) {
  }
  if (written == static_cast<ssize_t>(entry.size())) return 0;
  const int error = written < 0 ? errno : ENOSPC;
  if (written > 0) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd, static_cast<off_t>(before));
  }
  return error;
}

// The caller holds the file lock. Other instances write the same file and
// move it to its previous generation when an entry passes the limit. So the
// entry goes to the file that the path names now, under the lock that every
// instance takes on it, and the entry that passes the limit moves the file
// in the same hold: a single rename that replaces the older generation, so
// that no other instance moves the file again or loses the generation just
// moved. The error number, or 0.
int append_entry(LogState& log, std::string_view entry) {
  while (true) {
    if (log.file < 0 && (log.file = open_for_appending(log.path)) < 0) return errno;
    bool current = false;
    bool moved = false;
    int error = 0;
    {
      const win::FileLock held(log.file);
      current = win::names_open_file(log.path, log.file);
      if (current) error = append_whole(log.file, entry);
      if (current && error == 0 && log.own_bytes) *log.own_bytes += entry.size();
      if (current && error == 0 && size_of(log.file) > kRotateAbove) {
        std::filesystem::path previous = log.path;
        previous.replace_extension("log.previous");
        // Not moved: it stays in use rather than being reopened for each entry.
        moved = !win::rename_file(log.path, previous, true);
      }
    }
    if (current && !moved) return error;
    // Moved, by another instance or by this entry: on to the new file.
    ::close(log.file);
    log.file = -1;
    log.own_bytes.reset();
    if (current) entry = {};
  }
}

// The caller holds the file lock. Writes the entry and says when the file
// could not be written and when it could again. The notices for the user.
std::vector<std::string> write_to_file(LogState& log, std::string_view line) {
  std::vector<std::string> notices;
  if (log.failure) {
    const std::string resumed = "Die Logdatei wird wieder geschrieben: " + log.path.string();
    if (append_entry(log, time_stamp() + "  " + resumed + '\n') != 0) return notices;
    log.failure.reset();
    notices.push_back(tr_args("Die Logdatei wird wieder geschrieben: %1", {log.path.string()}));
  }
  const int error = append_entry(log, std::string(line) + '\n');
  if (error == 0) return notices;
  log.failure = error;
  notices.push_back(tr_args("FEHLER: Die Logdatei kann nicht geschrieben werden: %1 (%2)",
                            {log.path.string(), win::os_error_text(error)}));
  return notices;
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
  std::vector<std::string> notices;
  {
    std::lock_guard lock(log.file_lock);
    if (!log.path.empty()) notices = write_to_file(log, line);
  }
  // The user learns it where the log cannot tell it: on standard error and
  // in the diagnostics view.
  for (const std::string& notice : notices) std::fprintf(stderr, "%s\n", notice.c_str());
  std::lock_guard lock(log.ring_lock);
  for (const std::string& notice : notices) append_to_ring(log, time_stamp() + "  " + notice);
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
  std::vector<std::filesystem::path> missing;
  for (const auto& at : {folder.parent_path(), folder})
    if (std::error_code ignored; !std::filesystem::exists(at, ignored)) missing.push_back(at);
  const bool file_existed = missing.empty() && std::filesystem::exists(path);
  if (auto error = win::create_folders(folder)) return LogOpenError{folder, *error};
  LogState& log = state();
  {
    std::lock_guard lock(log.file_lock);
    log.created_folders = std::move(missing);
    if (log.file >= 0) ::close(log.file);
    log.file = -1;
    log.path = path;
    log.failure.reset();
    // Opens the file, moving one over the limit first.
    if (const int error = append_entry(log, {}); error != 0) {
      log.path.clear();
      return LogOpenError{folder, win::os_error_text(error)};
    }
    if (!file_existed) log.own_bytes = 0;
  }
  if (auto text = win::read_file(path); text && unicode::is_valid_utf8(text.value())) preload_lines(text.value());
  return std::nullopt;
}

void discard_new_log() {
  LogState& log = state();
  std::lock_guard lock(log.file_lock);
  if (log.file < 0 || !log.own_bytes) return;
  {
    const win::FileLock held(log.file);
    if (!win::names_open_file(log.path, log.file) || size_of(log.file) != *log.own_bytes) return;
    ::unlink(log.path.c_str());
  }
  ::close(log.file);
  log.file = -1;
  log.path.clear();
  log.own_bytes.reset();
  // Only where nothing else has come in.
  for (auto folder = log.created_folders.rbegin(); folder != log.created_folders.rend(); ++folder)
    ::rmdir(folder->c_str());
}
