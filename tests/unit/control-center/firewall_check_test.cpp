#include "firewall/firewall_check.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "event_channel.h"
#include "firewall/firewall_backend.h"
#include "forked_child.h"

namespace {

// The next FirewallStatus on the test channel, waiting up to ten seconds.
std::optional<FirewallStatus> next_status() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<AppEvent> event = test_event_channel().try_receive()) {
      if (auto* status = std::get_if<FirewallStatus>(&*event)) return std::move(*status);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string describe(const FirewallStatus& status) {
  return std::string(status.message) + "|" + (status.allowed ? "allowed" : "not allowed") + "|" +
         std::to_string(status.network_state) + "|" + std::to_string(status.firewall_state);
}

TEST(FirewallCheck, WithoutAFirewallManagerTheVerdictStaysUndeterminedAndSetUpCannotStart) {
  test_event_channel();
  start_firewall_check();
  const std::optional<FirewallStatus> status = next_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), std::string(firewall_message::kCheckFailed) + "|not allowed|2|2");
  EXPECT_FALSE(status->detail.empty());
  EXPECT_EQ(firewall_backend()->start_setup("/usr/bin/true", false), firewall_message::kSetupNotStarted);
}

TEST(FirewallCheck, VerdictsGiveTheirTextsAndStates) {
  struct Case {
    FirewallVerdict verdict;
    bool private_active;
    std::string expected;
  };
  using namespace firewall_message;
  const Case cases[] = {
      {FirewallVerdict::Allowed, true, std::string(kAllowed) + "|allowed|1|1"},
      {FirewallVerdict::Allowed, false, std::string(kAllowed) + "|allowed|0|1"},
      {FirewallVerdict::Blocked, false, std::string(kBlocked) + "|not allowed|0|0"},
      {FirewallVerdict::MissingRule, true, std::string(kMissingRule) + "|not allowed|1|0"},
      {FirewallVerdict::MissingRule, false, std::string(kPublicNetwork) + "|not allowed|0|0"},
  };
  for (const Case& c : cases) {
    const FirewallStatus status = firewall_verdict_status(c.verdict, c.private_active, "Profile: Privat");
    EXPECT_EQ(describe(status), c.expected);
    EXPECT_EQ(status.detail, "Profile: Privat");
  }
}

TEST(FirewallCheck, ACheckWhoseWorkerCannotStartStillDeliversOneStatus) {
  test_event_channel();
  const std::optional<std::string> got = run_forked([] {
    // No new thread for this user; root ignores the limit, so drop it first.
    if (::geteuid() == 0 && ::setuid(65534) != 0) return std::string("setuid failed");
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit failed");
    start_firewall_check();
    std::optional<AppEvent> event = test_event_channel().try_receive();
    const auto* status = event ? std::get_if<FirewallStatus>(&*event) : nullptr;
    if (!status) return std::string("no status posted at once");
    return describe(*status) + (test_event_channel().try_receive() ? "|a second event" : "");
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(firewall_message::kCheckNotStarted) + "|not allowed|2|2");
}

}  // namespace
