// The session-end message of the control center: the termination signals,
// taken on a self-pipe and handed to the UI thread's event loop.
#include <QObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "win.h"

namespace win {
namespace {

struct SessionEndSignal {
  int number;
  std::string_view name;
};

constexpr SessionEndSignal kSessionEndSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The self-pipe's write end, and the process that owns it: a child between
// fork and exec still runs the handler, and its signals are not ours.
std::atomic<int> signal_pipe{-1};
std::atomic<pid_t> signal_owner{0};

void on_signal(int number) {
  const int saved_errno = errno;
  if (const int fd = signal_pipe.load(); fd >= 0 && ::getpid() == signal_owner.load()) {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);  // a full pipe already holds a signal to act on
  }
  errno = saved_errno;
}

std::string_view signal_name(int number) {
  for (const SessionEndSignal& signal : kSessionEndSignals)
    if (signal.number == number) return signal.name;
  return "signal";
}

[[noreturn]] void end_at_once(int number) {
  ::signal(number, SIG_DFL);
  ::raise(number);
  ::_exit(128 + number);
}

class SelfPipeWatch final : public SessionEndWatch {
 public:
  SelfPipeWatch(UniqueFd read_end, UniqueFd write_end, Callback callback)
      : read_end_(std::move(read_end)),
        write_end_(std::move(write_end)),
        callback_(std::move(callback)),
        notifier_(read_end_.get(), QSocketNotifier::Read) {
    signal_owner = ::getpid();
    signal_pipe = write_end_.get();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSessionEndSignals); ++i) {
      const int number = kSessionEndSignals[i].number;
      ::sigaction(number, nullptr, &former_[i]);
      if (former_[i].sa_handler != SIG_IGN) ::sigaction(number, &action, nullptr);
    }
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { take_signals(); });
  }

  ~SelfPipeWatch() override {
    restore_former_actions();
    signal_pipe = -1;
  }

 private:
  void restore_former_actions() {
    for (std::size_t i = 0; i < std::size(kSessionEndSignals); ++i)
      ::sigaction(kSessionEndSignals[i].number, &former_[i], nullptr);
  }

  void take_signals() {
    // Before the pipe is read: any signal from here on finds the former
    // action, even while the callback keeps the UI thread busy.
    if (!taken_) restore_former_actions();
    std::optional<int> first;
    std::array<unsigned char, 16> bytes{};
    ssize_t got = 0;
    while ((got = ::read(read_end_.get(), bytes.data(), bytes.size())) > 0 || (got < 0 && errno == EINTR)) {
      for (ssize_t i = 0; i < got; ++i) {
        if (taken_) end_at_once(bytes[static_cast<std::size_t>(i)]);
        taken_ = true;
        first = bytes[static_cast<std::size_t>(i)];
      }
    }
    if (first) callback_(signal_name(*first));
  }

  UniqueFd read_end_;
  UniqueFd write_end_;
  Callback callback_;
  QSocketNotifier notifier_;
  std::array<struct sigaction, std::size(kSessionEndSignals)> former_{};
  bool taken_ = false;
};

}  // namespace

Result<std::unique_ptr<SessionEndWatch>> SessionEndWatch::create(Callback callback) {
  using R = Result<std::unique_ptr<SessionEndWatch>>;
  if (signal_pipe.load() >= 0) return R::fail("the session end is watched already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return R::fail(os_error_text(errno));
  return R::ok(std::make_unique<SelfPipeWatch>(UniqueFd(fds[0]), UniqueFd(fds[1]), std::move(callback)));
}

}  // namespace win
