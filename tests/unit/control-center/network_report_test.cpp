#include "network_report.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "forked_child.h"
#include "translations.h"

namespace {

constexpr std::string_view kSkipMark = "skip: ";

// Both reports, in German and in English, from inside a network namespace of
// their own after `setup` (ip commands) ran there.
std::optional<std::string> reports_in_new_namespace(const std::string& setup) {
  return run_forked([&]() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0)
      return std::string(kSkipMark) + "no network namespace (needs root): " + std::strerror(errno);
    if (!setup.empty() && std::system(setup.c_str()) != 0) return std::string(kSkipMark) + "ip failed: " + setup;
    std::string text;
    for (bool english : {false, true}) {
      ui_english = english;
      text += format_adapter_report() + "\n--\n" + format_network_report() + "\n--\n";
    }
    return text;
  });
}

std::string expected(const std::string& adapter_lines, bool with_hint) {
  std::string text;
  for (bool english : {false, true}) {
    ui_english = english;
    const std::string none = tr("Kein aktiver IPv4-Netzwerkadapter. Bitte den PC mit deinem Router verbinden.");
    const std::string hint =
        tr("PC und iPhone/iPad müssen im selben lokalen Netz sein. Ethernet am PC ist erlaubt.\nGastnetz, VPN und "
           "AP-Isolation können AirPlay blockieren. Das WLAN des Apple-Geräts kann Windows nicht zuverlässig prüfen.");
    const std::string adapters = adapter_lines.empty() ? none : adapter_lines;
    text += adapters + "\n--\n" + (with_hint ? adapters + "\n" + hint : adapters) + "\n--\n";
  }
  ui_english = false;
  return text;
}

#define EXPECT_REPORTS(setup, adapter_lines, with_hint)                      \
  do {                                                                       \
    const std::optional<std::string> got = reports_in_new_namespace(setup);  \
    ASSERT_TRUE(got) << "the child did not finish";                          \
    if (got->starts_with(kSkipMark)) GTEST_SKIP() << *got;                   \
    EXPECT_EQ(*got, expected(adapter_lines, with_hint));                     \
  } while (false)

TEST(NetworkReport, WithoutAnAdapterBothReportsSayNoAdapterAndGiveNoHint) {
  // Loopback up with its address still counts as no adapter.
  EXPECT_REPORTS("ip link set lo up", "", false);
}

TEST(NetworkReport, OneLinePerIPv4AddressOfAnAdapterThatIsUp) {
  // va: up with two IPv4 addresses and an IPv6 one; vb, its peer, up without
  // IPv4; vc: IPv4 but down. The kernel marks va running only once its link
  // watch has seen the peer's carrier, which it does at most once a second
  // (the other tests' namespaces change links meanwhile): the set-up waits
  // for that, at most 10 s; past it the report tells what it found.
  EXPECT_REPORTS(
      "ip link set lo up && ip link add va type veth peer name vb && ip link add vc type veth peer name vd && "
      "ip addr add 10.201.0.1/24 dev va && ip addr add 10.201.0.2/24 dev va && ip addr add fd00:201::1/64 dev va && "
      "ip addr add 10.202.0.1/24 dev vc && ip link set va up && ip link set vb up && "
      "{ timeout 10 sh -c 'until ip -o link show va | grep -q \"state UP\"; do sleep 0.01; done' || true; }",
      "va: 10.201.0.1\nva: 10.201.0.2", true);
}

}  // namespace
