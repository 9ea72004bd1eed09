// firewall_probe check: runs the firewall status check and prints
//   message|allowed|network state|firewall state
//   detail
// firewall_probe setup [--make-private]: starts the firewall set-up as the
// control center does and prints the outcome, "code N" or "launch error: TEXT";
// then hands it to the event pump's handler and prints the log lines, newest
// first, and "network settings opened" when the handler opened them.
// firewall_probe --configure-firewall [--make-private]: the helper mode, as
// pkexec starts the running program.
#include <QCoreApplication>
#include <QQmlEngine>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app.h"
#include "firewall/firewall_check.h"
#include "firewall/firewall_helper.h"
#include "firewall/firewall_setup.h"
#include "logging.h"

namespace {

// The first event of the kind, waiting up to two minutes (pkexec and the
// helper on a loaded machine).
template <typename T>
std::optional<T> next_event(AppEventReceiver& events) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<AppEvent> event = events.try_receive()) {
      if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

int check(AppEventReceiver events) {
  start_firewall_check();
  const std::optional<FirewallStatus> status = next_event<FirewallStatus>(events);
  if (!status) return 1;
  std::printf("%s|%d|%d|%d\n%s\n", std::string(status->message).c_str(), status->allowed ? 1 : 0, status->network_state,
              status->firewall_state, status->detail.c_str());
  return 0;
}

int setup(AppEventReceiver events, bool make_private) {
  App app(std::make_unique<QQmlEngine>(), std::move(events));
  bool settings_opened = false;
  install_network_settings_opener([&]() -> ErrorText {
    settings_opened = true;
    return std::nullopt;
  });
  start_firewall_setup(app, make_private);
  const std::optional<FirewallSetupDone> done = next_event<FirewallSetupDone>(app.events);
  if (!done) return 1;
  const auto* code = std::get_if<std::int32_t>(&done->result);
  if (code)
    std::printf("code %d\n", *code);
  else
    std::printf("launch error: %s\n", std::string(std::get<std::string_view>(done->result)).c_str());
  apply_firewall_setup_done(app, *done);
  // After an exit code the handler checks again: the check ends before the probe.
  if (code && !next_event<FirewallStatus>(app.events)) return 1;
  std::printf("%s\n%s", log_snapshot().c_str(), settings_opened ? "network settings opened\n" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto given = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  const QCoreApplication application(argc, argv);
  if (given("--configure-firewall")) return configure_firewall(has_make_private_arg(args));
  if (args.size() >= 2 && args[1] == "check") return check(create_app_event_channel());
  if (args.size() >= 2 && args[1] == "setup") return setup(create_app_event_channel(), given("--make-private"));
  std::fputs("usage: firewall_probe check | setup [--make-private] | --configure-firewall [--make-private]\n", stderr);
  return 2;
}
