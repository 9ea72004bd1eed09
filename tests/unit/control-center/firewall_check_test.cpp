/*
 * Tests the firewall check and setup code. start_firewall_check posts a FirewallStatus to the
 * shared test channel, and start_setup posts a FirewallSetupDone. Pure helpers map ports, zones,
 * exit codes and verdicts to their results. Asynchronous answers are read with next_event, and
 * describe flattens a status into "message|allowed|network|firewall" so one string comparison
 * checks every field. Tests that must change process state do it through SystemBusAddress for the
 * bus address or run_forked for limits.
 */
#include "firewall/firewall_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "event_channel.h"
#include "firewall/firewall_backend.h"
#include "firewall/firewall_setup.h"
#include "firewall/firewall_zones.h"
#include "forked_child.h"

namespace {

// The next event of the kind on the test channel, waiting up to ten seconds.
template <typename T>
std::optional<T> next_event() {
  // The function polls every 5 ms until the deadline. Events of other kinds are taken off and
  // dropped, so later reads do not see them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<AppEvent> event = test_event_channel().try_receive()) {
      if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
      // This skips the sleep so queued events are drained without delay.
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::optional<FirewallStatus> next_status() { return next_event<FirewallStatus>(); }

// Example output: message + "|allowed|0|1" for an allowed status with network state 0 and firewall
// state 1.
std::string describe(const FirewallStatus& status) {
  return std::string(status.message) + "|" + (status.allowed ? "allowed" : "not allowed") + "|" +
         std::to_string(status.network_state) + "|" + std::to_string(status.firewall_state);
}

// Points the system bus address elsewhere while it lives.
class SystemBusAddress {
 public:
  // The earlier value is kept, so the destructor can restore it, or unset the variable if there
  // was none. The change is process-wide but lasts only for this object's scope.
  explicit SystemBusAddress(const std::string& address) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    ::setenv(kName, address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (saved_)
      ::setenv(kName, saved_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "DBUS_SYSTEM_BUS_ADDRESS";
  std::optional<std::string> saved_;
};

TEST(FirewallCheck, WithoutAFirewallManagerNothingBlocksAndABrokenBusIsACheckThatCouldNotStart) {
  // The channel must exist before the check posts; otherwise the status would be dropped.
  test_event_channel();
  // The process id in the folder name keeps parallel runs apart.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vantorel-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "not-a-bus") << "no bus listens here";
  struct Case {
    std::string socket;
    std::string expected;
  };
  using namespace firewall_message;
  // A socket path that does not exist counts as no firewall manager: allowed, network 0, firewall
  // 1. A plain file where the bus should be gives "check not started" with both states 2.
  const Case cases[] = {
      {(folder / "missing").string(), std::string(kAllowed) + "|allowed|0|1"},
      {(folder / "not-a-bus").string(), std::string(kCheckNotStarted) + "|not allowed|2|2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    const SystemBusAddress address("unix:path=" + c.socket);
    start_firewall_check();
    // The status is awaited inside the loop, while this case's bus address is still set.
    const std::optional<FirewallStatus> status = next_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(describe(*status), c.expected);
    EXPECT_FALSE(status->detail.empty());
  }
  std::filesystem::remove_all(folder);
}

// The cases show that the needed ports are 48000-48002 over tcp and udp plus 5353 over udp. A
// wider range counts as covering. A range split over two entries, a wrong protocol, a shorter
// range, a malformed "5353-" or an empty list does not.
TEST(FirewallCheck, AZoneAllowsTheReceiverOnlyWhenItsPortsCoverEveryReceiverPort) {
  using P = std::vector<win::PortEntry>;
  struct Case {
    P ports;
    bool covered;
  };
  const Case cases[] = {
      {{{"48000-48002", "tcp"}, {"48000-48002", "udp"}, {"5353", "udp"}}, true},
      {{{"1-65535", "tcp"}, {"47000-49000", "udp"}, {"5353", "udp"}}, true},
      {{{"48000", "tcp"}, {"48001-48002", "tcp"}, {"48000-48002", "udp"}, {"5353", "udp"}}, false},
      {{{"48000-48002", "tcp"}, {"48000-48002", "udp"}, {"5353", "tcp"}}, false},
      {{{"48000-48001", "tcp"}, {"48000-48002", "udp"}, {"5353", "udp"}}, false},
      {{{"48000-48002", "tcp"}, {"48000-48002", "udp"}, {"5353-", "udp"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const win::PortEntry& port : c.ports) text += port.port + "/" + port.protocol + " ";
    EXPECT_EQ(covers_receiver_ports(c.ports), c.covered) << text;
  }
}

TEST(FirewallZones, OnlyAPublicZoneWhoseFirewallFiltersLeavesItsNetworkPublic) {
  struct Case {
    std::string zone;
    std::string target;
    bool leaves_public;
  };
  // Only "public" and "external" with target "default" leave the network public. Every zone with a
  // rejecting, dropping or accepting target, and "home", does not.
  const Case cases[] = {
      {"public", "default", true},     {"external", "default", true}, {"office", "%%REJECT%%", false},
      {"nm-shared", "ACCEPT", false},  {"docker", "ACCEPT", false},   {"block", "%%REJECT%%", false},
      {"drop", "DROP", false},         {"home", "default", false},    {"trusted", "ACCEPT", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(leaves_network_public(zone_profile(c.zone, c.target, false)), c.leaves_public) << c.zone << " " << c.target;
}

TEST(FirewallSetup, PkexecsOwnCodesBecomeLaunchErrorsAndEveryOtherCodeIsTheHelpers) {
  using namespace firewall_message;
  using Outcome = std::variant<std::int32_t, std::string_view>;
  struct Case {
    std::int32_t exit_code;
    bool through_pkexec;
    Outcome outcome;
  };
  // Through pkexec, 126 and 127 become the cancelled and not-started messages. Every other code,
  // and every code without pkexec, passes through as an integer.
  const Case cases[] = {
      {126, true, kSetupCancelled}, {127, true, kSetupNotStarted}, {0, true, 0},     {4, true, 4},
      {1, true, 1},                 {126, false, 126},             {127, false, 127}, {2, false, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(firewall_setup_outcome(c.exit_code, c.through_pkexec), c.outcome)
        << c.exit_code << (c.through_pkexec ? " through pkexec" : "");
}

// Root is needed so the helper runs directly rather than through pkexec. The helper writes its
// arguments joined by '|' next to itself, appends "leaked" if it inherited the open descriptor,
// and exits with 4 to check that the exit code passes through.
TEST(FirewallSetup, AsRootTheHelperStartsByItsPathWithItsArgumentsAndNoDescriptorOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the helper would start through pkexec";
  test_event_channel();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vantorel-helper-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // A space in the path checks that it reaches the shell as one argument.
  const std::filesystem::path helper = folder / "helper with space";
  // An open descriptor without close-on-exec, as a library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Opening must succeed and give a number above the standard streams, which the helper would see
  // anyway.
  ASSERT_GE(leaked, 3);
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "printf '%s|' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                        << "[ -e /proc/$$/fd/" << leaked << " ] && echo leaked >> \"$(dirname \"$0\")/arguments\"\n"
                        << "exit 4\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  // No error means the helper was started; its outcome arrives later as an event.
  EXPECT_EQ(firewall_backend()->start_setup(helper, true), std::nullopt);
  std::optional<FirewallSetupDone> done = next_event<FirewallSetupDone>();
  ::close(leaked);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, (std::variant<std::int32_t, std::string_view>{4}));
  std::ifstream arguments(folder / "arguments");
  // With true as the second argument, the helper got exactly these two arguments.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arguments), {}), "--configure-firewall|--make-private|");

  // A missing helper still returns no error from start_setup; the failure arrives as
  // kSetupNotStarted.
  EXPECT_EQ(firewall_backend()->start_setup(folder / "missing", false), std::nullopt);
  done = next_event<FirewallSetupDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, (std::variant<std::int32_t, std::string_view>{firewall_message::kSetupNotStarted}));
  std::filesystem::remove_all(folder);
}

TEST(FirewallCheck, VerdictsGiveTheirTextsAndStates) {
  struct Case {
    FirewallVerdict verdict;
    bool private_active;
    std::string expected;
  };
  using namespace firewall_message;
  // Allowed always gives firewall state 1, and the network state follows private_active.
  // MissingRule reads as kMissingRule on a private network and kPublicNetwork otherwise. The
  // detail is passed through unchanged.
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

// The fork keeps the user change and the thread limit away from the test process. The channel is
// created first so the child inherits it. Because no worker thread can start, the status must
// already be queued when start_firewall_check returns, and exactly one event must be queued.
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
