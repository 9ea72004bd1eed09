#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The control center's log: "logs/vantorel.log" in the data folder, and an
// in-memory ring of its last 500 lines for the diagnostics window. Any thread
// may log; no caller ever waits for another instance of the program. A
// writer thread, started with the log, writes the entries that found the
// file held by another instance, at most 5 MiB of them.

std::filesystem::path log_file_path();

// Writes one entry: the local time stamp, two blanks and the message without
// trailing white space. Several instances of the user share the file: each
// entry goes whole to the file the path names at that moment. An entry that
// takes the file past 5 MiB moves it to "vantorel.log.previous" as the
// start-up does, so that a flood of lines cannot fill the disk. The entry is
// written before the call returns, after another thread's write at most,
// unless another instance holds the file or entries wait before it: then it
// waits in the writer thread's queue, and each thread's entries keep their
// order. Never fails towards the caller: a file that cannot be written (disk
// full, something else than a regular file at the path, the queue full) is
// said once on standard error and in the ring, and so is the first entry
// that reaches it again. A log folder removed while the program runs is made
// again.
void log_line(std::string_view message);

// The ring's lines, newest first, joined by line feeds.
std::string log_snapshot();

// Grows by one per log_line call and per notice of the writer thread; the
// diagnostics view refreshes when it changed.
std::uint64_t log_line_count();

enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

// The level logger: records of ERROR, WARN and INFO become log lines of the
// form "LEVEL [target] text"; DEBUG and TRACE are dropped.
class Logger {
 public:
  static bool level_enabled(LogLevel level);
  static void write_record(LogLevel level, std::string_view target, std::string_view text);
};

struct LogOpenError {
  std::filesystem::path folder;
  std::string error;
};

// Start-up: creates the log folder, moves a log over 5 MiB to
// "vantorel.log.previous", keeps the file open for appending and preloads
// its last 500 lines into the ring. Something else than a regular file at
// the log's path (a FIFO, a folder) is not opened and not an error: the log
// is then unwritable, and its first entry says so.
std::optional<LogOpenError> open_log();

// Waits until every entry logged before the call is in the file or met a
// file that cannot be written; false when another instance held the file
// for all of 5 s. Before the process replaces itself, whose queue goes with
// its image.
bool flush_log();

// The end of the run, before the process ends: the waiting entries get
// flush_log's 5 s to reach the file, since an ending process takes its queue
// with it; what is still waiting then is said lost. Later entries reach only
// the ring.
void finish_log();

// A start that could not show anything leaves nothing behind: a log file
// that open_log created and that holds only this run's entries is removed,
// with the folders created for it, and nothing is written to disk after.
void discard_new_log();
