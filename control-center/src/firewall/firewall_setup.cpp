/*
 * Starts the elevated firewall set-up and turns its end into log lines and a new check.
 * start_firewall_setup asks the backend to launch the helper. The default launch creates a waiter
 * thread that starts the helper, reaps it and posts one FirewallSetupDone, with pkexec's own exit
 * codes mapped to launch-error texts. apply_firewall_setup_done handles that event on the UI
 * thread.
 */
#include "firewall_setup.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "firewall_backend.h"
#include "firewall_helper.h"
#include "logging.h"

namespace {

NetworkSettingsOpener& network_settings_opener() {
  static NetworkSettingsOpener opener = win::open_network_settings;
  return opener;
}

std::string exit_code_log_line(std::int32_t exit_code) {
  switch (exit_code) {
    case firewall_exit::kDone:
      return "Firewall-Einrichtung erfolgreich";
    case firewall_exit::kNoReceiver:
      return "Firewall-Einrichtung: Empfänger nicht gefunden";
    case firewall_exit::kNetworkNotPrivate:
      return "Firewall eingerichtet, Netzwerk konnte nicht als privat eingestuft werden";
    default:
      return "Firewall-Einrichtung fehlgeschlagen, Code " + std::to_string(exit_code);
  }
}

}  // namespace

void start_firewall_setup(App& app, bool make_private) {
  // Cleared by apply_firewall_setup_done itself only on a launch error.
  app.firewall_check_running = true;
  log_line(make_private ? "Firewall-Einrichtung gestartet (mit Netzwerk als privat)" : "Firewall-Einrichtung gestartet");
  // Starts out as the launch error, so a missing executable path still ends in one
  // FirewallSetupDone, posted below like any other launch error.
  std::optional<std::string_view> launch_error = firewall_message::kSetupNotStarted;
  if (auto program = win::current_executable_path())
    launch_error = firewall_backend()->start_setup(program.value(), make_private);
  if (launch_error) post_app_event(FirewallSetupDone{*launch_error});
  sync_ui(app);
}

void apply_firewall_setup_done(App& app, const FirewallSetupDone& done) {
  if (const auto* launch_error = std::get_if<std::string_view>(&done.result)) {
    log_line(*launch_error);
    app.firewall_check_running = false;
    set_info_text(app, false, *launch_error);
    return;
  }
  const std::int32_t exit_code = std::get<std::int32_t>(done.result);
  log_line(exit_code_log_line(exit_code));
  // Only exit code 4 opens the network settings; an opener's error text is just logged and does
  // not stop the re-check.
  if (exit_code == firewall_exit::kNetworkNotPrivate) {
    if (auto error = network_settings_opener()())
      log_line("Netzwerkeinstellungen können nicht geöffnet werden: " + *error);
  }
  recheck_firewall(app);
}

NetworkSettingsOpener install_network_settings_opener(NetworkSettingsOpener opener) {
  return std::exchange(network_settings_opener(), std::move(opener));
}

std::optional<std::string_view> launch_firewall_helper(const std::filesystem::path& program, bool make_private) {
  std::vector<std::string> arguments{"--configure-firewall"};
  if (make_private) arguments.emplace_back("--make-private");
  // The waiter's thread exists before the helper does, so that a started
  // helper always has someone to report its end.
  try {
    std::thread([program, arguments = std::move(arguments)] {
      auto helper = win::start_elevated(program, arguments);
      if (!helper) {
        post_app_event(FirewallSetupDone{firewall_message::kSetupNotStarted});
        return;
      }
      wait_for_firewall_helper(helper.value());
    }).detach();
  } catch (const std::system_error&) {
    // Only when the waiter thread itself cannot be created is the error returned; every later
    // failure arrives as a posted event.
    return firewall_message::kSetupNotStarted;
  }
  return std::nullopt;
}

void wait_for_firewall_helper(win::ElevatedProcess helper) {
  // A failed wait counts as exit code 1, which exit_code_log_line reports as a failure with that
  // code.
  const std::int32_t exit_code = win::wait_and_reap(helper.pid).value_or(1);
  post_app_event(FirewallSetupDone{firewall_setup_outcome(exit_code, helper.through_pkexec)});
}

std::variant<std::int32_t, std::string_view> firewall_setup_outcome(std::int32_t exit_code, bool through_pkexec) {
  struct PkexecCode {
    std::int32_t code;
    std::string_view launch_error;
  };
  static constexpr PkexecCode kPkexecCodes[] = {
      {126, firewall_message::kSetupCancelled},
      {127, firewall_message::kSetupNotStarted},
  };
  // Without pkexec, 126 and 127 stay plain exit codes; through pkexec, 126 becomes
  // kSetupCancelled.
  if (through_pkexec)
    for (const PkexecCode& known : kPkexecCodes)
      if (known.code == exit_code) return known.launch_error;
  return exit_code;
}
