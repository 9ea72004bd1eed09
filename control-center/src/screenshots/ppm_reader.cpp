/*
 * Parses a binary P6 header into width and height and returns a view of the pixel bytes without
 * copying them. HeaderScanner yields the header's tokens one at a time and skips comments.
 * read_ppm checks the four tokens in order, then checks that enough bytes follow the header.
 */
#include "ppm_reader.h"

#include <charconv>
#include <optional>

#include "unicode.h"

namespace {

constexpr std::string_view kHeaderIncomplete = "PPM-Kopf unvollständig";
constexpr std::string_view kUnsupported = "Nur PPM P6 mit 8 Bit wird unterstützt";
constexpr std::string_view kBadWidth = "Breite ungültig";
constexpr std::string_view kBadHeight = "Höhe ungültig";
constexpr std::string_view kBadSize = "Bildgröße ungültig";
constexpr std::string_view kDataIncomplete = "PPM-Daten unvollständig";

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Walks the header token by token.
class HeaderScanner {
 public:
  explicit HeaderScanner(std::string_view bytes) : bytes_(bytes) {}

  // The next token after white space and comments; nothing when the bytes
  // end first.
  std::optional<std::string_view> next() {
    for (;;) {
      while (at_ < bytes_.size() && is_white_space(bytes_[at_])) ++at_;
      if (at_ == bytes_.size()) return std::nullopt;
      // A "#" counts as a comment only where a token would start; inside a token it is part of the
      // token.
      if (bytes_[at_] != '#') break;
      const size_t line_end = bytes_.find('\n', at_);
      // A comment with no newline after it ends the bytes, so the header counts as incomplete.
      if (line_end == std::string_view::npos) return std::nullopt;
      at_ = line_end + 1;
    }
    const size_t start = at_;
    while (at_ < bytes_.size() && !is_white_space(bytes_[at_])) ++at_;
    return bytes_.substr(start, at_ - start);
  }

  // Just after the last token.
  size_t position() const { return at_; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// Decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view token) {
  std::uint32_t value = 0;
  if (token.empty() || token.front() < '0' || token.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Rejects trailing non-digits and values above 4294967295; the leading-digit check above already
  // rejects a sign.
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<PpmImage> read_ppm(std::string_view bytes) {
  using R = Result<PpmImage>;
  HeaderScanner scanner(bytes);
  std::string_view tokens[4];
  for (std::string_view& token : tokens) {
    const auto next = scanner.next();
    if (!next) return R::fail(std::string(kHeaderIncomplete));
    // A token that is not valid UTF-8 fails with the text that unicode::utf8_error gives.
    if (auto error = unicode::utf8_error(*next)) return R::fail(std::move(*error));
    token = *next;
  }
  // Only the exact texts are accepted, so "0255" or "P3" fail.
  if (tokens[0] != "P6" || tokens[3] != "255") return R::fail(std::string(kUnsupported));
  const auto width = parse_u32(tokens[1]);
  if (!width) return R::fail(std::string(kBadWidth));
  const auto height = parse_u32(tokens[2]);
  if (!height) return R::fail(std::string(kBadHeight));
  if (*width < 1 || *width > kMaxPpmSide || *height < 1 || *height > kMaxPpmSide)
    return R::fail(std::string(kBadSize));

  // One white-space byte ends the header.
  const size_t start = scanner.position() + 1;
  // At most 16384*16384*3 = 805306368, which fits even a 32-bit size_t.
  const size_t length = size_t{*width} * size_t{*height} * 3;
  // The start is checked first, so the subtraction cannot wrap.
  if (start > bytes.size() || bytes.size() - start < length) return R::fail(std::string(kDataIncomplete));
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(bytes.data()) + start;
  // The view points into bytes, which must outlive the image.
  return R::ok(PpmImage{*width, *height, {pixels, length}});
}
