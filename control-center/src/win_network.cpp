// The adapter address list of the control center: the network interfaces
// that are up with an IPv4 address, from getifaddrs.
#include "win.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace win {

std::vector<AdapterAddress> ipv4_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<AdapterAddress> result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    AdapterAddress found{entry->ifa_name ? entry->ifa_name : "", text};
    // A later address of an adapter joins its earlier ones.
    const auto last_of_adapter = std::find_if(result.rbegin(), result.rend(), [&](const AdapterAddress& seen) {
      return seen.friendly_name == found.friendly_name;
    });
    result.insert(last_of_adapter == result.rend() ? result.end() : last_of_adapter.base(), std::move(found));
  }
  return result;
}

}  // namespace win
