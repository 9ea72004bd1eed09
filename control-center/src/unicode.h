#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-8 helpers over plain byte strings.
namespace unicode {

bool is_valid_utf8(std::string_view text);

// Why bytes are not UTF-8, in the words of a UTF-8 decoder: "invalid utf-8
// sequence of N bytes from index I", or "incomplete utf-8 byte sequence from
// index I" when they end inside a character. Nothing for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every ill-formed sequence (each maximal
// ill-formed part) with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Trimming by the Unicode White_Space property (TAB to CR, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace unicode
