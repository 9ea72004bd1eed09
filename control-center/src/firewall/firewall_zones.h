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
#include "result.h"
#include "win_firewall.h"

// What the receiver needs open: TCP and UDP 48000-48002 and UDP 5353.
inline const std::array<win::PortEntry, 3> kReceiverPorts{
    {{"48000-48002", "tcp"}, {"48000-48002", "udp"}, {"5353", "udp"}}};

// home, work, internal and trusted count as a private network.
bool is_private_zone(std::string_view zone);
// The zones whose network "--make-private" moves to home: all but the
// private ones and those that block everything anyway (block, drop).
bool is_public_open_zone(std::string_view zone);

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
