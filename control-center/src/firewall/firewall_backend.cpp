/*
 * Holds the process-wide firewall backend behind a mutex and builds FirewallStatus values from a
 * verdict or from an undecided check. The default backend forwards the check to
 * check_system_firewall and the set-up to launch_firewall_helper. Both accessors take the lock,
 * and firewall_backend hands out a copy of the shared pointer, so a replaced backend lives on in
 * any check that already holds it.
 */
#include "firewall_backend.h"

#include <mutex>
#include <utility>

#include "firewall_setup.h"
#include "firewall_zones.h"

namespace {

// firewalld answers the check; pkexec starts the helper.
class SystemFirewallBackend final : public FirewallBackend {
 public:
  FirewallStatus check(const std::filesystem::path&) override { return check_system_firewall(); }
  std::optional<std::string_view> start_setup(const std::filesystem::path& program, bool make_private) override {
    return launch_firewall_helper(program, make_private);
  }
};

std::mutex backend_mutex;

std::shared_ptr<FirewallBackend>& backend_slot() {
  // Created on first use, which is always inside the lock that both callers take.
  static std::shared_ptr<FirewallBackend> backend = std::make_shared<SystemFirewallBackend>();
  return backend;
}

}  // namespace

FirewallStatus firewall_verdict_status(FirewallVerdict verdict, bool private_active, std::string detail) {
  using namespace firewall_message;
  // MissingRule picks its text by the network: kMissingRule when a domain or private profile is
  // active, kPublicNetwork otherwise.
  const std::string_view message = verdict == FirewallVerdict::Allowed   ? kAllowed
                                   : verdict == FirewallVerdict::Blocked ? kBlocked
                                   : private_active                      ? kMissingRule
                                                                         : kPublicNetwork;
  const bool allowed = verdict == FirewallVerdict::Allowed;
  // Here both states are 0 or 1, never 2; the unknown value 2 comes only from
  // undetermined_firewall_status.
  return FirewallStatus{std::move(detail), message, allowed, static_cast<std::uint8_t>(private_active ? 1 : 0),
                        static_cast<std::uint8_t>(allowed ? 1 : 0)};
}

FirewallStatus undetermined_firewall_status(std::string_view message, std::string detail) {
  return FirewallStatus{std::move(detail), message, false, 2, 2};
}

std::shared_ptr<FirewallBackend> firewall_backend() {
  std::lock_guard lock(backend_mutex);
  return backend_slot();
}

std::shared_ptr<FirewallBackend> install_firewall_backend(std::shared_ptr<FirewallBackend> backend) {
  std::lock_guard lock(backend_mutex);
  return std::exchange(backend_slot(), std::move(backend));
}
