#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// Everything the user configures. Fields carry the names of their keys in
// "settings.ini"; `autostart` lives in the per-user autostart entry instead.
struct Settings {
  std::string name = "Vantorel";
  std::string language = "de";
  std::string pin;  // empty (a random code each time) or four digits other than "0000"
  bool autostart = false;
  bool pinEnabled = false;
  bool softwareDecoder = false;
  bool classic = false;
  bool topmost = false;
  bool muted = false;
  bool automatic = true;
  bool ipadFill = false;
  std::uint8_t quality = 1;  // 0 720p/30, 1 1080p/60, 2 4K/60

  bool operator==(const Settings&) const = default;
};

// The main window's saved placement in physical pixels.
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;

  bool operator==(const WindowGeometry&) const = default;
};

inline constexpr std::string_view kSettingsSaveFailed =
    "Die Einstellungen konnten nicht gespeichert werden. Bitte Schreibrechte prüfen.";
inline constexpr std::string_view kAutostartFailed = "Der Windows-Autostart konnte nicht geändert werden.";
inline constexpr std::string_view kInvalidDeviceName =
    "Bitte einen Gerätenamen ohne Punkte, Schrägstriche oder Steuerzeichen eingeben (maximal 48 UTF-8-Bytes).";

std::filesystem::path settings_file_path();

// Never fails: every missing or invalid value takes its default.
Settings load_settings();

// Writes every field; on failure returns kSettingsSaveFailed (nothing of the
// autostart touched) or kAutostartFailed (the file was saved).
ErrorText save_settings(const Settings& settings);

// Four ASCII digits other than "0000"; the empty PIN (a random code) is not.
bool is_valid_pin(std::string_view pin);

// Nothing when the name is acceptable, else kInvalidDeviceName.
ErrorText validate_device_name(std::string_view name);

// Flags of section "ui": a connection succeeded once on this PC; the setup
// wizard was finished or skipped.
inline constexpr std::string_view kConnectionVerified = "connectionVerified";
inline constexpr std::string_view kOnboardingDone = "onboardingDone";

// A flag of section "ui", read afresh: set only when exactly "1" or "true".
bool read_settings_flag(std::string_view key);
// Sets it to "true" in a freshly read file, unless it holds true already.
ErrorText write_settings_flag(std::string_view key);

std::optional<WindowGeometry> load_window_geometry();

// Writes the placement into section "window" of a freshly read file and drops
// the legacy "geometry" key; a failed save is ignored by the callers.
ErrorText save_window_geometry(const WindowGeometry& geometry);

// Seals (`seal` true) or unseals a byte string with the current user's
// data-protection key.
Result<std::string> protect_pin(std::string_view bytes, bool seal);
