/*
 * Runs the current backend's check on a detached thread and posts its status. If the thread cannot
 * be created, an undetermined status is posted at once instead.
 */
#include "firewall_check.h"

#include <system_error>
#include <thread>

#include "firewall_backend.h"
#include "receiver_run.h"

void start_firewall_check() {
  std::shared_ptr<FirewallBackend> backend = firewall_backend();
  std::filesystem::path receiver = receiver_exe_path();
  try {
    std::thread([backend = std::move(backend), receiver = std::move(receiver)] {
      post_app_event(backend->check(receiver));
    }).detach();
  } catch (const std::system_error& error) {
    // The check still ends in one status, so "checking" never stays.
    post_app_event(undetermined_firewall_status(firewall_message::kCheckNotStarted, error.what()));
  }
}
