#include "unicode.h"

#include <array>

namespace unicode {
namespace {

// Every White_Space character longer than one byte, in UTF-8.
constexpr std::array<std::string_view, 18> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool is_narrow_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that the text starts with, or 0.
size_t white_space_prefix(std::string_view text) {
  if (!text.empty() && is_narrow_white_space(text.front())) return 1;
  for (std::string_view ws : kWideWhiteSpace)
    if (text.starts_with(ws)) return ws.size();
  return text.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// Length of the white-space character that the text ends with, or 0. A
// multi-byte suffix always starts at a lead byte, so this never splits a
// character of valid UTF-8.
size_t white_space_suffix(std::string_view text) {
  if (!text.empty() && is_narrow_white_space(text.back())) return 1;
  for (std::string_view ws : kWideWhiteSpace)
    if (text.ends_with(ws)) return ws.size();
  return text.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    char32_t cp;
    char32_t minimum;
    if ((byte & 0xE0) == 0xC0) {
      length = 2, cp = byte & 0x1F, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, cp = byte & 0x0F, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, cp = byte & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trim_end(std::string_view text) {
  while (size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
  return trim_end(text);
}

}  // namespace unicode
