/*
 * Tests IniDocument. parse_text and parse read text or a file into sections of keys, and get
 * returns an optional value. set and remove edit the document, to_text writes a canonical form,
 * and save writes a file. The parse cases fix the reader's rules for sections, quotes, escapes,
 * white space and comments. The encode cases fix how each value is written and check that it reads
 * back unchanged. The file tests work inside TempEnvironment's root folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ini.h"
#include "temp_environment.h"

namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> expected;
};

// On failure gtest prints only the case name, not the raw bytes of the text.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class IniParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IniParse, ReadsValue) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(IniDocument::parse_text(c.text).get(c.section, c.key), c.expected);
}

using namespace std::string_literals;

// Keys before any header, and keys under "[General]", share the "General" section. A value is
// split at the first '='. One pair of surrounding quotes is removed, and escapes still apply
// inside them. A header name is kept exactly as written, spaces included. A line starting with '#'
// or ';', even after leading spaces, or a line without '=', yields no key. Invalid UTF-8 anywhere
// empties the whole document.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniParse,
    ::testing::Values(
        ParseCase{"KeyBeforeHeaderIsGeneral", "name=Wohnzimmer\n[ui]\nx=1\n", "General", "name", "Wohnzimmer"},
        ParseCase{"GeneralHeaderIsSameSection", "a=1\n[General]\nb=2\n", "General", "a", "1"},
        ParseCase{"SplitAtFirstEquals", "a = b = c", "General", "a", "b = c"},
        ParseCase{"QuotedValueKeepsSpaces", "[s]\nk=\"  x  \"\n", "s", "k", "  x  "},
        ParseCase{"TwoQuotesGiveEmpty", "k=\"\"", "General", "k", ""},
        ParseCase{"OneQuoteStays", "k=\"", "General", "k", "\""},
        ParseCase{"OnlyOnePairOfQuotesRemoved", "k=\"\"x\"\"", "General", "k", "\"x\""},
        ParseCase{"HexEscape", "k=\\x41", "General", "k", "A"},
        ParseCase{"HexEscapeTakesFourDigits", "k=\\x41BC", "General", "k", "\xE4\x86\xBC"},
        ParseCase{"HexEscapeEndsAtNonDigit", "k=\\x4G", "General", "k", "\x04G"},
        ParseCase{"HexEscapeWithoutDigits", "k=\\xZZ", "General", "k", "ZZ"},
        ParseCase{"HexEscapeSurrogateDropped", "k=a\\xD800b", "General", "k", "ab"},
        ParseCase{"HexEscapeZero", "k=a\\x0000b", "General", "k", "a\0b"s},
        ParseCase{"LoneTrailingBackslash", "k=abc\\", "General", "k", "abc\\"},
        ParseCase{"ControlEscapes", "k=\\0\\n\\r\\t", "General", "k", "\0\n\r\t"s},
        ParseCase{"OtherEscapes", "k=\\\\ \\\" \\= \\q", "General", "k", "\\ \" = q"},
        ParseCase{"EscapesInsideQuotes", "k=\" a\\tb \"", "General", "k", " a\tb "},
        ParseCase{"HeaderIsTakenAsWritten", "[ ui ]\nk=v", " ui ", "k", "v"},
        ParseCase{"EmptyHeaderName", "[]\nk=v", "", "k", "v"},
        ParseCase{"UnclosedHeaderIgnored", "[ui\nk=v", "General", "k", "v"},
        ParseCase{"UnclosedHeaderWithEqualsIsKey", "[ui=1", "General", "[ui", "1"},
        ParseCase{"HashComment", "#k=v", "General", "#k", std::nullopt},
        ParseCase{"SemicolonComment", "  ;k=v", "General", ";k", std::nullopt},
        ParseCase{"LineWithoutEquals", "just words\nk=v", "General", "just words", std::nullopt},
        ParseCase{"CrLfEndings", "[ui]\r\nk=v\r\nz=w\r\n", "ui", "k", "v"},
        ParseCase{"LastLineWithoutFeed", "[ui]\nk=v", "ui", "k", "v"},
        ParseCase{"DuplicateKeyKeepsLast", "k=1\nk=2\n", "General", "k", "2"},
        ParseCase{"RepeatedHeaderMerges", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "a", "x", "1"},
        ParseCase{"RepeatedHeaderContinues", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "a", "z", "3"},
        ParseCase{"UnicodeWhiteSpaceTrimmed", "\xE3\x80\x80k\xC2\xA0=\xE2\x80\x83v\xC2\x85", "General", "k", "v"},
        ParseCase{"KeysAreCaseSensitive", "[ui]\nLanguage=en", "ui", "language", std::nullopt},
        ParseCase{"ByteOrderMarkIsNoWhiteSpace", "\xEF\xBB\xBF[audio]\nmuted=true\n", "audio", "muted", std::nullopt},
        ParseCase{"ByteOrderMarkKeysLandInGeneral", "\xEF\xBB\xBF[audio]\nmuted=true\n", "General", "muted", "true"},
        ParseCase{"InvalidUtf8GivesEmptyDocument", "k=v\n\xFF\n", "General", "k", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct EncodeCase {
  const char* name;
  std::string value;
  // The expected line, without the blank line that follows a section.
  std::string line;  // how "k" is written
};

void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.name; }

class IniEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(IniEncode, WritesLineAndReadsItBack) {
  const EncodeCase& c = GetParam();
  IniDocument document;
  document.set("s", "k", c.value);
  const std::string text = document.to_text();
  // Every section is written as its header, its lines, and one blank line.
  EXPECT_EQ(text, "[s]\n" + c.line + "\n\n");
  EXPECT_EQ(IniDocument::parse_text(text).get("s", "k"), c.value);
}

// Values with '#', ',', ';' or '=', or with leading or trailing space, are quoted. Line feed,
// carriage return, tab, quote and backslash get backslash escapes, so a trailing tab is escaped
// rather than quoted. Other control characters, per the case names including DEL and C1, become \x
// with four lowercase hex digits. Other non-ASCII bytes are written as they are. A literal "\x41"
// has its backslash doubled so it does not read back as an escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniEncode,
    ::testing::Values(
        EncodeCase{"Plain", "Wohnzimmer PC", "k=Wohnzimmer PC"}, EncodeCase{"Empty", "", "k="},
        EncodeCase{"Hash", "a#b", "k=\"a#b\""}, EncodeCase{"Comma", "a,b", "k=\"a,b\""},
        EncodeCase{"Semicolon", "a;b", "k=\"a;b\""}, EncodeCase{"Equals", "a=b", "k=\"a=b\""},
        EncodeCase{"LeadingSpace", " lead", "k=\" lead\""},
        EncodeCase{"TrailingNoBreakSpace", "a\xC2\xA0", "k=\"a\xC2\xA0\""}, EncodeCase{"LineFeed", "x\ny", "k=x\\ny"},
        EncodeCase{"TrailingTab", "tab\t", "k=tab\\t"}, EncodeCase{"CarriageReturn", "a\rb", "k=a\\rb"},
        EncodeCase{"DoubleQuote", "say \"hi\"", "k=say \\\"hi\\\""}, EncodeCase{"QuotedWhole", "\"x\"", "k=\\\"x\\\""},
        EncodeCase{"Backslash", "back\\slash\\", "k=back\\\\slash\\\\"},
        EncodeCase{"ControlCharacter", "\x01", "k=\\x0001"}, EncodeCase{"Nul", std::string("a\0b", 3), "k=a\\x0000b"},
        EncodeCase{"Delete", "\x7F", "k=\\x007f"}, EncodeCase{"C1Control", "a\xC2\x85", "k=a\\x0085"},
        EncodeCase{"C1Last", "\xC2\x9F", "k=\\x009f"},
        EncodeCase{"Latin1NotEscaped", "\xC2\xA9 B\xC3\xBCro", "k=\xC2\xA9 B\xC3\xBCro"},
        EncodeCase{"LooksLikeEscape", "\\x41", "k=\\\\x41"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniDocument, WritesSectionsAndKeysInByteOrder) {
  IniDocument document;
  document.set("video", "ipadFill", "false");
  document.set("receiver", "softwareDecoder", "false");
  document.set("receiver", "quality", "1");
  document.set("receiver", "pinProtected", "AAAA");
  document.set("receiver", "pinEnabled", "true");
  document.set("receiver", "name", "Vantorel");
  document.set("receiver", "classic", "false");
  document.set("General", "name", "Wohnzimmer");
  document.set("\xC3\x9C", "k", "v");  // non-ASCII sorts after every ASCII name
  document.set("audio", "muted", "true");
  // Sections and keys are sorted by bytes, so "General" with its uppercase G comes before "audio",
  // and "pinEnabled" before "pinProtected".
  EXPECT_EQ(document.to_text(),
            "[General]\nname=Wohnzimmer\n\n"
            "[audio]\nmuted=true\n\n"
            "[receiver]\nclassic=false\nname=Vantorel\npinEnabled=true\npinProtected=AAAA\nquality=1\n"
            "softwareDecoder=false\n\n"
            "[video]\nipadFill=false\n\n"
            "[\xC3\x9C]\nk=v\n\n");
}

TEST(IniDocument, CanonicalFileRoundTripsByteForByte) {
  const std::string text =
      "[General]\nname=Wohnzimmer\n\n[receiver]\nname=\" B\\\"\xC3\xBC\\\\ro \"\npin=\n\n"
      "[ui]\nlanguage=en\nonboardingDone=true\n\n[window]\nheight=720\nx=-40\n\n";
  // Text that is already in canonical form parses and writes back identically, including a quoted
  // value with escapes inside.
  EXPECT_EQ(IniDocument::parse_text(text).to_text(), text);
}

// An empty section is not written. Removing the last key leaves no text at all. Removing a missing
// key or section changes nothing, and set works again after removal.
TEST(IniDocument, EmptySectionsAreNotWritten) {
  IniDocument document = IniDocument::parse_text("[empty]\n[a]\nk=v\n");
  EXPECT_EQ(document.to_text(), "[a]\nk=v\n\n");
  document.remove("a", "k");
  document.remove("a", "missing");
  document.remove("missing", "k");
  EXPECT_EQ(document.to_text(), "");
  document.set("a", "k", "again");
  EXPECT_EQ(document.get("a", "k"), "again");
}

TEST(IniDocument, GetBoolAcceptsOnlyOneAndTrue) {
  // Only the exact text "1" or "true" is true: "TRUE" and "yes" are not. The quoted " 1" keeps its
  // space. Empty and missing keys give false.
  IniDocument document = IniDocument::parse_text("a=1\nb=true\nc=TRUE\nd=yes\ne=\" 1\"\nf=0\ng=false\nh=\n");
  for (auto [key, expected] : std::vector<std::pair<const char*, bool>>{{"a", true},
                                                                        {"b", true},
                                                                        {"c", false},
                                                                        {"d", false},
                                                                        {"e", false},
                                                                        {"f", false},
                                                                        {"g", false},
                                                                        {"h", false},
                                                                        {"missing", false}})
    EXPECT_EQ(document.get_bool("General", key), expected) << key;
}

class IniFile : public TempEnvironment {};

// A missing file parses as empty. save creates the missing folders, with the mode of "deep"
// checked as 0700, writes an empty file, and leaves no ".tmp" file behind.
TEST_F(IniFile, MissingFileIsEmptyAndEmptyDocumentWritesEmptyFile) {
  const auto path = root() / "deep" / "er" / "settings.ini";
  EXPECT_EQ(IniDocument::parse(path), IniDocument{});
  ASSERT_EQ(IniDocument{}.save(path), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(read_text(path), "");
  EXPECT_FALSE(std::filesystem::exists(root() / "deep" / "er" / "settings.ini.tmp"));
  struct stat info {};
  ASSERT_EQ(stat((root() / "deep").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The file is rewritten from the document in sorted form. The old section survives only because it
// was parsed in first.
TEST_F(IniFile, SaveReplacesFileWhole) {
  const auto path = root() / "settings.ini";
  write_text(path, "[old]\nk=v\n");
  IniDocument document = IniDocument::parse(path);
  document.set("new", "k", "w");
  ASSERT_EQ(document.save(path), std::nullopt);
  EXPECT_EQ(read_text(path), "[new]\nk=w\n\n[old]\nk=v\n\n");
}

// save writes to path + ".tmp" first. A folder there makes that step fail, so an error is returned
// and the old file keeps its content.
TEST_F(IniFile, FailedWriteLeavesOldFileUntouched) {
  const auto path = root() / "settings.ini";
  write_text(path, "[old]\nk=v\n");
  std::filesystem::create_directory(root() / "settings.ini.tmp");  // the temporary file cannot be opened
  IniDocument document;
  document.set("new", "k", "w");
  auto error = document.save(path);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(read_text(path), "[old]\nk=v\n");
}

// Here the target is a non-empty folder, so the final step fails after the temporary file was
// written in full. That temporary stays, and the folder is unchanged.
TEST_F(IniFile, FailedRenameLeavesOldFileAndTemporary) {
  const auto path = root() / "settings.ini";
  std::filesystem::create_directories(path / "occupied");  // a non-empty folder cannot be replaced
  IniDocument document;
  document.set("new", "k", "w");
  EXPECT_TRUE(document.save(path).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path / "occupied"));
  EXPECT_EQ(read_text(root() / "settings.ini.tmp"), "[new]\nk=w\n\n");
}

// A file with invalid UTF-8 and a folder at the path both parse as an empty document, without an
// error.
TEST_F(IniFile, UnreadableOrNonUtf8FileIsEmpty) {
  const auto path = root() / "settings.ini";
  write_text(path, "[ui]\nlanguage=en\xC0\n");
  EXPECT_EQ(IniDocument::parse(path), IniDocument{});
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(IniDocument::parse(path), IniDocument{});
}

}  // namespace
