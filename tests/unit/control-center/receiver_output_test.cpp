// The receiver's output reader and exit waiter: status-line parsing, line
// cutting over real pipes, and the exit of real child processes.
#include "receiver_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "event_channel.h"

namespace {

// Merges the lambdas into one visitor with every operator() overloaded, for std::visit.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Turns each kind of line into a short text, so cases compare plain strings.
std::string describe(const ReceiverLine& line) {
  using namespace receiver_line;
  return std::visit(
      Overloaded{
          [](const Ready&) -> std::string { return "Ready"; },
          [](const Frame& f) { return "Frame " + std::to_string(f.width) + "x" + std::to_string(f.height); },
          [](const Idle&) -> std::string { return "Idle"; },
          [](const Pin& p) { return "Pin [" + p.text + "]"; },
          [](const Muted& m) { return std::string("Muted ") + (m.on ? "1" : "0"); },
          [](const Snapshot& s) { return std::string("Snapshot ") + (s.ok ? "ok" : "failed"); },
          [](const IpadFill& i) { return std::string("IpadFill ") + (i.on ? "1" : "0"); },
          [](const Line& l) { return "Line [" + l.text + "]"; },
          [](const Exited& e) { return "Exited " + (e.code ? std::to_string(*e.code) : std::string("none")); },
      },
      line);
}

// Each run posts under its own generation number, above 1000 and rising across all tests, so
// events left from earlier runs are never counted.
class ReceiverOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    test_event_channel();
    start_run();
  }

  // Gives the next run its own generation.
  void start_run() { generation_ = ++last_generation_; }

  // What the channel got for this test's run, in order; other events are dropped.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    // Drains the whole channel; events of other types or generations are discarded, not put back.
    while (auto event = test_event_channel().try_receive())
      if (const auto* receiver = std::get_if<Receiver>(&*event); receiver && receiver->generation == generation_)
        lines.push_back(describe(receiver->line));
    return lines;
  }

  // Feeds the bytes through a real pipe to the reader and returns what it posted.
  std::vector<std::string> read_through_pipe(const std::string& bytes) const {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    win::UniqueFd read_end(fds[0]);
    // The writer needs its own thread because the reader blocks until end of input, and a write
    // larger than the pipe buffer would stall on a single thread. The write end is moved into the
    // lambda, so it closes when the write ends and the reader sees end of input.
    std::thread writer([write_end = win::UniqueFd(fds[1]), &bytes] { (void)win::write_all(write_end.get(), bytes); });
    // The reader returns at end of input, so all it posted is in the channel by the time of
    // received().
    read_receiver_output(std::move(read_end), generation_);
    writer.join();
    return received();
  }

  std::uint64_t generation_ = 0;
  // static inline so the counter is shared by every fixture instance and never repeats within the
  // process.
  static inline std::uint64_t last_generation_ = 1000;
};

