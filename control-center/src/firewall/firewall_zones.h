#pragma once

// The firewall as firewalld shows it: the active zones stand for the active
// network profiles, the ports a zone opens (its own and its services') for
// the receiver's allow rules. Used by the status check on its worker thread
// and by the helper mode; both bring their own bus connection.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "firewall_verdict.h"
#include "result.h"
#include "win_firewall.h"

// What the receiver needs open: TCP and UDP 48000-48002 and UDP 5353.
inline const std::array<win::PortEntry, 3> kReceiverPorts{
    {{"48000-48002", "tcp"}, {"48000-48002", "udp"}, {"5353", "udp"}}};

// home, work, internal and trusted count as a private network.
bool is_private_zone(std::string_view zone);

// The profile a zone stands for: private or public by its name; by its
// target ACCEPT turns the firewall off, DROP and REJECT block all inbound
// traffic, and panic mode blocks everything whatever the target.
FirewallProfile zone_profile(const std::string& zone, std::string_view target, bool panic);

// Whether a network in this profile is left public: a public profile whose
// firewall filters, neither off (a container or virtual-machine bridge)
// nor blocking everything. Only such networks does "--make-private" move
// to home.
bool leaves_network_public(const FirewallProfile& profile);

// Whether the port entries open every receiver port.
bool covers_receiver_ports(std::span<const win::PortEntry> ports);

// An active zone and the interfaces of the network report that are in it.
struct ActiveZone {
  std::string zone;
  std::vector<std::string> interfaces;
};

// The zones of the network report's interfaces, each once, in the order
// they are first met; an interface in no zone is in the default zone.
Result<std::vector<ActiveZone>> active_zones(win::FirewallBus& bus);

// The status check against firewalld: no firewall manager means nothing
// blocks; a bus that fails is a check that could not start.
FirewallStatus check_system_firewall();
