#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The control center's log: "logs/vantorel.log" in the data folder, and an
// in-memory ring of its last 500 lines for the diagnostics window. Any thread
// may log.

std::filesystem::path log_file_path();

// Writes one entry: the local time stamp, two blanks and the message without
// trailing white space. Several instances of the user share the file: each
// entry goes whole to the file the path names at that moment. An entry that
// takes the file past 5 MiB moves it to "vantorel.log.previous" as the
// start-up does, so that a flood of lines cannot fill the disk. Never fails
// towards the caller: a file that cannot be written (disk full, folder gone)
// is said once on standard error and in the ring, and so is the first entry
// that reaches it again.
void log_line(std::string_view message);

// The ring's lines, newest first, joined by line feeds.
std::string log_snapshot();

// Grows by one per log_line call; the diagnostics view refreshes when it
// changed.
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
// its last 500 lines into the ring.
std::optional<LogOpenError> open_log();

// A start that could not show anything leaves nothing behind: a log file
// that open_log created and that holds only this run's entries is removed,
// with the folders created for it, and nothing is written to disk after.
void discard_new_log();
