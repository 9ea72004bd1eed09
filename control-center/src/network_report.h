#pragma once

// The network report: the PC's IPv4 adapters as text for the setup wizard
// (the adapter report) and the diagnostics window (with the same-network
// hint). Computed afresh at each call, on the UI thread; translated into the
// current language.

#include <string>

std::string format_adapter_report();
std::string format_network_report();
