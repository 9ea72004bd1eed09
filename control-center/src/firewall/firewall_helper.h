#pragma once

// The elevated firewall set-up as its own process runs it ("vantorel
// --configure-firewall [--make-private]", started as root through pkexec):
// opens the receiver's ports in the private active zones of firewalld and,
// when asked, moves public networks to the home zone. No settings, log or
// lock; one thread; its result is the process's exit code.

#include <span>
#include <string_view>

// Exit codes of the set-up mode.
namespace firewall_exit {
inline constexpr int kDone = 0;
inline constexpr int kFirewallFailed = 2;       // the bus or a firewalld call failed; ports may be partly open
inline constexpr int kNoReceiver = 3;           // neither receiver beside the program; nothing changed
inline constexpr int kNetworkNotPrivate = 4;    // the network stays public, so no open port reaches a sender
}  // namespace firewall_exit

bool has_make_private_arg(std::span<const std::string_view> arguments);

int configure_firewall(bool make_private);
