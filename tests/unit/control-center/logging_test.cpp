/*
 * Checks the logger. Each log_line call counts one entry and appends a line to the log file: a
 * 23-character millisecond time stamp, two spaces, then the message trimmed at its end. The same
 * line is pushed into an in-memory ring of 500 lines, which log_snapshot returns newest first. The
 * Log fixture opens the log under the temporary root before each test. LogOpen covers what
 * open_log does with a log already on disk: preloading its last lines, moving it to
 * vantorel.log.previous past 5 MiB, and reporting a logs folder it cannot create.
 */
#include "logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "temp_environment.h"

namespace {

// A stamp such as "2026-01-05T09:07:03.042" is 10 + 1 + 8 + 4 = 23 characters, which message_of
// relies on when it cuts at 23 and 25.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})");

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// log_snapshot joins the ring without a final newline, so splitting it yields the ring lines
// newest first.
std::vector<std::string> ring() { return split(log_snapshot()); }

// The message part of a formatted line, after checking the time stamp.
std::string message_of(const std::string& line) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(line, match, kStamp) && match.position(0) == 0) << line;
  EXPECT_EQ(line.substr(23, 2), "  ") << line;
  // A line shorter than 25 bytes yields an empty message, because substr(25) would throw on it;
  // the expectations above have already failed for such a line.
  return line.size() >= 25 ? line.substr(25) : "";
}

class Log : public TempEnvironment {
 protected:
  void SetUp() override {
    TempEnvironment::SetUp();
    // open_log returns nullopt on success and an error naming the folder otherwise.
    ASSERT_EQ(open_log(), std::nullopt);
  }
  std::filesystem::path log_path() const { return root() / "local" / "Vantorel" / "logs" / "vantorel.log"; }
  std::vector<std::string> file_lines() const { return split(read_text(log_path())); }
};

TEST_F(Log, LineHasTimeStampAndTrimmedMessage) {
  EXPECT_EQ(log_file_path(), log_path());
  struct Case {
    std::string message;
    std::string written;
  };
  // Only the end is trimmed: CR/LF, blanks and the trailing multi-byte whitespace bytes go,
  // leading spaces stay. All-blank and empty messages still make an entry that holds just the
  // stamp and separator.
  for (const Case& c : std::vector<Case>{{"Vantorel 0.4.2 startet", "Vantorel 0.4.2 startet"},
                                         {"  leading stays\r\n", "  leading stays"},
                                         {"x\t\v\f \xC2\x85\xC2\xA0\xE3\x80\x80", "x"},
                                         {"   ", ""},
                                         {"", ""}}) {
    const std::uint64_t before = log_line_count();
    log_line(c.message);
    EXPECT_EQ(log_line_count(), before + 1);
    const std::string last = file_lines().back();
    // 25 bytes of stamp and separator plus the trimmed message; "Vantorel 0.4.2 startet" is 22
    // bytes, so the line is 47.
    EXPECT_EQ(last.size(), 25 + c.written.size()) << last;
    EXPECT_EQ(message_of(last), c.written);
    EXPECT_EQ(ring().front(), last);
  }
  const std::string text = read_text(log_path());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The last case logged an empty message, so the file ends in the bare two-space separator.
  EXPECT_TRUE(text.ends_with("  \n"));
}

TEST_F(Log, MultiLineMessageIsOneEntryAndTwoRingLines) {
  const std::uint64_t before = log_line_count();
  // One count for the whole message. In the file, the inner CR stays on the first line and "Exit
  // 1" follows as a line of its own without a stamp. The ring holds the two parts as separate
  // lines with the CR dropped.
  log_line("FEHLER: Der Empfänger wurde unerwartet beendet.\r\nExit 1\n");
  EXPECT_EQ(log_line_count(), before + 1);
  auto lines = file_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[lines.size() - 2]), "FEHLER: Der Empfänger wurde unerwartet beendet.\r");
  EXPECT_EQ(lines.back(), "Exit 1");
  auto newest = ring();
  EXPECT_EQ(newest[0], "Exit 1");
  EXPECT_EQ(message_of(newest[1]), "FEHLER: Der Empfänger wurde unerwartet beendet.");
}

TEST_F(Log, RingKeepsTheLast500NewestFirst) {
  // 501 entries: the ring drops entry 1 to stay at 500, while the file keeps all 501.
  for (int i = 1; i <= 501; ++i) log_line("entry " + std::to_string(i));
  auto lines = ring();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(message_of(lines.front()), "entry 501");
  EXPECT_EQ(message_of(lines.back()), "entry 2");
  EXPECT_FALSE(log_snapshot().ends_with("\n"));
  EXPECT_EQ(file_lines().size(), 501u);
}

