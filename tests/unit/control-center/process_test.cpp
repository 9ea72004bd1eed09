// The process layer with real children: what reaches the child, how a
// failed start is reported, and the job that kills and reaps.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "temp_environment.h"

namespace {

// Adds nothing: only the temporary root and environment are needed.
class Process : public TempEnvironment {};

// No child of this process is left, not even a zombie.
bool no_child_left() {
  siginfo_t info{};
  // WNOWAIT only peeks and WNOHANG does not block, so nothing is reaped. ECHILD means no child at
  // all, zombies included; a live or exited child makes waitid return 0.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST_F(Process, ArgumentsEnvironmentFolderAndInputReachTheChild) {
  const std::filesystem::path folder = root() / "working folder";
  std::filesystem::create_directories(folder);
  // Prints each argument bracketed, then the stdin line, VANTOREL_TEST, HOME or "unset", then the
  // physical working folder. "a b", the empty string and the quote must arrive as three arguments,
  // untouched.
  win::ProcessSpec spec = shell_spec(R"(read -r line; printf '[%s]' "$@" "$line" "$VANTOREL_TEST" "${HOME-unset}"; pwd -P)",
                                     {"a b", "", "c\"d"});
  // The environment replaces the parent's entirely, so HOME is unset in the child.
  spec.environment = {"VANTOREL_TEST=x  y", "PATH=/usr/bin:/bin"};
  spec.working_folder = folder;
  auto child = start_child(spec);
  ASSERT_TRUE(child);
  ASSERT_FALSE(win::write_all(child->process.stdin_write.get(), "from the parent\n"));
  const auto output = read_until_end(child->process.stdout_read.get());
  ASSERT_TRUE(output);
  // canonical matches pwd -P, which resolves any links in the temporary root.
  EXPECT_EQ(*output, "[a b][][c\"d][from the parent][x  y][unset]" + std::filesystem::canonical(folder).string() + "\n");
  EXPECT_EQ(win::wait_process_exit(child->process.pid), 0);
}

TEST_F(Process, FailedStartGivesTheSystemErrorAndLeavesNoChild) {
  const std::filesystem::path plain_file = root() / "not-a-program";
  write_text(plain_file, "#!/bin/sh\n");
  ::chmod(plain_file.c_str(), 0644);
  struct Case {
    std::filesystem::path program;
    std::filesystem::path folder;
    int error_number;
  } cases[] = {
      {root() / "missing", root(), ENOENT},
      {plain_file, root(), EACCES},
      {"/bin/sh", root() / "missing-folder", ENOENT},
  };
  // A missing program (ENOENT), a file without execute rights (EACCES) and a missing working
  // folder (ENOENT) are each reported with the system's error text, and no child is left, not even
  // a zombie.
  for (const Case& c : cases) {
    win::ProcessSpec spec{c.program, {}, win::current_environment(), c.folder};
    const auto process = win::create_process(spec);
    ASSERT_FALSE(process) << c.program;
    EXPECT_EQ(process.error(), win::os_error_text(c.error_number)) << c.program;
    EXPECT_TRUE(no_child_left()) << c.program;
  }
}

TEST_F(Process, TerminatingTheJobKillsTheGroupAfterItsLeaderEnded) {
  // The background sleep keeps the output pipe open; it ends only when the
  // whole group is gone.
  auto child = start_child(shell_spec("sleep 60 & echo started"));
  ASSERT_TRUE(child);
  EXPECT_EQ(win::wait_process_exit(child->process.pid), 0);
  // The leader has already exited 0. Terminating still returns no error and kills the background
  // sleep, so the pipe closes and the read ends after "started\n".
  EXPECT_FALSE(child->job.terminate());
  EXPECT_EQ(read_until_end(child->process.stdout_read.get()), "started\n");
}

TEST_F(Process, DroppingTheJobKillsAndReapsTheChild) {
  auto child = start_child(shell_spec("exec sleep 60"));
  ASSERT_TRUE(child);
  const int pid = child->process.pid;
  { win::Job dropped = std::move(child->job); }
  EXPECT_TRUE(no_child_left());
  // The dropped job has reaped the child, so the pid can no longer be waited for.
  EXPECT_EQ(win::wait_process_exit(pid), std::nullopt);
}

TEST_F(Process, ChildDiesWithTheThreadThatCreatedIt) {
  std::optional<win::ChildProcess> process;
  std::thread([&] {
    auto created = win::create_process(shell_spec("exec sleep 60"));
    if (created) process = std::move(created).value();
  }).join();
  ASSERT_TRUE(process);
  // 128 + SIGKILL (9) = 137: the child was killed once the thread that created it ended.
  EXPECT_EQ(win::wait_process_exit(process->pid), 128 + SIGKILL);
  win::Job job = win::Job::create().value();  // reaps it when dropped
  // Assigning a child that has exited but is not yet reaped succeeds.
  EXPECT_FALSE(job.assign(process->pid));
}

}  // namespace
