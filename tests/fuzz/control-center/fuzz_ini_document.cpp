// Feeds arbitrary bytes to the settings-file parser, and checks that any
// valid UTF-8 value survives the writer and the parser unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ini.h"
#include "unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  IniDocument parsed = IniDocument::parse_text(input);
  IniDocument::parse_text(parsed.to_text());

  if (unicode::is_valid_utf8(input)) {
    IniDocument document;
    document.set("receiver", "name", std::string(input));
    if (IniDocument::parse_text(document.to_text()).get("receiver", "name") != input) std::abort();
  }
  return 0;
}
