// Child processes for the control center: the receiver runs as a child with
// three pipes in a process group of its own, which stands for the job object
// that kills it when the control center lets go of it.
#include "win.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace win {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Runs in the forked child before exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const char* folder,
                             const std::array<int, 3>& streams, int error_fd, pid_t parent) {
  const auto give_up = [error_fd] {
    const int error_number = errno;
    (void)!::write(error_fd, &error_number, sizeof error_number);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  // The job's "kill on close" also covers a control center that dies.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up();
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Out of the way of 0, 1 and 2 first, in case a pipe end got one of them.
  std::array<int, 3> moved{};
  for (size_t i = 0; i < streams.size(); ++i)
    if ((moved[i] = ::fcntl(streams[i], F_DUPFD_CLOEXEC, 3)) < 0) give_up();
  for (int target = 0; target < 3; ++target)
    if (::dup2(moved[static_cast<size_t>(target)], target) < 0) give_up();
  if (::chdir(folder) != 0) give_up();
  ::execve(program, argv, envp);
  give_up();
  ::_exit(127);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(std::exchange(fd_, -1));
  return result;
}

ErrorText write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (written == 0) return os_error_text(EIO);
    data.remove_prefix(static_cast<size_t>(written));
  }
  return std::nullopt;
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return Result<std::size_t>::ok(static_cast<std::size_t>(got));
    if (errno != EINTR) return Result<std::size_t>::fail(os_error_text(errno));
  }
}

std::vector<std::string> current_environment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
  return result;
}

Result<ChildProcess> create_process(const ProcessSpec& spec) {
  using R = Result<ChildProcess>;
  auto input = make_pipe();
  auto output = make_pipe();
  auto errors = make_pipe();
  auto exec_status = make_pipe();
  if (!input || !output || !errors || !exec_status) return R::fail(os_error_text(errno));

  // Everything the child needs is built before the fork.
  std::vector<std::string> arguments{spec.program.string()};
  arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<std::string> environment = spec.environment;
  const std::vector<char*> argv = c_strings(arguments);
  const std::vector<char*> envp = c_strings(environment);
  const std::string program = spec.program.string();
  const std::string folder = spec.working_folder.string();
  const std::array<int, 3> streams{input->read.get(), output->write.get(), errors->write.get()};
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return R::fail(os_error_text(errno));
  if (pid == 0)
    exec_child(program.c_str(), argv.data(), envp.data(), folder.c_str(), streams, exec_status->write.get(), parent);

  // Also set from here, so that the group exists whichever side runs first.
  ::setpgid(pid, pid);
  input->read.close();
  output->write.close();
  errors->write.close();
  exec_status->write.close();
  int error_number = 0;
  ssize_t got;
  do {
    got = ::read(exec_status->read.get(), &error_number, sizeof error_number);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error_number)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return R::fail(os_error_text(error_number));
  }
  return R::ok(ChildProcess{pid, std::move(input->write), std::move(output->read), std::move(errors->read)});
}

std::optional<std::int32_t> wait_process_exit(int pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

Result<Job> Job::create() { return Result<Job>::ok(Job()); }

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Job::~Job() { close(); }

ErrorText Job::assign(int pid) {
  // Kept even when the check fails: the job still ends and reaps the child.
  pid_ = pid;
  const pid_t group = ::getpgid(pid);
  if (group < 0) return os_error_text(errno);
  if (group != pid) return os_error_text(EPERM);
  return std::nullopt;
}

ErrorText Job::terminate() {
  if (pid_ < 0) return std::nullopt;
  // The leader is reaped only when the job closes, so neither its id nor its
  // group's can have been reused by then.
  const int group_result = ::kill(-pid_, SIGKILL);
  const int group_error = errno;
  ::kill(pid_, SIGKILL);
  if (group_result != 0 && group_error != ESRCH) return os_error_text(group_error);
  return std::nullopt;
}

void Job::close() {
  if (pid_ < 0) return;
  terminate();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace win
