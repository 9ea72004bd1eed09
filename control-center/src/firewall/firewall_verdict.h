#pragma once

// The firewall verdict over what the firewall manager reports: the active
// network profiles and the enabled inbound rules for the receiver. Pure
// functions; the status check calls them on its worker thread with what the
// backend read, tests with tables.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "events.h"
#include "firewall_backend.h"

// The Windows profile kinds, by their profile bits.
enum class ProfileKind : std::uint32_t { Domain = 1, Private = 2, Public = 4 };

// One active profile.
struct FirewallProfile {
  ProfileKind kind = ProfileKind::Public;
  std::string name;  // the firewall manager's own name for it (a firewalld zone), shown after the kind; may be empty
  bool firewall_enabled = true;
  bool block_all_inbound = false;
};

// One enabled inbound rule for the receiver. Bit i of `profiles` stands for
// the profile at index i of the list it is judged with.
struct FirewallRuleState {
  std::uint32_t profiles = 0;
  bool allow = false;
};

// The bit of the profile at `index`; none past the 32 a mask holds.
constexpr std::uint32_t profile_bit(std::size_t index) { return index < 32 ? std::uint32_t{1} << index : 0; }

// Goes through the profiles in order, skipping those whose firewall is off:
// a block-all setting or a covering block rule is Blocked at once; a profile
// without a covering allow rule makes it MissingRule.
FirewallVerdict firewall_verdict(std::span<const FirewallProfile> profiles, std::span<const FirewallRuleState> rules);

// The whole status: verdict, message, both states and the detail
// "Profile: Privat (home), Öffentlich (public) (Firewall aus); Regeln für den
// Empfänger: 1 erlauben, 0 blockieren".
FirewallStatus firewall_status_of(std::span<const FirewallProfile> profiles, std::span<const FirewallRuleState> rules);

// The profile list of the detail, "Privat (home), Öffentlich (Firewall aus)".
std::string describe_profiles(std::span<const FirewallProfile> profiles);

// Whether a domain or private profile is among them.
bool any_private_profile(std::span<const FirewallProfile> profiles);
