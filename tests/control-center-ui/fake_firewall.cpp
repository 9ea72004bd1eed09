/*
 * Implements a test firewall backend whose checks answer from a verdict set under one mutex, can
 * be held on a condition variable until released, and are counted; set-up requests are only
 * recorded. InstalledFakeFirewall swaps it in for its lifetime.
 */
#include "fake_firewall.h"

namespace apptest {

void FakeFirewall::set_verdict(FakeVerdict verdict) {
  std::lock_guard lock(mutex_);
  verdict_ = verdict;
}

void FakeFirewall::hold_checks(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  // Notifies after the lock is dropped, so woken checks can take the mutex at once; they re-test
  // held_, so a notify while held just returns them to waiting.
  released_.notify_all();
}

std::vector<bool> FakeFirewall::setup_requests() const {
  std::lock_guard lock(mutex_);
  return setup_requests_;
}

int FakeFirewall::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

FirewallStatus FakeFirewall::check(const std::filesystem::path& receiver) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex while held, so hold_checks and the getters still run; checks_
  // counts only checks that got past the hold.
  released_.wait(lock, [this] { return !held_; });
  ++checks_;
  std::string detail = "Testprüfung für " + receiver.string();
  switch (verdict_) {
    case FakeVerdict::Allowed:
      return firewall_verdict_status(FirewallVerdict::Allowed, true, std::move(detail));
    case FakeVerdict::MissingRulePrivate:
      return firewall_verdict_status(FirewallVerdict::MissingRule, true, std::move(detail));
    case FakeVerdict::MissingRulePublic:
      return firewall_verdict_status(FirewallVerdict::MissingRule, false, std::move(detail));
    case FakeVerdict::Blocked:
      return firewall_verdict_status(FirewallVerdict::Blocked, true, std::move(detail));
    case FakeVerdict::CheckFailed:
      break;
  }
  // CheckFailed, and any value outside the listed cases, ends here with the undetermined status.
  return undetermined_firewall_status(firewall_message::kCheckFailed, std::move(detail));
}

std::optional<std::string_view> FakeFirewall::start_setup(const std::filesystem::path&, bool make_private) {
  std::lock_guard lock(mutex_);
  setup_requests_.push_back(make_private);
  // Nothing is launched; the request's flag is kept and kSetupNotStarted is returned as the launch
  // error.
  return firewall_message::kSetupNotStarted;
}

InstalledFakeFirewall::InstalledFakeFirewall()
    : fake_(std::make_shared<FakeFirewall>()), previous_(install_firewall_backend(fake_)) {}

InstalledFakeFirewall::~InstalledFakeFirewall() {
  // Held checks are released first, so none stays blocked after the earlier backend is put back.
  fake_->hold_checks(false);
  install_firewall_backend(std::move(previous_));
}

}  // namespace apptest
