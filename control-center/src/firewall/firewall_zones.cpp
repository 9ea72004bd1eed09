/*
 * Works out the system firewall's status from firewalld over a bus connection. Each IPv4 adapter's
 * interface is mapped to its zone, or to the default zone when it has none. The zones are then
 * sorted into profile order. Each zone's settings give its profile (private or public by name,
 * filtering or blocking by target and panic mode) and whether its own and its services' ports
 * contain every receiver port. The profiles and the rule bits of the zones that open those ports
 * go to firewall_status_of. A bus call that fails ends the check as undetermined.
 */
#include "firewall_zones.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "firewall_verdict.h"
#include "win.h"

namespace {

struct PortRange {
  unsigned first = 0;
  unsigned last = 0;
};

// Parses the whole text as an unsigned decimal. Empty text, a sign, trailing characters or a value
// too large for unsigned give nullopt: "5353" gives 5353, "5353/udp" gives none.
std::optional<unsigned> number(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "48000-48002" or "5353".
std::optional<PortRange> port_range(std::string_view text) {
  // Without a dash, substr(0, npos) is the whole text and last repeats first, so "5353" is
  // 5353-5353. "48000-48002" gives 48000..48002, while "10-5" or "-5" give nullopt.
  const std::size_t dash = text.find('-');
  const auto first = number(text.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : number(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return PortRange{*first, *last};
}

// A single entry of the same protocol must contain the whole needed range. "48000-48010" tcp
// covers "48000-48002" tcp, but "48000" plus "48001-48002" do not. An entry that does not parse
// never matches.
bool covers(std::span<const win::PortEntry> ports, const win::PortEntry& needed) {
  const auto wanted = port_range(needed.port);
  return wanted && std::any_of(ports.begin(), ports.end(), [&](const win::PortEntry& entry) {
           const auto range = port_range(entry.port);
           return entry.protocol == needed.protocol && range && range->first <= wanted->first &&
                  wanted->last <= range->last;
         });
}

// The zone and its services together open every receiver port; the
// services are asked only when the zone's own ports fall short.
Result<bool> zone_opens_receiver_ports(win::FirewallBus& bus, const win::ZoneSettings& settings) {
  // A copy, so that the services' ports can be appended without touching the settings.
  std::vector<win::PortEntry> ports = settings.ports;
  for (const std::string& service : settings.services) {
    // Checked before each service, so service definitions are fetched only while the ports so far
    // fall short; a zone whose own ports suffice makes no service call.
    if (covers_receiver_ports(ports)) break;
    auto service_ports = bus.service_ports(service);
    // A service whose ports cannot be read fails the whole check rather than counting as opening
    // nothing.
    if (!service_ports) return Result<bool>::fail(service_ports.error());
    ports.insert(ports.end(), service_ports.value().begin(), service_ports.value().end());
  }
  return Result<bool>::ok(covers_receiver_ports(ports));
}

// Only the four names of is_private_zone give Private; every other name, the default zone's
// included, gives Public.
ProfileKind profile_kind(std::string_view zone) {
  return is_private_zone(zone) ? ProfileKind::Private : ProfileKind::Public;
}

}  // namespace

bool is_private_zone(std::string_view zone) {
  return zone == "home" || zone == "work" || zone == "internal" || zone == "trusted";
}

// The firewall is on unless the target is exactly ACCEPT, and it blocks all inbound traffic for
// DROP or %%REJECT%%. Panic forces both, so target "default" without panic filters, and "ACCEPT"
// with panic blocks.
FirewallProfile zone_profile(const std::string& zone, std::string_view target, bool panic) {
  return FirewallProfile{profile_kind(zone), zone, panic || target != "ACCEPT",
                         panic || target == "DROP" || target == "%%REJECT%%"};
}

bool leaves_network_public(const FirewallProfile& profile) {
  return profile.kind == ProfileKind::Public && profile.firewall_enabled && !profile.block_all_inbound;
}

bool covers_receiver_ports(std::span<const win::PortEntry> ports) {
  return std::all_of(kReceiverPorts.begin(), kReceiverPorts.end(),
                     [&](const win::PortEntry& needed) { return covers(ports, needed); });
}

Result<std::vector<ActiveZone>> active_zones(win::FirewallBus& bus) {
  using R = Result<std::vector<ActiveZone>>;
  std::vector<ActiveZone> zones;
  std::optional<std::string> default_zone;
  // The default zone is fetched lazily, at most once, and only if some interface reports an empty
  // zone name.
  for (const win::AdapterAddress& adapter : win::ipv4_adapters()) {
    auto zone = bus.zone_of_interface(adapter.friendly_name);
    if (!zone) return R::fail(zone.error());
    std::string name = zone.value();
    if (name.empty()) {
      if (!default_zone) {
        auto fallback = bus.default_zone();
        if (!fallback) return R::fail(fallback.error());
        default_zone = fallback.value();
      }
      name = *default_zone;
    }
    auto known = std::find_if(zones.begin(), zones.end(), [&](const ActiveZone& z) { return z.zone == name; });
    // The linear search merges duplicates and keeps zones in first-met order; insert returns the
    // new element's iterator.
    if (known == zones.end()) known = zones.insert(zones.end(), ActiveZone{std::move(name), {}});
    // An adapter with several addresses is one interface.
    if (std::find(known->interfaces.begin(), known->interfaces.end(), adapter.friendly_name) == known->interfaces.end())
      known->interfaces.push_back(adapter.friendly_name);
  }
  return R::ok(std::move(zones));
}

FirewallStatus check_system_firewall() {
  using namespace firewall_message;
  auto connected = win::FirewallBus::connect();
  if (const auto* unavailable = std::get_if<win::FirewallBus::Unavailable>(&connected)) {
    if (unavailable->bus_failed) return undetermined_firewall_status(kCheckNotStarted, unavailable->text);
    // No firewall manager: no profile is active and nothing blocks.
    return firewall_verdict_status(FirewallVerdict::Allowed, false,
                                   "Keine Firewall-Verwaltung aktiv (" + unavailable->text + ")");
  }
  // Not Unavailable, so the variant holds the bus, which lives in connected until the function
  // returns.
  win::FirewallBus& bus = *std::get<std::unique_ptr<win::FirewallBus>>(connected);
  auto zones = active_zones(bus);
  if (!zones) return undetermined_firewall_status(kCheckFailed, zones.error());
  auto panic = bus.panic_mode();
  if (!panic) return undetermined_firewall_status(kCheckFailed, panic.error());

  // Profiles in the order domain, private, public, as the verdict goes.
  std::vector<ActiveZone> ordered = std::move(zones).value();
  // stable_sort keeps first-met order among zones of the same profile kind, which the profile
  // indexes below then follow.
  std::stable_sort(ordered.begin(), ordered.end(), [](const ActiveZone& a, const ActiveZone& b) {
    return static_cast<std::uint32_t>(profile_kind(a.zone)) < static_cast<std::uint32_t>(profile_kind(b.zone));
  });
  std::vector<FirewallProfile> profiles;
  // Filled with kind and name only, so that a failure partway can still tell, through
  // any_private_profile, whether a private zone is active.
  for (const ActiveZone& zone : ordered) profiles.push_back(FirewallProfile{profile_kind(zone.zone), zone.zone});
  std::vector<FirewallRuleState> rules;
  for (std::size_t index = 0; index < ordered.size(); ++index) {
    // Reading zone settings needs more than the info right that any user
    // has: without it the network is still known, the firewall is not.
    auto settings = bus.zone_settings(ordered[index].zone);
    auto opens = settings ? zone_opens_receiver_ports(bus, settings.value()) : Result<bool>::fail(settings.error());
    if (!opens) {
      FirewallStatus status = undetermined_firewall_status(kCheckFailed, opens.error());
      status.network_state = any_private_profile(profiles) ? 1 : 0;
      return status;
    }
    // Replaces the placeholder at the same index, so profiles and ordered stay aligned.
    profiles[index] = zone_profile(ordered[index].zone, settings.value().target, panic.value());
    // The rule bit comes from the zone's position in sorted order; a zone that does not open every
    // receiver port adds no rule.
    if (opens.value()) rules.push_back(FirewallRuleState{profile_bit(index), true});
  }
  return firewall_status_of(profiles, rules);
}
