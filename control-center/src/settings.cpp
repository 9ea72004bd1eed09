/*
 * Loads and stores the Settings in settings.ini in the data folder, together with the window
 * geometry and one-time UI flags. Each function that touches the file parses it afresh, changes
 * only its own keys and saves it, so no cached state is shared between calls. The PIN is stored
 * sealed through win::protect_data with a fixed entropy and then Base64-encoded. Autostart is kept
 * in a run value rather than in the file.
 */
#include "settings.h"

#include <QByteArray>
#include <algorithm>
#include <charconv>

#include "ini.h"
#include "unicode.h"
#include "win.h"

namespace {

// Fixed additional data of every PIN seal; changing it makes stored PINs
// unreadable.
constexpr std::string_view kPinEntropy = "Vantorel PIN seal v1.0";
static_assert(kPinEntropy.size() == 22);

constexpr std::string_view kRunValueName = "Vantorel";

// A decimal 64-bit integer: an optional "+" or "-" followed only by digits.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // from_chars accepts a leading "-" but not "+", so a "+" is stripped first and "+-5" is refused.
  // E.g. "+42" gives 42, while "", "12x" or a value beyond 64 bits give nothing.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> read_decimal(const IniDocument& document, std::string_view section, std::string_view key) {
  auto value = document.get(section, key);
  return value ? parse_decimal(*value) : std::nullopt;
}

std::string unseal_pin(std::string_view stored) {
  std::string_view trimmed = unicode::trim(stored);
  // Malformed Base64 gives nothing rather than a partly decoded blob, and so an empty PIN.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(trimmed.data(), static_cast<qsizetype>(trimmed.size())),
                                                QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {};
  auto pin = protect_pin(decoded.decoded.toStdString(), false);
  // An unsealed PIN that is not valid UTF-8 is dropped as well.
  return pin && unicode::is_valid_utf8(pin.value()) ? pin.value() : std::string{};
}

std::string load_pin(const IniDocument& document) {
  std::string pin;
  // The sealed key wins. A plain "pin" is read only when no sealed one exists, and save_settings
  // removes it, so a plain PIN becomes sealed on the next save.
  if (auto sealed = document.get("receiver", "pinProtected"))
    pin = unseal_pin(*sealed);
  else
    pin = document.get("receiver", "pin").value_or("");
  // Anything read or unsealed that is not a valid PIN becomes empty.
  return is_valid_pin(pin) ? pin : std::string{};
}

const char* text_of(bool value) { return value ? "true" : "false"; }

ErrorText apply_autostart(bool on) {
  auto failed = [] { return ErrorText(std::string(kAutostartFailed)); };
  auto key = win::open_run_key();
  if (!key) return failed();
  // The win helpers return a truthy value on failure, so any of them failing gives the one
  // autostart error text.
  if (!on) return win::delete_run_value(key.value(), kRunValueName) ? failed() : std::nullopt;
  auto program = win::current_executable_path();
  if (!program || win::set_run_value(key.value(), kRunValueName, program.value())) return failed();
  return std::nullopt;
}

}  // namespace

bool is_valid_pin(std::string_view pin) {
  // Exactly four ASCII digits other than "0000": "0420" passes, while "042" and "04a0" fail.
  return pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         pin != "0000";
}

std::filesystem::path settings_file_path() { return win::data_folder() / "settings.ini"; }

Settings load_settings() {
  IniDocument document = IniDocument::parse(settings_file_path());
  Settings settings;
  // A stored name that fails validation is ignored and the default stays.
  if (auto name = document.get("receiver", "name"); name && !validate_device_name(*name)) settings.name = *name;
  // Any value but "en", a missing one included, gives German.
  settings.language = document.get("ui", "language") == "en" ? "en" : "de";
  if (auto quality = read_decimal(document, "receiver", "quality"))
    settings.quality = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*quality, 0, 2));
  // Read from the run value rather than the file, so it reflects the run value as it is at load
  // time.
  settings.autostart = static_cast<bool>(win::query_run_value(kRunValueName));
  settings.pinEnabled = document.get_bool("receiver", "pinEnabled");
  settings.softwareDecoder = document.get_bool("receiver", "softwareDecoder");
  settings.classic = document.get_bool("receiver", "classic");
  settings.topmost = document.get_bool("window", "topmost");
  settings.muted = document.get_bool("audio", "muted");
  settings.ipadFill = document.get_bool("video", "ipadFill");
  auto automatic = document.get("updates", "automatic");
  // A missing key counts as on; only "false" or "0" turn updates off.
  settings.automatic = automatic != "false" && automatic != "0";
  settings.pin = load_pin(document);
  return settings;
}

