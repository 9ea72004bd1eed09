// A firewall backend for window tests: every check answers with the verdict
// the test chose, and set-up requests are recorded instead of started.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "firewall/firewall_backend.h"

namespace apptest {

enum class FakeVerdict { Allowed, MissingRulePrivate, MissingRulePublic, Blocked, CheckFailed };

class FakeFirewall final : public FirewallBackend {
 public:
  void set_verdict(FakeVerdict verdict);
  // While held, checks wait before they answer, so that a test sees the
  // state of a check under way.
  void hold_checks(bool held);
  // The make-private flag of each set-up request, in order.
  std::vector<bool> setup_requests() const;
  int checks() const;

  FirewallStatus check(const std::filesystem::path& receiver) override;
  // Starts nothing: the set-up ends with the launch error.
  std::optional<std::string_view> start_setup(const std::filesystem::path& program, bool make_private) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  FakeVerdict verdict_ = FakeVerdict::CheckFailed;
  std::vector<bool> setup_requests_;
  int checks_ = 0;
};

// Installs a FakeFirewall while it lives and puts the earlier backend back.
class InstalledFakeFirewall {
 public:
  InstalledFakeFirewall();
  ~InstalledFakeFirewall();
  InstalledFakeFirewall(const InstalledFakeFirewall&) = delete;
  InstalledFakeFirewall& operator=(const InstalledFakeFirewall&) = delete;
  FakeFirewall* operator->() const { return fake_.get(); }

 private:
  std::shared_ptr<FakeFirewall> fake_;
  std::shared_ptr<FirewallBackend> previous_;
};

}  // namespace apptest
