#include "firewall_helper.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "firewall_zones.h"
#include "receiver_run.h"
#include "win_firewall.h"

namespace {

bool receiver_present() {
  const std::filesystem::path folder = exe_dir();
  std::error_code error;
  return std::filesystem::is_regular_file(folder / kReceiverExe, error) ||
         std::filesystem::is_regular_file(folder / kClassicReceiverExe, error);
}

// Every active connection that sits in an open public zone goes to home.
// With NetworkManager the connection keeps the zone; without it firewalld
// binds the interface itself.
bool make_networks_private(win::FirewallBus& bus, const std::vector<ActiveZone>& zones) {
  if (bus.network_manager_running()) {
    auto default_zone = bus.default_zone();
    if (!default_zone) return false;
    auto connections = bus.managed_connections();
    if (!connections) return false;
    for (const win::ManagedConnection& connection : connections.value()) {
      const std::string& zone = connection.zone.empty() ? default_zone.value() : connection.zone;
      if (is_public_open_zone(zone) && bus.set_connection_zone(connection, "home")) return false;
    }
    return true;
  }
  for (const ActiveZone& zone : zones) {
    if (!is_public_open_zone(zone.zone)) continue;
    for (const std::string& interface_name : zone.interfaces)
      if (bus.bind_interface("home", interface_name)) return false;
  }
  return true;
}

}  // namespace

bool has_make_private_arg(std::span<const std::string_view> arguments) {
  return std::find(arguments.begin(), arguments.end(), "--make-private") != arguments.end();
}

int configure_firewall(bool make_private) {
  using namespace firewall_exit;
  if (!receiver_present()) return kNoReceiver;
  auto connected = win::FirewallBus::connect();
  if (const auto* unavailable = std::get_if<win::FirewallBus::Unavailable>(&connected))
    return unavailable->bus_failed ? kFirewallFailed : kDone;  // without a firewall manager nothing blocks
  win::FirewallBus& bus = *std::get<std::unique_ptr<win::FirewallBus>>(connected);
  auto zones = active_zones(bus);
  if (!zones) return kFirewallFailed;

  // Only private zones are widened: a port opened in a public zone would be
  // open on every public network the machine joins.
  std::vector<std::string> widened;
  for (const ActiveZone& zone : zones.value())
    if (is_private_zone(zone.zone)) widened.push_back(zone.zone);
  if (make_private && std::find(widened.begin(), widened.end(), "home") == widened.end()) widened.push_back("home");
  for (const std::string& zone : widened)
    for (const win::PortEntry& port : kReceiverPorts)
      for (const bool permanent : {false, true})
        if (bus.open_port(zone, port, permanent)) return kFirewallFailed;

  if (make_private && !make_networks_private(bus, zones.value())) return kNetworkNotPrivate;
  // Only public zones were active: nothing was opened, which is no success.
  return widened.empty() ? kNetworkNotPrivate : kDone;
}
