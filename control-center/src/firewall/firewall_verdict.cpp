/*
 * Judges whether the receiver's inbound rules let senders through under the active firewall
 * profiles, and turns that into a FirewallStatus with a readable detail. firewall_status_of counts
 * allowing and blocking rules for the detail and takes the verdict from firewall_verdict. It takes
 * the network state from any_private_profile and hands all three to firewall_verdict_status.
 */
#include "firewall_verdict.h"

#include <algorithm>

namespace {

std::string_view kind_name(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Domain:
      return "Domäne";
    case ProfileKind::Private:
      return "Privat";
    case ProfileKind::Public:
      break;
  }
  // Public and any value outside the enum both get the public name.
  return "Öffentlich";
}

}  // namespace

FirewallVerdict firewall_verdict(std::span<const FirewallProfile> profiles, std::span<const FirewallRuleState> rules) {
  FirewallVerdict verdict = FirewallVerdict::Allowed;
  for (std::size_t index = 0; index < profiles.size(); ++index) {
    const FirewallProfile& profile = profiles[index];
    if (!profile.firewall_enabled) continue;
    // A block-all setting or a covering block rule returns at once, so Blocked wins over a
    // MissingRule set by an earlier profile.
    if (profile.block_all_inbound) return FirewallVerdict::Blocked;
    const std::uint32_t bit = profile_bit(index);
    bool allowed = false;
    for (const FirewallRuleState& rule : rules) {
      // Example: the profile at index 1 has bit 2, so a rule with profiles 0b011 covers indices 0
      // and 1. Past index 31 the bit is 0, and no rule covers the profile.
      if (!(rule.profiles & bit)) continue;
      if (!rule.allow) return FirewallVerdict::Blocked;
      allowed = true;
    }
    if (!allowed) verdict = FirewallVerdict::MissingRule;
  }
  return verdict;
}

std::string describe_profiles(std::span<const FirewallProfile> profiles) {
  std::string list;
  for (const FirewallProfile& profile : profiles) {
    if (!list.empty()) list += ", ";
    list += kind_name(profile.kind);
    if (!profile.name.empty()) list += " (" + profile.name + ")";
    if (!profile.firewall_enabled) list += " (Firewall aus)";
  }
  return list;
}

bool any_private_profile(std::span<const FirewallProfile> profiles) {
  return std::any_of(profiles.begin(), profiles.end(),
                     [](const FirewallProfile& profile) { return profile.kind != ProfileKind::Public; });
}

FirewallStatus firewall_status_of(std::span<const FirewallProfile> profiles, std::span<const FirewallRuleState> rules) {
  const auto allowing = std::count_if(rules.begin(), rules.end(), [](const FirewallRuleState& rule) { return rule.allow; });
  const auto blocking = static_cast<std::ptrdiff_t>(rules.size()) - allowing;
  std::string detail = "Profile: " + describe_profiles(profiles) + "; Regeln für den Empfänger: " +
                       std::to_string(allowing) + " erlauben, " + std::to_string(blocking) + " blockieren";
  return firewall_verdict_status(firewall_verdict(profiles, rules), any_private_profile(profiles), std::move(detail));
}
