/*
 * Checks firewall_status_of, which combines the active firewall profiles with the receiver's rules
 * into one FirewallStatus. on and off build profiles with the firewall on or off, and block_all
 * builds one that is on and also blocks everything. allow and block make rules with a bit mask of
 * profiles. Each Case lists the expected message, allowed flag, network state and detail text; the
 * firewall state is expected to be 1 exactly when allowed.
 */
#include "firewall/firewall_verdict.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using K = ProfileKind;
using namespace firewall_message;

FirewallProfile on(K kind, std::string name = {}) { return {kind, std::move(name), true, false}; }
FirewallProfile off(K kind, std::string name = {}) { return {kind, std::move(name), false, false}; }
FirewallProfile block_all(K kind, std::string name = {}) { return {kind, std::move(name), true, true}; }
// In these cases, bit i of the mask matches the i-th profile of the list: 0b01 is the first, 0b10
// the second.
FirewallRuleState allow(std::uint32_t profiles) { return {profiles, true}; }
FirewallRuleState block(std::uint32_t profiles) { return {profiles, false}; }

struct Case {
  const char* name;
  std::vector<FirewallProfile> profiles;
  std::vector<FirewallRuleState> rules;
  std::string_view message;
  bool allowed;
  int network_state;
  std::string detail;
};

TEST(FirewallVerdict, ProfilesAndRulesGiveTheVerdictItsTextStatesAndDetail) {
  // The cases fix the precedence. A block rule or a block-all profile wins over an allow rule, and
  // a blocked profile wins over another profile's missing rule. A profile whose firewall is off
  // counts as open, even under a block rule or block-all. The network state is 1 when any listed
  // profile is private or domain, even if switched off, and 0 otherwise, including for an empty
  // list. An empty list is allowed.
  const Case cases[] = {
      {"every firewall off", {off(K::Private, "trusted"), off(K::Public, "public")}, {}, kAllowed, true, 1,
       "Profile: Privat (trusted) (Firewall aus), Öffentlich (public) (Firewall aus); Regeln für den Empfänger: 0 "
       "erlauben, 0 blockieren"},
      {"no active profile", {}, {}, kAllowed, true, 0, "Profile: ; Regeln für den Empfänger: 0 erlauben, 0 blockieren"},
      {"private allowed, public without rule", {on(K::Private, "home"), on(K::Public, "public")}, {allow(0b01)},
       kMissingRule, false, 1,
       "Profile: Privat (home), Öffentlich (public); Regeln für den Empfänger: 1 erlauben, 0 blockieren"},
      {"only public, no rule", {on(K::Public, "public")}, {}, kPublicNetwork, false, 0,
       "Profile: Öffentlich (public); Regeln für den Empfänger: 0 erlauben, 0 blockieren"},
      {"only public, a rule for another profile", {on(K::Public)}, {allow(0b10)}, kPublicNetwork, false, 0,
       "Profile: Öffentlich; Regeln für den Empfänger: 1 erlauben, 0 blockieren"},
      {"block rule beside an allow rule", {on(K::Private, "home")}, {allow(0b1), block(0b1)}, kBlocked, false, 1,
       "Profile: Privat (home); Regeln für den Empfänger: 1 erlauben, 1 blockieren"},
      {"block-all beats an allow rule", {on(K::Private, "home"), block_all(K::Public, "drop")}, {allow(0b11)}, kBlocked,
       false, 1, "Profile: Privat (home), Öffentlich (drop); Regeln für den Empfänger: 1 erlauben, 0 blockieren"},
      {"blocked after a missing rule", {on(K::Private, "work"), on(K::Public, "public")}, {block(0b10)}, kBlocked, false,
       1, "Profile: Privat (work), Öffentlich (public); Regeln für den Empfänger: 0 erlauben, 1 blockieren"},
      {"a block rule where the firewall is off", {off(K::Public, "public"), on(K::Private, "home")},
       {block(0b01), allow(0b10)}, kAllowed, true, 1,
       "Profile: Öffentlich (public) (Firewall aus), Privat (home); Regeln für den Empfänger: 1 erlauben, 1 "
       "blockieren"},
      {"block-all where the firewall is off", {FirewallProfile{K::Public, "x", false, true}}, {}, kAllowed, true, 0,
       "Profile: Öffentlich (x) (Firewall aus); Regeln für den Empfänger: 0 erlauben, 0 blockieren"},
      {"domain counts as a private network", {on(K::Domain)}, {}, kMissingRule, false, 1,
       "Profile: Domäne; Regeln für den Empfänger: 0 erlauben, 0 blockieren"},
      {"every profile covered", {on(K::Private, "home"), on(K::Private, "work")}, {allow(0b01), allow(0b10)}, kAllowed,
       true, 1, "Profile: Privat (home), Privat (work); Regeln für den Empfänger: 2 erlauben, 0 blockieren"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FirewallStatus status = firewall_status_of(c.profiles, c.rules);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.allowed, c.allowed);
    // Derived here instead of listed, because every case expects the firewall state to mirror
    // allowed.
    EXPECT_EQ(status.firewall_state, c.allowed ? 1 : 0);
    EXPECT_EQ(status.network_state, c.network_state);
    EXPECT_EQ(status.detail, c.detail);
  }
}

}  // namespace