TEST_F(Log, LevelRecords) {
  struct Case {
    LogLevel level;
    std::optional<std::string> message;
  };
  // Info and above are enabled and written as "LEVEL [target] text"; Debug and Trace are disabled
  // and write_record adds nothing.
  for (const Case& c : std::vector<Case>{{LogLevel::Error, "ERROR [Vantorel::updater] text"},
                                         {LogLevel::Warn, "WARN [Vantorel::updater] text"},
                                         {LogLevel::Info, "INFO [Vantorel::updater] text"},
                                         {LogLevel::Debug, std::nullopt},
                                         {LogLevel::Trace, std::nullopt}}) {
    // The marker is the ring's newest line whenever a record is dropped, which proves the disabled
    // levels added nothing.
    log_line("marker");
    const std::uint64_t before = log_line_count();
    EXPECT_EQ(Logger::level_enabled(c.level), c.message.has_value());
    Logger::write_record(c.level, "Vantorel::updater", "text");
    EXPECT_EQ(log_line_count(), before + (c.message ? 1 : 0));
    EXPECT_EQ(message_of(ring().front()), c.message.value_or("marker"));
  }
}

// 8 threads × 300 lines = 2400 entries. Each file line must parse whole, and each thread's numbers
// must arrive in order 0, 1, 2… so lines are neither torn, interleaved nor reordered within a
// thread.
TEST_F(Log, ConcurrentWritersKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::uint64_t before = log_line_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_line("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log_line_count(), before + kThreads * kLines);

  std::vector<int> next(kThreads, 0);
  const std::regex entry(R"(thread (\d+) line (\d+))");
  auto lines = file_lines();
  // An exact count means the log freshly opened by the fixture holds nothing else.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::smatch match;
    const std::string message = message_of(line);
    ASSERT_TRUE(std::regex_match(message, match, entry)) << line;
    int t = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[t]++) << "thread " << t << " out of order";
  }
  auto snapshot = ring();
  // 2400 entries exceed the ring, so it is full at 500 and every kept line must still be whole.
  ASSERT_EQ(snapshot.size(), 500u);
  for (const std::string& line : snapshot) EXPECT_TRUE(std::regex_match(message_of(line), entry)) << line;
}

TEST_F(Log, FileErrorsAreIgnored) {
  // The data folder gone with the log folder: whoever removed it wanted the
  // program's data gone, and the log folder is not made again.
  std::filesystem::remove_all(log_path().parent_path().parent_path());
  // With the data folder removed, entries are still counted and kept in the ring; only the file
  // write is lost.
  const std::uint64_t before = log_line_count();
  log_line("still counted");
  EXPECT_EQ(log_line_count(), before + 1);
  EXPECT_EQ(message_of(ring().front()), "still counted");
  // The logger does not recreate the removed folder.
  EXPECT_FALSE(std::filesystem::exists(log_path().parent_path().parent_path()));
}

class LogOpen : public TempEnvironment {
 protected:
  std::filesystem::path log_path() const { return root() / "local" / "Vantorel" / "logs" / "vantorel.log"; }
  std::filesystem::path previous_path() const {
    return root() / "local" / "Vantorel" / "logs" / "vantorel.log.previous";
  }
  // A log of `lines` numbered lines padded to exactly `size` bytes.
  void write_log(int lines, size_t size) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "2026-01-05T09:07:03.042  old " + std::to_string(i) + "\n";
    // size − text.size() − 1 letters plus one newline fill the gap exactly.
    text.insert(0, std::string(size - text.size() - 1, 'p') + "\n");
    write_text(log_path(), text);
  }
};

TEST_F(LogOpen, KeepsALogOfExactly5MiBAndMovesItWhenAnEntryPassesThat) {
  // Exactly 5 MiB is not yet over the limit.
  write_log(600, 5 * 1024 * 1024);
  const std::string old = read_text(log_path());
  write_text(previous_path(), "earlier generation\n");
  // At open, the file is kept, its last 500 lines (old 101 to 600) are preloaded newest first, and
  // the older generation is left untouched.
  ASSERT_EQ(open_log(), std::nullopt);
  EXPECT_EQ(read_text(previous_path()), "earlier generation\n");
  auto lines = ring();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "2026-01-05T09:07:03.042  old 600");
  EXPECT_EQ(lines.back(), "2026-01-05T09:07:03.042  old 101");
  // While the program runs, as at start-up.
  log_line("appended");
  const std::string moved = read_text(previous_path());
  // 5 MiB of old text + 25 bytes of stamp and separator + "appended\n" (9 bytes).
  EXPECT_EQ(moved.size(), 5u * 1024 * 1024 + 25 + 9);
  EXPECT_TRUE(moved.starts_with(old) && moved.ends_with("  appended\n"));
  EXPECT_EQ(read_text(log_path()), "");
  log_line("next");
  EXPECT_EQ(message_of(read_text(log_path())), "next\n");
  // The ring is not cleared by the move: "next" is newest, with "appended" right behind it.
  EXPECT_EQ(message_of(ring()[1]), "appended");  // the diagnostics view goes on
}

