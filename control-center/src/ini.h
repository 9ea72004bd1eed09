#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// The control center's settings file: sections of keys with text values,
// read whole and written back whole. Names compare byte for byte and are
// written in byte-wise order.
class IniDocument {
 public:
  // A missing, unreadable or non-UTF-8 file gives an empty document.
  static IniDocument parse(const std::filesystem::path& path);
  static IniDocument parse_text(std::string_view text);

  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // True only for exactly "1" or "true".
  bool get_bool(std::string_view section, std::string_view key) const;
  void set(std::string_view section, std::string_view key, std::string value);
  void remove(std::string_view section, std::string_view key);

  std::string to_text() const;
  // Writes through "<name>.ini.tmp" beside the file, then renames it over the
  // file; returns the operating system's error.
  ErrorText save(const std::filesystem::path& path) const;

  bool operator==(const IniDocument&) const = default;

 private:
  using Section = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Section, std::less<>> sections_;
};
