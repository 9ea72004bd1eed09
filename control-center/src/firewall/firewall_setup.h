#pragma once

// The elevated firewall set-up as the control center starts it: marks the
// check as running, logs the start and has the firewall backend start this
// program again with administrator rights; every outcome arrives as one
// FirewallSetupDone event. The launch through pkexec and its waiter are
// here too. start_firewall_setup runs on the UI thread, the waiter on a
// thread of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "events.h"
#include "result.h"
#include "win_firewall.h"

struct App;

void start_firewall_setup(App& app, bool make_private);

// The event pump's part of a set-up's end: logs the outcome, opens the
// network settings when the network stayed public, and checks again.
void apply_firewall_setup_done(App& app, const FirewallSetupDone& done);

// What opens the desktop's network settings: the desktop's editor, until a
// test installs an opener of its own (UI thread). Returns the one replaced.
using NetworkSettingsOpener = std::function<ErrorText()>;
NetworkSettingsOpener install_network_settings_opener(NetworkSettingsOpener opener);

// Starts the helper ("--configure-firewall", and "--make-private") with root
// rights on a waiter thread that posts its outcome, also a failed launch;
// the launch error text when not even the waiter could start.
std::optional<std::string_view> launch_firewall_helper(const std::filesystem::path& program, bool make_private);

// Waits for the helper and posts FirewallSetupDone with its outcome.
void wait_for_firewall_helper(win::ElevatedProcess helper);

// The outcome of an ended helper: its exit code, or, for pkexec's own codes,
// the launch error (126 dismissed, 127 not authorised or no agent).
std::variant<std::int32_t, std::string_view> firewall_setup_outcome(std::int32_t exit_code, bool through_pkexec);
