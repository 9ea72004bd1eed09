// Feeds arbitrary bytes to the update feed's parser and entry checks, and
// checks that a feed that passes names only packages that stay inside the
// package folder.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/signed_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto feed = parse_feed(input);
  if (!feed || check_feed_entries(feed.value())) return 0;
  for (const FeedEntry& entry : feed.value().assets) {
    if (entry.file_name.empty() || entry.file_name.front() == '.' ||
        entry.file_name.find('/') != std::string::npos || entry.sha256.size() != 64)
      std::abort();
  }
  return 0;
}
