/*
 * Turns the PC's IPv4 adapters into text, one "name: address" line each; the two public functions
 * differ only in whether the translated same-network hint follows the lines.
 */
#include "network_report.h"

#include "translations.h"
#include "win.h"

namespace {

constexpr std::string_view kNoAdapter = "Kein aktiver IPv4-Netzwerkadapter. Bitte den PC mit deinem Router verbinden.";
constexpr std::string_view kSameNetworkHint =
    "PC und iPhone/iPad müssen im selben lokalen Netz sein. Ethernet am PC ist erlaubt.\n"
    "Gastnetz, VPN und AP-Isolation können AirPlay blockieren. Das WLAN des Apple-Geräts kann Windows nicht "
    "zuverlässig prüfen.";

// The adapter lines, or the no-adapter text; `hint` follows the lines only.
std::string report(std::string_view hint) {
  const std::vector<win::AdapterAddress> adapters = win::ipv4_adapters();
  if (adapters.empty()) return tr(kNoAdapter);
  std::string text;
  for (const win::AdapterAddress& adapter : adapters) {
    if (!text.empty()) text += '\n';
    text += adapter.friendly_name + ": " + adapter.address;
  }
  // Only reached with at least one adapter, so the no-adapter text never carries the hint; an
  // empty hint adds no line.
  if (!hint.empty()) text += "\n" + tr(hint);
  return text;
}

}  // namespace

std::string format_adapter_report() { return report({}); }

std::string format_network_report() { return report(kSameNetworkHint); }