TEST_F(LogOpen, ALogAnotherInstanceMovedIsLeftForTheNewOneBeforeTheNextEntry) {
  // 10 bytes short of the limit, so opening keeps the file and "passes" alone would take it over.
  write_log(10, 5 * 1024 * 1024 - 10);
  ASSERT_EQ(open_log(), std::nullopt);
  // The other instance's entry passed the limit: it moved the file and
  // started the new one.
  std::filesystem::rename(log_path(), previous_path());
  write_text(log_path(), "other instance\n");
  const std::string moved = read_text(previous_path());
  log_line("passes");
  log_line("next");
  // Both entries go to the file now at the log path, which holds 15 bytes and is not moved again.
  EXPECT_EQ(read_text(previous_path()), moved) << "nothing into the moved file";
  const auto lines = split(read_text(log_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "other instance");
  EXPECT_EQ(message_of(lines[1]), "passes");
  EXPECT_EQ(message_of(lines[2]), "next");
}

TEST_F(LogOpen, RotatesALogOver5MiB) {
  // One byte over the limit, so open_log moves it right away.
  write_log(600, 5 * 1024 * 1024 + 1);
  const std::string old = read_text(log_path());
  write_text(previous_path(), "earlier generation\n");
  // Logging works before open_log and already fills the ring.
  log_line("before opening");
  ASSERT_EQ(open_log(), std::nullopt);
  // The moved file replaces the earlier generation, and the log path is left empty.
  EXPECT_EQ(read_text(previous_path()), old);
  EXPECT_EQ(read_text(log_path()), "");
  EXPECT_EQ(message_of(ring().front()), "before opening");  // nothing of the moved file was loaded
  log_line("Vantorel 0.4.2 startet");
  EXPECT_EQ(message_of(split(read_text(log_path())).front()), "Vantorel 0.4.2 startet");
}

TEST_F(LogOpen, NonUtf8LogIsNotPreloaded) {
  // A single invalid byte stops the whole file from being preloaded.
  write_text(log_path(), "2026-01-05T09:07:03.042  bad \xFF\n");
  log_line("before opening");
  ASSERT_EQ(open_log(), std::nullopt);
  EXPECT_EQ(message_of(ring().front()), "before opening");
}

// A log a user linked elsewhere is written where the link leads, when that
// is a file; a FIFO there, even one with a reader, is an unwritable log.
TEST_F(Log, ALinkedLogIsWrittenOnlyWhereItLeadsToAFile) {
  // The line added to the ring when the log cannot be written; the reason is appended in
  // parentheses.
  const std::string failure = "FEHLER: Die Logdatei kann nicht geschrieben werden: " + log_path().string();
  for (const bool fifo : {false, true}) {
    const std::filesystem::path target = root() / (fifo ? "fifo" : "elsewhere.log");
    if (fifo) {
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    } else {
      write_text(target, "");
    }
    log_line("before");
    std::filesystem::remove(log_path());
    // The log path becomes a link to the target, replacing the regular file.
    std::filesystem::create_symlink(target, log_path());
    // A non-blocking reader gives the FIFO an open reader, so a write to it would not fail for
    // lack of one; nothing may still arrive.
    const int reader = fifo ? open(target.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    log_line("linked");
    const auto lines = ring();
    EXPECT_EQ(message_of(lines[0]), "linked");
    if (fifo) {
      // The entry still reaches the ring, preceded by the failure line; in the file case the line
      // before is just "before".
      EXPECT_EQ(message_of(lines[1]), failure + " (Not a regular file)");
      char byte;
      // read gives 0 (no writer) or −1 (a writer but no data); either way, not a byte was written.
      EXPECT_LE(read(reader, &byte, 1), 0) << "nothing went into the FIFO";
      close(reader);
    } else {
      EXPECT_EQ(message_of(lines[1]), "before");
      EXPECT_EQ(message_of(read_text(target)), "linked\n");
    }
    // The link itself is kept in both cases, not replaced by a new file.
    EXPECT_TRUE(std::filesystem::is_symlink(log_path()));
  }
}

TEST_F(LogOpen, UnwritableFolderIsReported) {
  write_text(root() / "blocked", "a file where a folder should be");
  // A regular file where the data folder should be, so the logs folder below it cannot be created.
  set_env("LOCALAPPDATA", root() / "blocked");
  auto error = open_log();
  ASSERT_TRUE(error.has_value());
  // The error names the logs folder that open_log tried to create, with the system's error text.
  EXPECT_EQ(error->folder, root() / "blocked" / "Vantorel" / "logs");
  EXPECT_EQ(error->error, "Not a directory");
}

}  // namespace
