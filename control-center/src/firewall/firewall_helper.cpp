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

// The network report's interfaces whose zone leaves their network public.
// Panic mode is left out: it stops traffic for a while, it does not make a
// network private.
Result<std::vector<std::string>> public_interfaces(win::FirewallBus& bus) {
  using R = Result<std::vector<std::string>>;
  auto zones = active_zones(bus);
  if (!zones) return R::fail(zones.error());
  std::vector<std::string> interfaces;
  for (const ActiveZone& zone : zones.value()) {
    auto settings = bus.zone_settings(zone.zone);
    if (!settings) return R::fail(settings.error());
    if (leaves_network_public(zone_profile(zone.zone, settings.value().target, false)))
      interfaces.insert(interfaces.end(), zone.interfaces.begin(), zone.interfaces.end());
  }
  return R::ok(std::move(interfaces));
}

// Moves the networks of the interfaces to home. With NetworkManager the
// connection keeps the zone, and only those it manages itself are moved;
// without it firewalld binds the interface itself.
bool move_to_home(win::FirewallBus& bus, const std::vector<std::string>& interfaces) {
  const auto listed = [&](const std::string& name) {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
  };
  if (bus.network_manager_running()) {
    auto connections = bus.managed_connections();
    if (!connections) return false;
    for (const win::ManagedConnection& connection : connections.value()) {
      const bool is_public = std::any_of(connection.devices.begin(), connection.devices.end(),
                                         [&](const win::ManagedDevice& device) { return listed(device.interface_name); });
      if (is_public && bus.set_connection_zone(connection, "home")) return false;
    }
    return true;
  }
  for (const std::string& interface_name : interfaces)
    if (bus.bind_interface("home", interface_name)) return false;
  return true;
}

// Moves every public network to home and tells whether none is left: the
// zones are read again, since an interface that NetworkManager does not
// manage keeps its public zone.
bool make_networks_private(win::FirewallBus& bus) {
  auto before = public_interfaces(bus);
  if (!before || !move_to_home(bus, before.value())) return false;
  auto after = public_interfaces(bus);
  return after && after.value().empty();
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

  if (make_private && !make_networks_private(bus)) return kNetworkNotPrivate;
  // Only public zones were active: nothing was opened, which is no success.
  return widened.empty() ? kNetworkNotPrivate : kDone;
}