TEST_F(ReceiverOutput, ParsesStatusLines) {
  const struct {
    const char* line;
    const char* parsed;
  } cases[] = {
      {"VANTOREL|READY", "Ready"},
      {"[warn] log prefix VANTOREL|READY", "Ready"},
      {"VANTOREL| READY |ignored|fields", "Ready"},
      {"VANTOREL|FRAME| 1920 | 1080 ", "Frame 1920x1080"},
      {"VANTOREL|FRAME|1920", "Frame 1920x0"},
      {"VANTOREL|FRAME|-1|abc", "Frame 0x0"},
      {"VANTOREL|FRAME|+640|+480", "Frame 640x480"},
      {"VANTOREL|FRAME|++640|4294967296", "Frame 0x0"},
      {"VANTOREL|FRAME|4294967295|", "Frame 4294967295x0"},
      {"VANTOREL|FRAME|12a|1 2", "Frame 0x0"},
      {"VANTOREL|IDLE", "Idle"},
      {"VANTOREL|PIN", "Pin []"},
      {"VANTOREL|PIN| 1234 |extra", "Pin [1234]"},
      {"VANTOREL|PIN|\u3000" "4321\u00a0", "Pin [4321]"},
      {"VANTOREL|MUTED|1", "Muted 1"},
      {"VANTOREL|MUTED|yes", "Muted 0"},
      {"VANTOREL|MUTED", "Muted 0"},
      {"VANTOREL|SNAPSHOT|OK", "Snapshot ok"},
      {"VANTOREL|SNAPSHOT|ERROR", "Snapshot failed"},
      {"VANTOREL|SNAPSHOT|ok", "Snapshot failed"},
      {"VANTOREL|IPAD_FILL|1", "IpadFill 1"},
      {"VANTOREL|IPAD_FILL|0", "IpadFill 0"},
      {"x VANTOREL|PIN|1111|VANTOREL|READY", "Pin [1111]"},
      {"VANTOREL|ready", "Line [VANTOREL|ready]"},
      {"prefix VANTOREL|SHUTDOWN|1", "Line [prefix VANTOREL|SHUTDOWN|1]"},
      {"VANTOREL|", "Line [VANTOREL|]"},
      {"VANTOREL READY", "Line [VANTOREL READY]"},
      {"vantorel|READY", "Line [vantorel|READY]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_receiver_line(c.line)), c.parsed) << c.line;
}

TEST_F(ReceiverOutput, CutsDecodesAndTrimsLinesFromAPipe) {
  // A line of exactly kMaxReceiverLine bytes.
  const std::string full(kMaxReceiverLine, 'a');
  const struct {
    std::string bytes;
    std::vector<std::string> posted;
  } cases[] = {
      // A runaway line is cut at the limit; the rest is a line of its own.
      {full + std::string(4464, 'b'), {"Line [" + full + "]", "Line [" + std::string(4464, 'b') + "]"}},
      {full + "\n", {"Line [" + full + "]"}},
      {full.substr(1) + "\ntail", {"Line [" + full.substr(1) + "]", "Line [tail]"}},
      // Each ill-formed sequence becomes one U+FFFD: a lone byte, a byte
      // that never starts a character, a character cut short.
      {"bad \xFF\xC0\xE2\x82 end\n", {"Line [bad \uFFFD\uFFFD\uFFFD end]"}},
      {" \t VANTOREL|FRAME|1920|1080 \r\none\r\ntwo\n", {"Frame 1920x1080", "Line [one]", "Line [two]"}},
      {" \t \r\n\n\u3000\nVANTOREL|READY", {"Ready"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_through_pipe(c.bytes), c.posted) << c.bytes.substr(0, 40);
}

TEST_F(ReceiverOutput, ReadErrorEndsTheReader) {
  // Reading from a folder descriptor fails (EISDIR), so the reader ends without posting anything.
  win::UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  read_receiver_output(std::move(folder), generation_);
  EXPECT_TRUE(received().empty());
}

TEST_F(ReceiverOutput, WaiterPostsTheExitAfterEveryLineOfBothStreams) {
  const struct {
    const char* script;
    std::vector<std::string> lines;  // sorted: the two streams interleave freely
    int code;
  } cases[] = {
      // The background job holds both pipes open after the shell has ended.
      {"echo out; echo err >&2; (sleep 0.2; echo late; echo late-err >&2) & exit 3",
       {"Line [err]", "Line [late-err]", "Line [late]", "Line [out]"},
       3},
      {"echo before; kill -9 $$", {"Line [before]"}, 137},
      {"exit 0", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = start_child(shell_spec(c.script));
    ASSERT_TRUE(child);
    // Both readers run on their own threads. The waiter takes them over and, after the exit, joins
    // them before posting, so Exited always comes last.
    std::thread out(read_receiver_output, std::move(child->process.stdout_read), generation_);
    std::thread err(read_receiver_output, std::move(child->process.stderr_read), generation_);
    auto exited = std::make_shared<std::atomic<bool>>(false);
    wait_for_receiver_exit(child->process.pid, std::move(out), std::move(err), exited, generation_);

    // The shared flag is set by the time the waiter returns.
    EXPECT_TRUE(*exited);
    std::vector<std::string> posted = received();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), "Exited " + std::to_string(c.code));
    posted.pop_back();
    std::sort(posted.begin(), posted.end());
    EXPECT_EQ(posted, c.lines);
    // The waiter leaves reaping to the job.
    EXPECT_EQ(win::wait_process_exit(child->process.pid), c.code);
    // A new generation for each case, since the waiter's events belong to the run that started it.
    start_run();
  }
}

TEST_F(ReceiverOutput, FailedWaitGivesAnExitWithoutCode) {
  auto child = start_child(shell_spec("exit 5"));
  ASSERT_TRUE(child);
  { win::Job reaped = std::move(child->job); }
  std::thread out(read_receiver_output, std::move(child->process.stdout_read), generation_);
  std::thread err(read_receiver_output, std::move(child->process.stderr_read), generation_);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  wait_for_receiver_exit(child->process.pid, std::move(out), std::move(err), exited, generation_);
  EXPECT_TRUE(*exited);
  // The readers still reach end of input on the closed pipes and post nothing.
  EXPECT_EQ(received(), std::vector<std::string>{"Exited none"});
}

}  // namespace