ErrorText save_settings(const Settings& settings) {
  const std::filesystem::path path = settings_file_path();
  // Edits the parsed file rather than a fresh one, so keys set elsewhere, such as the window's,
  // are left in the document.
  IniDocument document = IniDocument::parse(path);
  document.set("receiver", "name", settings.name);
  document.set("ui", "language", settings.language == "en" ? "en" : "de");
  document.set("receiver", "quality", std::to_string(settings.quality));
  document.set("receiver", "pinEnabled", text_of(settings.pinEnabled));
  document.remove("receiver", "pin");
  if (settings.pin.empty()) {
    document.remove("receiver", "pinProtected");
  } else {
    auto sealed = protect_pin(settings.pin, true);
    // A failed seal returns before anything is saved, so the file keeps its previous PIN.
    if (!sealed) return std::string(kSettingsSaveFailed);
    const std::string& blob = sealed.value();
    document.set("receiver", "pinProtected",
                 QByteArray(blob.data(), static_cast<qsizetype>(blob.size())).toBase64().toStdString());
  }
  document.set("receiver", "softwareDecoder", text_of(settings.softwareDecoder));
  document.set("receiver", "classic", text_of(settings.classic));
  document.set("window", "topmost", text_of(settings.topmost));
  document.set("audio", "muted", text_of(settings.muted));
  document.set("updates", "automatic", text_of(settings.automatic));
  document.set("video", "ipadFill", text_of(settings.ipadFill));
  // The file is saved before autostart is applied, and a failed save skips autostart.
  if (document.save(path)) return std::string(kSettingsSaveFailed);
  return apply_autostart(settings.autostart);
}

ErrorText validate_device_name(std::string_view name) {
  // The size counts bytes, so "ä" uses two of the 48; leading or trailing space is refused through
  // trim.
  bool rejected = name.empty() || name.size() > 48 || unicode::trim(name) != name;
  for (size_t i = 0; i < name.size() && !rejected; ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    // C1 controls U+0080 to U+009F appear in UTF-8 as 0xC2 followed by 0x80 to 0x9F.
    bool c1_control = byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    rejected = byte < 0x20 || byte == 0x7F || c1_control || byte == '.' || byte == '/' || byte == '\\' || byte == '|';
  }
  if (rejected) return std::string(kInvalidDeviceName);
  return std::nullopt;
}

bool read_settings_flag(std::string_view key) { return IniDocument::parse(settings_file_path()).get_bool("ui", key); }

ErrorText write_settings_flag(std::string_view key) {
  const std::filesystem::path path = settings_file_path();
  IniDocument document = IniDocument::parse(path);
  // A flag that is already true writes nothing; no function here sets a flag back to false.
  if (document.get_bool("ui", key)) return std::nullopt;
  document.set("ui", key, "true");
  return document.save(path);
}

std::optional<WindowGeometry> load_window_geometry() {
  IniDocument document = IniDocument::parse(settings_file_path());
  auto x = read_decimal(document, "window", "x");
  auto y = read_decimal(document, "window", "y");
  auto width = read_decimal(document, "window", "width");
  auto height = read_decimal(document, "window", "height");
  if (!x || !y || !width || !height) return std::nullopt;
  // An implausible size drops the whole geometry, e.g. a width of 200; the position is only
  // clamped to plus or minus 40000.
  if (*width < 320 || *width > 20000 || *height < 240 || *height > 20000) return std::nullopt;
  return WindowGeometry{
      .x = static_cast<std::int32_t>(std::clamp<std::int64_t>(*x, -40000, 40000)),
      .y = static_cast<std::int32_t>(std::clamp<std::int64_t>(*y, -40000, 40000)),
      .width = static_cast<std::uint32_t>(*width),
      .height = static_cast<std::uint32_t>(*height),
      .maximized = document.get_bool("window", "maximized"),
  };
}

ErrorText save_window_geometry(const WindowGeometry& geometry) {
  const std::filesystem::path path = settings_file_path();
  IniDocument document = IniDocument::parse(path);
  document.set("window", "x", std::to_string(geometry.x));
  document.set("window", "y", std::to_string(geometry.y));
  document.set("window", "width", std::to_string(geometry.width));
  document.set("window", "height", std::to_string(geometry.height));
  document.set("window", "maximized", text_of(geometry.maximized));
  document.remove("window", "geometry");
  return document.save(path);
}

Result<std::string> protect_pin(std::string_view bytes, bool seal) {
  return seal ? win::protect_data(bytes, kPinEntropy) : win::unprotect_data(bytes, kPinEntropy);
}
