/*
 * Exercises the settings store against a temporary environment. Loading reads one INI file and
 * keeps the default for every key whose value fails its check. Saving rewrites only its own keys
 * and leaves other keys and sections in place, and the PIN is stored sealed under a key file
 * rather than as text. A save seals the PIN before it writes anything and handles the autostart
 * entry only after the file is written, so each failure leaves a known state. Window placement has
 * its own load and save in the same file.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <functional>

#include "ini.h"
#include "temp_environment.h"
#include "win.h"

namespace {

class SettingsFile : public TempEnvironment {
 protected:
  // These are the locations the code under test must use beneath the temporary root: the settings
  // go under local/Vantorel and the autostart entry under config/autostart.
  std::filesystem::path settings_path() const { return root() / "local" / "Vantorel" / "settings.ini"; }
  std::filesystem::path autostart_path() const { return root() / "config" / "autostart" / "Vantorel.desktop"; }
  void write_settings(const std::string& text) { write_text(settings_path(), text); }
  IniDocument stored() const { return IniDocument::parse(settings_path()); }
};

TEST_F(SettingsFile, PathsFollowTheDataFolder) { EXPECT_EQ(settings_file_path(), settings_path()); }

// With no file at all, loading yields a default Settings, and the checks below pin down its name,
// language, quality and update flag.
TEST_F(SettingsFile, MissingFileGivesDefaults) {
  Settings settings = load_settings();
  EXPECT_EQ(settings, Settings{});
  EXPECT_EQ(settings.name, "Vantorel");
  EXPECT_EQ(settings.language, "de");
  EXPECT_EQ(settings.quality, 1);
  EXPECT_TRUE(settings.automatic);
}

// Each case names one key in one section. The expect function turns a default Settings into the
// result loading must give, so a refused value leaves it untouched.
struct LoadCase {
  const char* name;
  std::string section;
  std::string key;
  std::string stored;  // the value as written in the file
  std::function<void(Settings&)> expect;
};

// Lets GoogleTest print a case by its name rather than as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class SettingsLoad : public SettingsFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, ReadsKey) {
  const LoadCase& c = GetParam();
  // The file holds only this key, so every other field must come out at its default.
  write_settings("[" + c.section + "]\n" + c.key + "=" + c.stored + "\n");
  Settings expected;
  c.expect(expected);
  EXPECT_EQ(load_settings(), expected);
}

// Used for values that fail their check: the key is dropped, the default stays, and no error is
// raised.
auto unchanged = [](Settings&) {};

// Quality must be a number that fits in 64 bits and is then clamped to 0..2, so -5 gives 0 and
// both 7 and the 64-bit maximum give 2. A number past 64 bits, text, an empty value, a doubled
// sign or an inner space is refused. Flags take only lower-case true or false, or 1 or 0. Language
// takes en but not EN or en-US, and a key in the wrong section is ignored.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsLoad,
    ::testing::Values(
        LoadCase{"QualityZero", "receiver", "quality", "0", [](Settings& s) { s.quality = 0; }},
        LoadCase{"QualityPlusTwo", "receiver", "quality", "+2", [](Settings& s) { s.quality = 2; }},
        LoadCase{"QualityClampedLow", "receiver", "quality", "-5", [](Settings& s) { s.quality = 0; }},
        LoadCase{"QualityClampedHigh", "receiver", "quality", "7", [](Settings& s) { s.quality = 2; }},
        LoadCase{"QualityHuge", "receiver", "quality", "9223372036854775807", [](Settings& s) { s.quality = 2; }},
        LoadCase{"QualityBeyond64Bits", "receiver", "quality", "99999999999999999999", unchanged},
        LoadCase{"QualityText", "receiver", "quality", "abc", unchanged},
        LoadCase{"QualityEmpty", "receiver", "quality", "", unchanged},
        LoadCase{"QualityPlusMinus", "receiver", "quality", "+-1", unchanged},
        LoadCase{"QualityInnerSpace", "receiver", "quality", "\" 2\"", unchanged},
        LoadCase{"LanguageEnglish", "ui", "language", "en", [](Settings& s) { s.language = "en"; }},
        LoadCase{"LanguageUpperCase", "ui", "language", "EN", unchanged},
        LoadCase{"LanguageRegion", "ui", "language", "en-US", unchanged},
        LoadCase{"AutomaticNo", "updates", "automatic", "no", unchanged},
        LoadCase{"AutomaticZero", "updates", "automatic", "0", [](Settings& s) { s.automatic = false; }},
        LoadCase{"AutomaticFalse", "updates", "automatic", "false", [](Settings& s) { s.automatic = false; }},
        LoadCase{"AutomaticUpperFalse", "updates", "automatic", "FALSE", unchanged},
        LoadCase{"MutedYes", "audio", "muted", "yes", unchanged},
        LoadCase{"MutedTrue", "audio", "muted", "true", [](Settings& s) { s.muted = true; }},
        LoadCase{"MutedOne", "audio", "muted", "1", [](Settings& s) { s.muted = true; }},
        LoadCase{"PinEnabled", "receiver", "pinEnabled", "true", [](Settings& s) { s.pinEnabled = true; }},
        LoadCase{"SoftwareDecoder", "receiver", "softwareDecoder", "1", [](Settings& s) { s.softwareDecoder = true; }},
        LoadCase{"Classic", "receiver", "classic", "true", [](Settings& s) { s.classic = true; }},
        LoadCase{"ClassicWrongSection", "window", "classic", "true", unchanged},
        LoadCase{"Topmost", "window", "topmost", "true", [](Settings& s) { s.topmost = true; }},
        LoadCase{"IpadFill", "video", "ipadFill", "true", [](Settings& s) { s.ipadFill = true; }},
        LoadCase{"NameWithHyphen", "receiver", "name", "B\xC3\xBCro-PC",
                 [](Settings& s) { s.name = "B\xC3\xBCro-PC"; }},
        LoadCase{"Name48Bytes", "receiver", "name",
                 std::string(24, 'x') + std::string(12, 'y') + "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
                 [](Settings& s) {
                   // 24 plus 12 ASCII bytes plus six two-byte sequences make exactly 48 bytes, the
                   // longest name accepted; 49 bytes are refused. A name may hold an inner space
                   // but no leading or trailing blank, point, bar, slash, backslash or control
                   // character. A legacy PIN must be four ASCII digits and not all zeros.
                   s.name =
                       std::string(24, 'x') + std::string(12, 'y') + "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";
                 }},
        LoadCase{"Name49Bytes", "receiver", "name", std::string(49, 'x'), unchanged},
        LoadCase{"NameEmpty", "receiver", "name", "\"\"", unchanged},
        LoadCase{"NameLeadingSpace", "receiver", "name", "\" PC\"", unchanged},
        LoadCase{"NameTrailingNoBreakSpace", "receiver", "name", "\"PC\xC2\xA0\"", unchanged},
        LoadCase{"NamePoint", "receiver", "name", "B\xC3\xBCro.PC", unchanged},
        LoadCase{"NameBar", "receiver", "name", "A|B", unchanged},
        LoadCase{"NameSlash", "receiver", "name", "A/B", unchanged},
        LoadCase{"NameBackslash", "receiver", "name", "A\\\\B", unchanged},
        LoadCase{"NameControl", "receiver", "name", "A\\tB", unchanged},
        LoadCase{"NameC1Control", "receiver", "name", "A\\x0085B", unchanged},
        LoadCase{"NameInnerSpace", "receiver", "name", "Mein PC", [](Settings& s) { s.name = "Mein PC"; }},
        LoadCase{"LegacyPin", "receiver", "pin", "0042", [](Settings& s) { s.pin = "0042"; }},
        LoadCase{"LegacyPinZeros", "receiver", "pin", "0000", unchanged},
        LoadCase{"LegacyPinThreeDigits", "receiver", "pin", "123", unchanged},
        LoadCase{"LegacyPinFiveDigits", "receiver", "pin", "12345", unchanged},
        LoadCase{"LegacyPinNotDigits", "receiver", "pin", "12a4", unchanged},
        LoadCase{"LegacyPinArabicDigits", "receiver", "pin", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", unchanged},
        LoadCase{"SealedPinNotBase64", "receiver", "pinProtected", "***", unchanged}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives nullopt for an acceptable name and otherwise the fixed message, whose text is pinned here
// word for word.
TEST_F(SettingsFile, ValidateDeviceNameGivesTheMessage) {
  EXPECT_EQ(validate_device_name("Wohnzimmer"), std::nullopt);
  EXPECT_EQ(validate_device_name("B\xC3\xBCro.PC"), std::string(kInvalidDeviceName));
  EXPECT_EQ(kInvalidDeviceName,
            "Bitte einen Gerätenamen ohne Punkte, Schrägstriche oder Steuerzeichen eingeben (maximal 48 "
            "UTF-8-Bytes).");
}

// The file starts with a legacy PIN, an unknown key, a foreign section and window keys. After the
// save, sections and keys come out sorted, with a blank line after each section. Every own key is
// written even at its default, the foreign keys survive, and the pin line is gone. With an empty
// PIN, no pinProtected key is written.
TEST_F(SettingsFile, SaveChangesOnlyItsOwnKeys) {
  write_settings(
      "[receiver]\npin=1234\nname=Alt\nfuture=kept\n[ui]\nonboardingDone=true\nconnectionVerified=1\n"
      "[window]\nx=5\ny=6\nwidth=800\nheight=600\n[custom]\nk=v\n");
  Settings settings;
  settings.name = "Wohnzimmer";
  settings.language = "en";
  settings.quality = 2;
  settings.muted = true;
  settings.automatic = false;
  settings.classic = true;
  ASSERT_EQ(save_settings(settings), std::nullopt);
  EXPECT_EQ(read_text(settings_path()),
            "[audio]\nmuted=true\n\n"
            "[custom]\nk=v\n\n"
            "[receiver]\nclassic=true\nfuture=kept\nname=Wohnzimmer\npinEnabled=false\nquality=2\n"
            "softwareDecoder=false\n\n"
            "[ui]\nconnectionVerified=1\nlanguage=en\nonboardingDone=true\n\n"
            "[updates]\nautomatic=false\n\n"
            "[video]\nipadFill=false\n\n"
            "[window]\nheight=600\ntopmost=false\nwidth=800\nx=5\ny=6\n\n");
  EXPECT_EQ(load_settings(), settings);
  // The connectionVerified=1 line was kept from the old file, and 1 counts as true.
  EXPECT_TRUE(read_settings_flag(kConnectionVerified));
}

// An unsupported language such as fr is stored as de.
TEST_F(SettingsFile, OtherLanguageIsSavedAsGerman) {
  Settings settings;
  settings.language = "fr";
  ASSERT_EQ(save_settings(settings), std::nullopt);
  EXPECT_EQ(stored().get("ui", "language"), "de");
}

TEST_F(SettingsFile, SealedPinRoundTrip) {
  Settings settings;
  settings.pin = "0042";
  settings.pinEnabled = true;
  ASSERT_EQ(save_settings(settings), std::nullopt);
  auto sealed = stored().get("receiver", "pinProtected");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->ends_with("=")) << *sealed;  // 32 sealed bytes: one padding character
  // Ten groups of three bytes plus two left over make 44 Base64 characters.
  auto blob = QByteArray::fromBase64(QByteArray::fromStdString(*sealed));
  EXPECT_EQ(blob.size(), 32);
  // The PIN text must appear neither in the decoded bytes nor anywhere in the file.
  EXPECT_FALSE(blob.contains("0042"));
  EXPECT_EQ(read_text(settings_path()).find("0042"), std::string::npos);
  EXPECT_EQ(load_settings(), settings);

  // Clearing the PIN removes the sealed key on the next save, and loading then gives the empty
  // PIN.
  settings.pin.clear();
  ASSERT_EQ(save_settings(settings), std::nullopt);
  EXPECT_EQ(stored().get("receiver", "pinProtected"), std::nullopt);
  EXPECT_EQ(load_settings().pin, "");
}

// Loading still accepts a legacy pin line. The next save moves it into pinProtected and drops the
// plain line without changing the loaded PIN.
TEST_F(SettingsFile, SavingRemovesLegacyPin) {
  write_settings("[receiver]\npin=1234\n");
  Settings settings = load_settings();
  ASSERT_EQ(settings.pin, "1234");
  ASSERT_EQ(save_settings(settings), std::nullopt);
  EXPECT_EQ(stored().get("receiver", "pin"), std::nullopt);
  EXPECT_TRUE(stored().get("receiver", "pinProtected").has_value());
  EXPECT_EQ(load_settings().pin, "1234");
}

// Standard padded Base64 of raw bytes.
std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }

// The damage function gets the bytes protect_pin produced and returns the text to store. The after
// function runs once the file is written, receives the key file path, and does nothing unless a
// case sets it.
struct BrokenSeal {
  const char* name;
  std::function<std::string(const std::string& sealed)> damage;  // gives the stored text
  std::function<void(const std::filesystem::path& key_file)> after = [](const std::filesystem::path&) {};
};

void PrintTo(const BrokenSeal& c, std::ostream* out) { *out << c.name; }

class SealedPinFailure : public SettingsFile, public ::testing::WithParamInterface<BrokenSeal> {};

// Each broken seal loads as the empty PIN, and the legacy PIN beside it is
// not taken instead.
TEST_P(SealedPinFailure, GivesEmptyPin) {
  auto sealed = protect_pin("0042", true);
  ASSERT_TRUE(sealed);
  // The sealed text sits in quotes beside a valid legacy PIN 1234, so loading 1234 would mean the
  // legacy key was used as a fallback.
  write_settings("[receiver]\npin=1234\npinProtected=\"" + GetParam().damage(sealed.value()) + "\"\n");
  // This is the key file the seal depends on; cases remove or replace it here.
  GetParam().after(root() / "config" / "Vantorel" / "seal.key");
  EXPECT_EQ(load_settings().pin, "");
}

// NotUtf8 and SealedZeros are genuine protect_pin results under the current key, so only a check
// of the content can refuse them. One holds bytes that are not UTF-8; the other holds four zeros,
// which the legacy key refuses too.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealedPinFailure,
    ::testing::Values(
        BrokenSeal{"Intact", [](const std::string& s) { return " " + base64(s) + " "; },
                   // the control case: the same stored text loads while the key exists
                   [](const std::filesystem::path& key) {
                     // Blanks around the Base64 inside the quotes are tolerated, so this seal
                     // loads. Removing the key afterwards makes the final load fail just as in
                     // MissingKey.
                     auto pin = load_settings().pin;
                     if (pin != "0042") ADD_FAILURE() << "intact seal did not load: " << pin;
                     std::filesystem::remove(key);
                   }},
        BrokenSeal{"WrongEntropy",
                   [](const std::string&) { return base64(win::protect_data("0042", "other entropy").value()); }},
        BrokenSeal{"ChangedCipherText",
                   [](const std::string& s) {
                     std::string changed = s;
                     // Flips the lowest bit of byte 13.
                     changed[13] ^= 1;
                     return base64(changed);
                   }},
        BrokenSeal{"ChangedTag",
                   [](const std::string& s) {
                     std::string changed = s;
                     // Flips the top bit of the last byte.
                     changed.back() ^= 0x80;
                     return base64(changed);
                   }},
        BrokenSeal{"Truncated", [](const std::string& s) { return base64(s.substr(0, 20)); }},
        BrokenSeal{"Empty", [](const std::string&) { return std::string(); }},
        BrokenSeal{"MissingKey", [](const std::string& s) { return base64(s); },
                   [](const std::filesystem::path& key) { std::filesystem::remove(key); }},
        BrokenSeal{"OtherKey", [](const std::string& s) { return base64(s); },
                   [](const std::filesystem::path& key) {
                     // With the old key gone, sealing anything writes a new key, so the stored
                     // seal no longer matches it.
                     std::filesystem::remove(key);
                     ASSERT_TRUE(win::protect_data("x", "y"));  // creates a new key
                   }},
        BrokenSeal{"NotUtf8", [](const std::string&) { return base64(protect_pin("\xFF\xFF\xFF\xFF", true).value()); }},
        BrokenSeal{"SealedZeros", [](const std::string&) { return base64(protect_pin("0000", true).value()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The save must return kSettingsSaveFailed, leave the file byte for byte unchanged and create no
// autostart entry. This shows the PIN is sealed before anything is written.
TEST_F(SettingsFile, SealFailureStopsBeforeWriting) {
  write_text(root() / "config" / "Vantorel", "not a folder");  // no key can be created
  write_settings("[receiver]\nname=Alt\n");
  Settings settings;
  settings.pin = "1234";
  EXPECT_EQ(save_settings(settings), std::string(kSettingsSaveFailed));
  EXPECT_EQ(read_text(settings_path()), "[receiver]\nname=Alt\n");
  EXPECT_FALSE(std::filesystem::exists(autostart_path()));
}

// Because local is a plain file, the settings folder cannot be made, and the failed save returns
// before the autostart step.
TEST_F(SettingsFile, UnwritableDataFolderFailsSave) {
  write_text(root() / "local", "not a folder");
  Settings settings;
  settings.autostart = true;
  EXPECT_EQ(save_settings(settings), std::string(kSettingsSaveFailed));
  EXPECT_FALSE(std::filesystem::exists(autostart_path()));  // the autostart is not touched
}

// The entry holds an Exec line with the running program's path in double quotes. Loading derives
// autostart from whether the entry exists.
TEST_F(SettingsFile, AutostartEntryFollowsTheSetting) {
  Settings settings;
  settings.autostart = true;
  ASSERT_EQ(save_settings(settings), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(autostart_path()));
  const std::string entry = read_text(autostart_path());
  const std::string program = win::current_executable_path().value().string();
  EXPECT_NE(entry.find("\nExec=\"" + program + "\"\n"), std::string::npos) << entry;
  EXPECT_TRUE(load_settings().autostart);

  settings.autostart = false;
  ASSERT_EQ(save_settings(settings), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(autostart_path()));
  EXPECT_FALSE(load_settings().autostart);
  EXPECT_EQ(save_settings(settings), std::nullopt);  // nothing to delete is success
}

// With config/autostart a plain file, the settings are still written first and only the autostart
// step fails. Deleting the entry fails here as well, unlike the missing entry in the previous
// test.
TEST_F(SettingsFile, AutostartFailureComesAfterTheFile) {
  write_text(root() / "config" / "autostart", "not a folder");
  Settings settings;
  settings.autostart = true;
  settings.name = "Neu";
  EXPECT_EQ(save_settings(settings), std::string(kAutostartFailed));
  EXPECT_EQ(stored().get("receiver", "name"), "Neu");
  settings.autostart = false;
  EXPECT_EQ(save_settings(settings), std::string(kAutostartFailed));
}

// The expected field is nullopt when the whole placement must be refused.
struct GeometryCase {
  const char* name;
  std::string window;  // the lines of section "window"
  std::optional<WindowGeometry> expected;
};

void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.name; }

class GeometryLoad : public SettingsFile, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryLoad, ReadsPlacement) {
  write_settings("[window]\n" + GetParam().window);
  EXPECT_EQ(load_window_geometry(), GetParam().expected);
}

// Width must lie in 320..20000 and height in 240..20000, or nothing loads. x and y may carry a
// plus sign and are clamped to -40000..40000 rather than refused. Maximized is true only for true;
// yes gives false without rejecting the rest. A missing or unreadable key, or only the legacy
// geometry key, gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeometryLoad,
    ::testing::Values(GeometryCase{"Normal", "x=10\ny=-20\nwidth=1280\nheight=720\n",
                                   WindowGeometry{10, -20, 1280, 720, false}},
                      GeometryCase{"Maximized", "x=0\ny=0\nwidth=320\nheight=240\nmaximized=true\n",
                                   WindowGeometry{0, 0, 320, 240, true}},
                      GeometryCase{"Largest", "x=0\ny=0\nwidth=20000\nheight=20000\nmaximized=yes\n",
                                   WindowGeometry{0, 0, 20000, 20000, false}},
                      GeometryCase{"Clamped", "x=-50000\ny=+50000\nwidth=800\nheight=600\n",
                                   WindowGeometry{-40000, 40000, 800, 600, false}},
                      GeometryCase{"TooNarrow", "x=0\ny=0\nwidth=319\nheight=600\n", std::nullopt},
                      GeometryCase{"TooHigh", "x=0\ny=0\nwidth=800\nheight=20001\n", std::nullopt},
                      GeometryCase{"TooLow", "x=0\ny=0\nwidth=800\nheight=239\n", std::nullopt},
                      GeometryCase{"MissingY", "x=0\nwidth=800\nheight=600\n", std::nullopt},
                      GeometryCase{"Unreadable", "x=0\ny=0\nwidth=800px\nheight=600\n", std::nullopt},
                      GeometryCase{"LegacyOnly", "geometry=AdnQywADAAA\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Saving the placement writes x, y, width, height and maximized and drops the legacy geometry key.
// It keeps topmost and the ui section, and sections and keys again come out sorted.
TEST_F(SettingsFile, GeometrySaveKeepsOtherKeysAndDropsLegacy) {
  write_settings("[window]\ngeometry=AdnQywADAAA\ntopmost=true\n[ui]\nlanguage=en\n");
  const WindowGeometry geometry{-5, 7, 1024, 768, true};
  ASSERT_EQ(save_window_geometry(geometry), std::nullopt);
  EXPECT_EQ(read_text(settings_path()),
            "[ui]\nlanguage=en\n\n[window]\nheight=768\nmaximized=true\ntopmost=true\nwidth=1024\nx=-5\ny=7\n\n");
  EXPECT_EQ(load_window_geometry(), geometry);
}

// Each call reads the file again, so a write between calls is seen at once; yes does not count as
// set.
TEST_F(SettingsFile, ConnectionFlagIsReadAfresh) {
  EXPECT_FALSE(read_settings_flag(kConnectionVerified));
  write_settings("[ui]\nconnectionVerified=true\n");
  EXPECT_TRUE(read_settings_flag(kConnectionVerified));
  write_settings("[ui]\nconnectionVerified=yes\n");
  EXPECT_FALSE(read_settings_flag(kConnectionVerified));
}

}  // namespace
