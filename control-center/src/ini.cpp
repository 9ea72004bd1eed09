/*
 * Reads and writes the settings file as INI text. parse_text goes line by line, skipping blanks
 * and comment lines and tracking the current section, which starts as General. It stores each
 * key=value with one pair of surrounding quotes stripped and backslash escapes decoded. to_text
 * writes non-empty sections and their keys in map order, with each value escaped by encode_value
 * in forms that decode_escapes reads back. save writes through a temporary file beside the target.
 */
#include "ini.h"

#include "unicode.h"
#include "win.h"

namespace {

constexpr std::string_view kGeneral = "General";

// Returns -1 for a non-hex character, which stops the digit run of a \x escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_escapes(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash as the last character is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    switch (c) {
      case '0':
        out += '\0';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        char32_t cp = 0;
        int digits = 0;
        // Reads at most four hex digits: "\x00e9" gives U+00E9 as two UTF-8 bytes, and "\x41z"
        // gives "A" then "z". With no digit ("\xg") the x is dropped.
        while (digits < 4 && i + 1 < value.size() && hex_value(value[i + 1]) >= 0) {
          cp = cp * 16 + static_cast<char32_t>(hex_value(value[++i]));
          ++digits;
        }
        // Surrogate code points have no UTF-8 form and are dropped.
        if (digits > 0 && (cp < 0xD800 || cp > 0xDFFF)) unicode::append_utf8(out, cp);
        break;
      }
      // Any other escaped character stands for itself, so "\\" gives one backslash and "\"" a
      // quote.
      default:
        out += c;
    }
  }
  return out;
}

std::string encode_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Always four digits, "00" and two more, so the decoder's four-digit limit ends the escape even
  // before a hex digit. Byte 0x01 followed by "a" gives "\x0001a", read back as U+0001 then "a".
  auto append_code = [](std::string& out, unsigned cp) {
    out += "\\x00";
    out += kHex[cp >> 4];
    out += kHex[cp & 15];
  };
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    auto byte = static_cast<unsigned char>(value[i]);
    switch (byte) {
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    // C0 controls and DEL, other than the tab, line feed and carriage return handled above.
    if (byte < 0x20 || byte == 0x7F) {
      append_code(out, byte);
    } else if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80) {
      // U+0080 to U+009F, the C1 controls.
      append_code(out, static_cast<unsigned char>(value[++i]));
    } else {
      out += value[i];
    }
  }
  // Leading or trailing whitespace would be lost to the trim in parse_text, so such a value is
  // quoted; a value containing any of # , ; = is quoted too.
  if (out != unicode::trim(out) || out.find_first_of("#,;=") != std::string::npos) out = '"' + out + '"';
  return out;
}

}  // namespace

IniDocument IniDocument::parse(const std::filesystem::path& path) {
  auto text = win::read_file(path);
  return text ? parse_text(text.value()) : IniDocument{};
}

IniDocument IniDocument::parse_text(std::string_view text) {
  IniDocument document;
  // Invalid UTF-8 drops the whole file, never part of it.
  if (!unicode::is_valid_utf8(text)) return document;
  std::string section(kGeneral);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = unicode::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // "[Name]" starts a section, taken without trimming inside the brackets: "[ a ]" names " a ",
    // and "[]" names the empty section.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t equals = line.find('=');
    // A line without '=' is ignored. A key met twice keeps the later value, through
    // insert_or_assign in set.
    if (equals == std::string_view::npos) continue;
    std::string_view key = unicode::trim(line.substr(0, equals));
    std::string_view value = unicode::trim(line.substr(equals + 1));
    // Quotes are stripped before escapes are decoded, so an escaped \" inside stays a quote.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    document.set(section, key, decode_escapes(value));
  }
  return document;
}

// The transparent comparator lets a string_view look up both maps without building a std::string.
std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
  auto found_section = sections_.find(section);
  if (found_section == sections_.end()) return std::nullopt;
  auto found = found_section->second.find(key);
  if (found == found_section->second.end()) return std::nullopt;
  return found->second;
}

bool IniDocument::get_bool(std::string_view section, std::string_view key) const {
  auto value = get(section, key);
  return value && (*value == "1" || *value == "true");
}

void IniDocument::set(std::string_view section, std::string_view key, std::string value) {
  auto found = sections_.find(section);
  if (found == sections_.end()) found = sections_.emplace(std::string(section), Section{}).first;
  found->second.insert_or_assign(std::string(key), std::move(value));
}

// An emptied section stays in the map; to_text skips it.
void IniDocument::remove(std::string_view section, std::string_view key) {
  auto found_section = sections_.find(section);
  if (found_section == sections_.end()) return;
  auto found = found_section->second.find(key);
  if (found != found_section->second.end()) found_section->second.erase(found);
}

std::string IniDocument::to_text() const {
  std::string text;
  for (const auto& [name, keys] : sections_) {
    if (keys.empty()) continue;
    text += '[' + name + "]\n";
    for (const auto& [key, value] : keys) text += key + '=' + encode_value(value) + '\n';
    text += '\n';
  }
  return text;
}

ErrorText IniDocument::save(const std::filesystem::path& path) const {
  // A folder that cannot be created returns its error before anything is written.
  if (auto error = win::create_folders(path.parent_path())) return error;
  std::filesystem::path temporary = path;
  // A path ending in name.ini becomes name.ini.tmp.
  temporary.replace_extension("ini.tmp");
  return win::replace_file(path, temporary, to_text());
}
