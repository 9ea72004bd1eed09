#include "firewall_setup.h"

#include "app.h"
#include "firewall_backend.h"
#include "logging.h"

void start_firewall_setup(App& app, bool make_private) {
  app.firewall_check_running = true;
  log_line(make_private ? "Firewall-Einrichtung gestartet (mit Netzwerk als privat)" : "Firewall-Einrichtung gestartet");
  std::optional<std::string_view> launch_error = firewall_message::kSetupNotStarted;
  if (auto program = win::current_executable_path())
    launch_error = firewall_backend()->start_setup(program.value(), make_private);
  if (launch_error) post_app_event(FirewallSetupDone{*launch_error});
  sync_ui(app);
}
