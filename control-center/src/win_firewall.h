#pragma once

// The platform services of the firewall check and the elevated firewall
// set-up: firewalld and NetworkManager over the system bus stand for the
// Windows Firewall and the Network List Manager, pkexec for the "runas"
// launch. Callers: the firewall module, the check on its worker thread, the
// helper mode in its one thread, the set-up on the UI thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "result.h"

namespace win {

// A port entry of a firewalld zone or service: "48000-48002" or "5353".
struct PortEntry {
  std::string port;
  std::string protocol;  // "tcp" or "udp"
  bool operator==(const PortEntry&) const = default;
};

struct ZoneSettings {
  std::string target;  // "default", "ACCEPT", "DROP" or "%%REJECT%%"
  std::vector<PortEntry> ports;
  std::vector<std::string> services;
};

// A device of a NetworkManager connection: its object and the kernel
// interface that carries its addresses (the one firewalld puts in a zone).
struct ManagedDevice {
  std::string path;
  std::string interface_name;
};

// An active NetworkManager connection that NetworkManager manages itself:
// Ethernet or Wi-Fi, not external.
struct ManagedConnection {
  std::string settings_path;  // the settings object
  std::vector<ManagedDevice> devices;
};

class FirewallBus {
 public:
  // Why no firewall manager answers: none runs (no system bus socket, or
  // no firewalld on the bus), or the bus exists but refuses or breaks the
  // connection.
  struct Unavailable {
    bool bus_failed = false;
    std::string text;
  };
  static std::variant<std::unique_ptr<FirewallBus>, Unavailable> connect();
  ~FirewallBus();
  FirewallBus(const FirewallBus&) = delete;
  FirewallBus& operator=(const FirewallBus&) = delete;

  // firewalld, runtime. Each failure is the bus error's name and text.
  Result<std::string> zone_of_interface(const std::string& interface_name);  // empty: in no zone
  Result<std::string> default_zone();
  Result<bool> panic_mode();
  Result<ZoneSettings> zone_settings(const std::string& zone);
  Result<std::vector<PortEntry>> service_ports(const std::string& service);
  // Opens the port in the zone, at runtime (no time-out) or in the
  // permanent configuration, unless it is open there already.
  ErrorText open_port(const std::string& zone, const PortEntry& port, bool permanent);
  // Binds the interface to the zone, at runtime and permanently.
  ErrorText bind_interface(const std::string& zone, const std::string& interface_name);

  // NetworkManager.
  bool network_manager_running();
  Result<std::vector<ManagedConnection>> managed_connections();
  // Stores the zone in the connection (to disk) and reapplies it on its
  // devices.
  ErrorText set_connection_zone(const ManagedConnection& connection, const std::string& zone);

 private:
  explicit FirewallBus(std::string name);
  std::string name_;
};

// The "runas" launch: starts `program` with `arguments` with root rights:
// the program itself when this process is root, else through
// /usr/bin/pkexec. By absolute path as an argument vector, never through a
// shell or PATH; the child gets /dev/null as its standard streams and no
// other descriptor of this process.
struct ElevatedProcess {
  int pid = -1;
  bool through_pkexec = false;
};
Result<ElevatedProcess> start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Waits for a started process and reaps it: its exit code (128 plus the
// signal's number after a signal), nothing when waiting failed.
std::optional<std::int32_t> wait_and_reap(int pid);

// Opens the desktop's network settings (nm-connection-editor) detached from
// this process; the error text when none is installed or it cannot start.
ErrorText open_network_settings();

}  // namespace win
