#include "logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "translations.h"
#include "unicode.h"
#include "win.h"

namespace {

constexpr size_t kRingLines = 500;
constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;
// Entries waiting while another instance holds the file: at most a file's
// worth. Past that the file is as good as unwritable, and what does not fit
// is said lost.
constexpr size_t kQueueBytes = kRotateAbove;
// The writer thread's pauses between tries while another instance holds the
// file: short, as an instance holds it for one entry.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(20);
// How long flush_log waits for the waiting entries: an instance holds the
// file for one entry at a time, so only one that hangs keeps them longer.
constexpr auto kFlushWait = std::chrono::seconds(5);
// The error number of a path that names something else than a regular file.
constexpr int kNotRegularFile = -1;

struct Waiting {
  std::string entry;  // with its line feed
  // Entries were lost right before this one: the queue was full.
  bool after_loss = false;
};

// Three locks: the file lock guards the file, the queue lock the entries
// waiting for the writer thread, the ring lock the ring. A thread waits for
// the queue lock under the file lock, never for the file lock under the
// queue lock, and for the ring lock under neither, so a slow disk never holds
// up a reader of the ring.
struct LogState {
  std::mutex file_lock;
  // Shared with the other instances of the user: each entry is one append
  // write under the lock they all take on the file.
  int file = -1;
  // Set under the file and the queue lock, read under either; empty until
  // the log is opened.
  std::filesystem::path path;
  // The error said when the file could not be written; said once, until an
  // entry reaches the file again.
  std::optional<int> failure;
  // What this run alone made: the file, with the bytes of its entries while
  // no other instance wrote to it, and the folders created for it.
  std::optional<std::uintmax_t> own_bytes;
  std::vector<std::filesystem::path> created_folders;

  std::mutex queue_lock;
  // Entries are taken while the log is open: from open_log to
  // discard_new_log or finish_log.
  bool open = false;
  // Entries that found the file held, oldest first; the writer thread takes
  // the front one to the file and only then off the queue.
  std::deque<Waiting> queue;
  size_t queue_bytes = 0;
  bool losing = false;  // the queue was full; its loss is said
  std::uint64_t entries_queued = 0;
  std::uint64_t entries_done = 0;  // written, or lost to a file that failed
  std::condition_variable queued;
  std::condition_variable done;
  std::thread writer;

