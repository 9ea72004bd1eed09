#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "child_process.h"

// Runs `body` in a forked copy of the test process, for changes that must
// not reach the test itself (a network namespace, resource limits), and
// returns the text it produced; nothing when the child did not finish.
inline std::optional<std::string> run_forked(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    const bool written = !win::write_all(fds[1], text);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::optional<std::string> text = read_until_end(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}
