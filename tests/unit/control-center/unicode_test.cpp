#include "unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, InvalidSequencesBecomeOneReplacementEach) {
  const struct {
    std::string_view bytes;
    std::string_view decoded;
  } cases[] = {
      {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
      {"a\x80" "b", "a\uFFFDb"},                          // stray continuation byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},                       // overlong lead that never starts a character
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},             // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},             // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},   // above U+10FFFF
      {"\xF0\x9F\x98" "x", "\uFFFDx"},                    // cut short: one replacement
      {"\xE2\x82", "\uFFFD"},                             // cut short at the end
      {"\xF5\xFE\xFF", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::to_valid_utf8(c.bytes), c.decoded);
    EXPECT_EQ(unicode::is_valid_utf8(c.bytes), c.bytes == c.decoded);
  }
}

TEST(Unicode, Utf8ErrorNamesTheFirstBadSequenceAndWhereItStarts) {
  const struct {
    std::string_view bytes;
    std::optional<std::string> error;
  } cases[] = {
      {"P6 é", std::nullopt},
      {"P6\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xF0\x9F\x98" "x\xFF", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"25\xE2\x82", "incomplete utf-8 byte sequence from index 2"},       // the bytes end inside it
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::utf8_error(c.bytes), c.error) << c.bytes;
}

}  // namespace
