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

constexpr char32_t kReplacementCharacter = 0xFFFD;

// The character at the start of a non-empty text: its length when it is
// well-formed UTF-8, else the length of its maximal ill-formed part (the
// longest start of a well-formed sequence, at least one byte), which stands
// for one replacement character. Overlong forms, surrogates and values above
// U+10FFFF are ill-formed from the byte that makes them so.
struct Character {
  size_t length;
  bool valid;
  bool cut_short = false;  // ill-formed only because the text ends
};

Character scan_character(std::string_view text) {
  const auto byte = [text](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  size_t length;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < length; ++k) {
    if (k == text.size()) return {k, false, true};
    const unsigned char low = k == 1 ? second_low : 0x80;
    const unsigned char high = k == 1 ? second_high : 0xBF;
    if (byte(k) < low || byte(k) > high) return {k, false};
  }
  return {length, true};
}

// Where the first ill-formed character starts, and what it is.
struct IllFormed {
  size_t index;
  Character character;
};

std::optional<IllFormed> first_ill_formed(std::string_view text) {
  for (size_t index = 0; index < text.size();) {
    const Character character = scan_character(text.substr(index));
    if (!character.valid) return IllFormed{index, character};
    index += character.length;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return !first_ill_formed(text); }

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto found = first_ill_formed(bytes);
  if (!found) return std::nullopt;
  const std::string index = std::to_string(found->index);
  if (found->character.cut_short)
    return "incomplete utf-8 byte sequence from index " + index;
  return "invalid utf-8 sequence of " + std::to_string(found->character.length) + " bytes from index " + index;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Character character = scan_character(bytes);
    if (character.valid)
      out.append(bytes.substr(0, character.length));
    else
      append_utf8(out, kReplacementCharacter);
    bytes.remove_prefix(character.length);
  }
  return out;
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