  std::mutex ring_lock;
  std::deque<std::string> ring;
  std::atomic<std::uint64_t> counter{0};
};

LogState& state() {
  // Never destroyed: the writer thread waits on it until the process ends.
  static LogState& instance = *new LogState;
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

// The user learns what the file cannot tell on standard error and in the
// diagnostics view; then the entry's lines, if any, follow in the ring. The
// counter tells the view that the ring changed.
void add_to_ring(LogState& log, const std::vector<std::string>& notices, std::optional<std::string_view> line) {
  if (notices.empty() && !line) return;
  for (const std::string& notice : notices) std::fprintf(stderr, "%s\n", notice.c_str());
  std::lock_guard lock(log.ring_lock);
  for (const std::string& notice : notices) append_to_ring(log, time_stamp() + "  " + notice);
  if (line)
    for (std::string_view part : split_lines(*line)) append_to_ring(log, part);
  log.counter.fetch_add(1);
}

std::string failure_notice(const std::filesystem::path& path, int error) {
  return tr_args("FEHLER: Die Logdatei kann nicht geschrieben werden: %1 (%2)",
                 {path.string(), error == kNotRegularFile ? "Not a regular file" : win::os_error_text(error)});
}

// An open file, or the error number why there is none.
struct Opened {
  int fd = -1;
  int error = 0;
};

// Only a regular file, never opened where the open could block: a FIFO
// without a reader or a device fails at once, one that opens is closed
// again. A link is followed, so a log a user links elsewhere still works:
// what decides is the file it leads to.
Opened open_regular(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return {-1, errno == ENXIO || errno == EISDIR ? kNotRegularFile : errno};
  struct stat file {};
  if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
    // The flag was for the open alone.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, 0};
  }
  ::close(fd);
  return {-1, kNotRegularFile};
}

// A log folder removed while the program runs is made again; the data
// folder is not, as whoever removed it wanted the program's data gone.
Opened open_for_appending(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT;
  Opened opened = open_regular(path, kFlags);
  if (opened.error == ENOENT && ::mkdir(path.parent_path().c_str(), 0700) == 0) opened = open_regular(path, kFlags);
  return opened;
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
// moved. The error number, EWOULDBLOCK while another instance holds the
// file (the entry is not written), or 0.
int append_entry(LogState& log, std::string_view entry) {
  while (true) {
    if (log.file < 0) {
      const Opened opened = open_for_appending(log.path);
      if (opened.error != 0) return opened.error;
      log.file = opened.fd;
    }
    bool current = false;
    bool moved = false;
    int error = 0;
    {
      const win::FileLock held(log.file);
      if (held.held_elsewhere()) return EWOULDBLOCK;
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
    // Moved, by another instance or by this entry, which is then written:
    // the next entry opens the new file.
    ::close(log.file);
    log.file = -1;
    log.own_bytes.reset();
    if (current) return 0;
  }
}

struct Written {
  // Another instance holds the file: the entry is not written and waits.
  bool held_elsewhere = false;
  // For the user: the file could not be written, or can again.
  std::vector<std::string> notices;
};

// The caller holds the file lock. Writes the entry and says when the file
// could not be written and when it could again.
Written write_to_file(LogState& log, std::string_view entry) {
  Written result;
  if (log.path.empty()) return result;  // discarded meanwhile
  if (log.failure) {
    const std::string resumed = "Die Logdatei wird wieder geschrieben: " + log.path.string();
    const int error = append_entry(log, time_stamp() + "  " + resumed + '\n');
    result.held_elsewhere = error == EWOULDBLOCK;
    if (error != 0) return result;
    log.failure.reset();
    result.notices.push_back(tr_args("Die Logdatei wird wieder geschrieben: %1", {log.path.string()}));
  }
  const int error = append_entry(log, entry);
  result.held_elsewhere = error == EWOULDBLOCK;
  if (error == 0 || result.held_elsewhere) return result;
  log.failure = error;
  result.notices.push_back(failure_notice(log.path, error));
  return result;
}

// The caller holds the queue lock. The notice when the entry is lost.
std::vector<std::string> enqueue(LogState& log, std::string entry) {
  if (!log.queue.empty() && log.queue_bytes + entry.size() > kQueueBytes) {
    if (std::exchange(log.losing, true)) return {};
    return {failure_notice(log.path, EWOULDBLOCK)};
  }
  log.queue_bytes += entry.size();
  log.queue.push_back({std::move(entry), std::exchange(log.losing, false)});
  ++log.entries_queued;
  log.queued.notify_one();
  return {};
}

// The caller's thread writes the entry at once, after another thread's
// write at most, unless entries wait before it or another instance holds
// the file: then it waits for the writer thread, so that no caller ever
// waits for another instance. Either way each thread's entries keep their
// order. The notices for the user.
std::vector<std::string> write_or_queue(LogState& log, std::string entry) {
  {
    std::lock_guard queue(log.queue_lock);
    if (!log.open) return {};
    if (!log.queue.empty() || log.losing) return enqueue(log, std::move(entry));
  }
  // Entries of other threads may come in meanwhile; they are not this
  // thread's to keep behind.
  std::lock_guard file(log.file_lock);
  Written written = write_to_file(log, entry);
  if (written.held_elsewhere) {
    std::lock_guard queue(log.queue_lock);
    for (std::string& notice : enqueue(log, std::move(entry))) written.notices.push_back(std::move(notice));
  }
  return std::move(written.notices);
}

// The writer thread: the waiting entries to the file, oldest first, each as
// soon as no other instance holds the file. Runs until the process ends.
void run_writer(LogState& log) {
  auto pause = kFirstPause;
  while (true) {
    {
      std::unique_lock queue(log.queue_lock);
      log.queued.wait(queue, [&] { return !log.queue.empty(); });
    }
    Written written;
    {
      std::lock_guard file(log.file_lock);
      Waiting next;
      bool open = false;
      {
        std::lock_guard queue(log.queue_lock);
        next = log.queue.front();
        open = log.open;
      }
      // The loss was said when it began; the file says where it ended.
      if (open && next.after_loss && !log.failure) log.failure = EWOULDBLOCK;
      if (open) written = write_to_file(log, next.entry);
      if (!written.held_elsewhere) {
        std::lock_guard queue(log.queue_lock);
        log.queue.pop_front();
        log.queue_bytes -= next.entry.size();
        ++log.entries_done;
        log.done.notify_all();
      }
    }
    add_to_ring(log, written.notices, std::nullopt);
    if (!written.held_elsewhere) {
      pause = kFirstPause;
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
    }
  }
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
  add_to_ring(log, write_or_queue(log, line + '\n'), line);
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
  // What waits belongs to an earlier file.
  flush_log();
  const std::filesystem::path path = log_file_path();
  const std::filesystem::path folder = path.parent_path();
  std::vector<std::filesystem::path> missing;
  for (const auto& at : {folder.parent_path(), folder})
    if (std::error_code ignored; !std::filesystem::exists(at, ignored)) missing.push_back(at);
  const bool file_existed = missing.empty() && std::filesystem::exists(path);
  if (auto error = win::create_folders(folder)) return LogOpenError{folder, *error};
  LogState& log = state();
  {
    std::lock_guard file(log.file_lock);
    log.created_folders = std::move(missing);
    if (log.file >= 0) ::close(log.file);
    log.file = -1;
    log.failure.reset();
    {
      std::lock_guard queue(log.queue_lock);
      log.path = path;
      log.open = true;
      log.losing = false;
    }
    // Opens the file, moving one over the limit first; while another
    // instance holds it, the first entry past the limit moves it. Something
    // else than a regular file at the path is no folder failure: the program
    // runs, and its first entry says that the log cannot be written.
    const int error = append_entry(log, {});
    if (error != 0 && error != EWOULDBLOCK && error != kNotRegularFile) {
      std::lock_guard queue(log.queue_lock);
      log.path.clear();
      log.open = false;
      return LogOpenError{folder, win::os_error_text(error)};
    }
    if (error == 0 && !file_existed) log.own_bytes = 0;
    if (!log.writer.joinable()) log.writer = std::thread(run_writer, std::ref(log));
  }
  if (const Opened opened = open_regular(path, O_RDONLY); opened.error == 0) {
    const win::UniqueFd fd(opened.fd);
    if (auto text = win::read_to_end(fd.get()); text && unicode::is_valid_utf8(text.value()))
      preload_lines(text.value());
  }
  return std::nullopt;
}

bool flush_log() {
  LogState& log = state();
  std::unique_lock queue(log.queue_lock);
  const std::uint64_t target = log.entries_queued;
  return log.done.wait_for(queue, kFlushWait, [&] { return log.entries_done >= target; });
}

void finish_log() {
  const bool written = flush_log();
  LogState& log = state();
  std::vector<std::string> notices;
  {
    std::lock_guard queue(log.queue_lock);
    if (!written && !std::exchange(log.losing, true)) notices.push_back(failure_notice(log.path, EWOULDBLOCK));
    log.open = false;
  }
  add_to_ring(log, notices, std::nullopt);
}

void discard_new_log() {
  flush_log();
  LogState& log = state();
  std::lock_guard file(log.file_lock);
  if (log.file < 0 || !log.own_bytes) return;
  {
    // Held by another instance: not this run's alone.
    const win::FileLock held(log.file);
    if (held.held_elsewhere() || !win::names_open_file(log.path, log.file) || size_of(log.file) != *log.own_bytes)
      return;
    ::unlink(log.path.c_str());
  }
  ::close(log.file);
  log.file = -1;
  {
    std::lock_guard queue(log.queue_lock);
    log.path.clear();
    log.open = false;
  }
  log.own_bytes.reset();
  // Only where nothing else has come in.
  for (auto folder = log.created_folders.rbegin(); folder != log.created_folders.rend(); ++folder)
    ::rmdir(folder->c_str());
}
