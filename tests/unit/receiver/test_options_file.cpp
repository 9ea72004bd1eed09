// The startup-options file's line splitter and the checks the option parser
// shares: port lists, bounded numbers, UTF-8, splitting, home folder and
// write access.
#include "option_checks.h"
#include "options_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace {

using Words = std::vector<std::string>;

// One line and the words split_config_line must cut it into.
struct SplitCase {
    const char *line;
    Words words;
};

TEST(SplitConfigLine, QuotingAndBlanks) {
    const SplitCase cases[] = {
        {"p 48000", {"p", "48000"}},
        {"n Living room", {"n", "Living", "room"}},
        {"n \"Living room\"", {"n", "Living room"}},
        {"n 'Living room'", {"n", "Living room"}},
        {"   nh", {"nh"}},
        {"n   a    b  ", {"n", "a", "b"}},
        {"", {}},
        {"     ", {}},
        {"vs \"glimagesink force-aspect-ratio=true\"", {"vs", "glimagesink force-aspect-ratio=true"}},
        // A quote preceded by a backslash does not close; both stay.
        {R"(n "a \"b\" c")", {"n", R"(a \"b\" c)"}},
        // A quote not followed by a blank or the end does not close.
        {R"(n "a"b c" d)", {"n", "a\"b c", "d"}},
        // The other quote character is ordinary inside a quoted word.
        {R"(n "it's here")", {"n", "it's here"}},
        // Without a closing quote the word runs to the end of the line.
        {R"(n "open word)", {"n", "open word"}},
        // Quotes inside an unquoted word are ordinary characters.
        {R"(n ab"c d")", {"n", "ab\"c", "d\""}},
        // Tabs separate nothing.
        {"n\ta b", {"n\ta", "b"}},
        // An empty quoted word is dropped.
        {"n \"\" x", {"n", "x"}},
        {"n '' ", {"n"}},
        // A backslash outside quotes is kept.
        {R"(n a\ b)", {"n", "a\\", "b"}},
        // A comment mark after a leading blank is an ordinary word.
        {" # x", {"#", "x"}},
    };
    // The line is printed on failure so the quoting rule at fault is visible.
    for (const auto &c : cases) EXPECT_EQ(split_config_line(c.line), c.words) << "line: " << c.line;
}

// A port list and the three ports get_ports must produce, or nullopt when it must refuse it.
struct PortsCase {
    const char *list;
    std::optional<std::array<uint16_t, 3>> ports;
};

// One or two ports are completed by adding one to the last, so "7000,7002" gives 7000,7002,7003
// and "65534" or "7000,65535" fail because the added port would pass 65535. Repeats are allowed; a
// five-digit form with a leading zero passes, six digits do not; signs, blanks, letters, empty
// parts and a fourth port fail.
TEST(GetPorts, ListsAndLimits) {
    const PortsCase cases[] = {
        {"48000", std::array<uint16_t, 3>{48000, 48001, 48002}},
        {"7000,7002", std::array<uint16_t, 3>{7000, 7002, 7003}},
        {"7000,7002,7005", std::array<uint16_t, 3>{7000, 7002, 7005}},
        {"07000", std::array<uint16_t, 3>{7000, 7001, 7002}},
        {"1024", std::array<uint16_t, 3>{1024, 1025, 1026}},
        {"65533", std::array<uint16_t, 3>{65533, 65534, 65535}},
        {"1024,65534", std::array<uint16_t, 3>{1024, 65534, 65535}},
        {"65535,1024,65535", std::array<uint16_t, 3>{65535, 1024, 65535}},
        {"65534", std::nullopt},
        {"7000,65535", std::nullopt},
        {"1023", std::nullopt},
        {"65536", std::nullopt},
        {"007000", std::nullopt},
        {"7000,7002,7005,7007", std::nullopt},
        {"7000,7002,7005,", std::nullopt},
        {"7000,,7005", std::nullopt},
        {"7000,", std::nullopt},
        {",7000", std::nullopt},
        {"", std::nullopt},
        {"70a0", std::nullopt},
        {"+7000", std::nullopt},
        {"-7000", std::nullopt},
        {" 7000", std::nullopt},
    };
    for (const auto &c : cases) {
        // Zeroed first so a slot get_ports failed to write shows as 0.
        uint16_t ports[3] = {0, 0, 0};
        // Refusals are reported on stdout, so it is captured to check the exact message and that
        // success prints nothing.
        testing::internal::CaptureStdout();
        const bool ok = get_ports("-p", c.list, ports);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ports.has_value()) << "list: " << c.list;
        // Ports and silence are compared only when success was both expected and got; a wrong
        // accept or refusal is already reported above.
        if (c.ports && ok) {
            EXPECT_EQ((std::array<uint16_t, 3>{ports[0], ports[1], ports[2]}), *c.ports) << "list: " << c.list;
            EXPECT_EQ(out, "") << "list: " << c.list;
        } else if (!c.ports) {
            EXPECT_EQ(out, "*** ERROR: invalid \"-p " + std::string(c.list) +
                               "\", all 3 ports must be in range [1024,65535]\n")
                << "list: " << c.list;
        }
    }
}

// The first argument is quoted in front of the list, so "-p udp" and "80" read "-p udp 80" in the
// message.
TEST(GetPorts, ErrorNamesTheOption) {
    uint16_t ports[3];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(get_ports("-p udp", "80", ports));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** ERROR: invalid \"-p udp 80\", all 3 ports must be in range [1024,65535]\n");
}

// The text, the limit passed in, and the value get_value must leave in that same variable, or
// nullopt for a refusal.
struct ValueCase {
    const char *text;
    unsigned int limit;
    std::optional<unsigned int> value;
};

// The variable holds the bound on entry and the value on success, and stays unchanged on failure.
// Limit 0 lets any unsigned value through, up to 4294967295; with limit 9999 "0000" is refused.
// "0000000001" passes while the eleven-character "00000000001" fails.
TEST(GetValue, BoundsAndForms) {
    const ValueCase cases[] = {
        {"1234", 9999, 1234u},
        {"0001", 9999, 1u},
        {"9999", 9999, 9999u},
        {"0000", 9999, std::nullopt},
        {"10000", 9999, std::nullopt},
        {"0", 0, 0u},
        {"4294967295", 0, 4294967295u},
        {"4294967296", 0, std::nullopt},
        {"9999999999", 0, std::nullopt},
        {"00000000001", 0, std::nullopt},
        {"0000000001", 0, 1u},
        {"", 0, std::nullopt},
        {"-1", 0, std::nullopt},
        {"+1", 0, std::nullopt},
        {"1.5", 0, std::nullopt},
        {"12a", 0, std::nullopt},
        {" 12", 0, std::nullopt},
        {"255", 255, 255u},
        {"256", 255, std::nullopt},
    };
    for (const auto &c : cases) {
        unsigned int limit = c.limit;
        const bool ok = get_value(c.text, limit);
        EXPECT_EQ(ok, c.value.has_value()) << "text: " << c.text;
        EXPECT_EQ(limit, c.value.value_or(c.limit)) << "text: " << c.text;
    }
}

struct Utf8Case {
    std::string text;
    bool valid;
    bool ascii;
};

// Tab, DEL and an embedded NUL are valid but clear the ascii flag, as do multibyte sequences;
// overlong forms, surrogates, values above U+10FFFF and stray or missing continuation bytes are
// invalid.
TEST(IsUtf8, Rfc3629Rules) {
    const Utf8Case cases[] = {
        {"Taviro", true, true},
        {"", true, true},
        {"~ !", true, true},
        {"tab\there", true, false},
        {"\x7f", true, false},
        {"Wohnzimmer \xc3\x84", true, false},            // Ä
        {"\xe2\x82\xac", true, false},                    // €
        {"\xf0\x9f\x98\x80", true, false},                // U+1F600
        {"\xf4\x8f\xbf\xbf", true, false},                // U+10FFFF
        {"\xed\x9f\xbf", true, false},                    // U+D7FF
        {"\xee\x80\x80", true, false},                    // U+E000
        {"\xc0\xaf", false, false},                       // overlong "/"
        {"\xc1\xbf", false, false},                       // overlong
        {"\xe0\x9f\xbf", false, false},                   // overlong three bytes
        {"\xf0\x8f\xbf\xbf", false, false},               // overlong four bytes
        {"\xed\xa0\x80", false, false},                   // surrogate U+D800
        {"\xf4\x90\x80\x80", false, false},               // above U+10FFFF
        {"\xf5\x80\x80\x80", false, false},
        {"\xff", false, false},
        {"\x80", false, false},                           // lone continuation
        {"a\xc3", false, false},                          // cut off at the end
        {"\xe2\x82", false, false},
        {"\xf0\x9f\x98", false, false},
        {"\xc3\x28", false, false},                       // bad continuation
        {"\xe2\x28\xa1", false, false},
        {"\xe2\x82\x28", false, false},
        {std::string("a\0b", 3), true, false},
    };
    for (const auto &c : cases) {
        // Starts opposite to the expected flag so the check proves is_utf8 wrote it.
        bool ascii = !c.ascii;
        EXPECT_EQ(is_utf8(c.text, &ascii), c.valid) << "text: " << testing::PrintToString(c.text);
        // The flag is compared only for valid text; after a refusal its value is not checked.
        if (c.valid) {
            EXPECT_EQ(ascii, c.ascii) << "text: " << testing::PrintToString(c.text);
        }
    }
    // The flag pointer may be left out.
    EXPECT_TRUE(is_utf8("no ascii flag asked for"));
}

// The cases expect n separators to give n+1 parts, so the empty string gives one empty part.
TEST(SplitString, KeepsEmptyParts) {
    const std::pair<const char *, Words> cases[] = {
        {"a:b:", {"a", "b", ""}},
        {"abc", {"abc"}},
        {"", {""}},
        {":", {"", ""}},
        {"::a", {"", "", "a"}},
        {"HEVC:1440,720", {"HEVC", "1440,720"}},
    };
    for (const auto &[text, parts] : cases) EXPECT_EQ(split_string(text, ':'), parts) << "text: " << text;
}

// Sets or unsets environment variables for one test and restores them.
class ScopedEnv {
public:
    // Only the first set of a name saves its old value, so a second set in the same scope still
    // restores what was there before; nullopt records that it was unset.
    void set(const char *name, const char *value) {
        if (!saved_.count(name)) {
            const char *old = getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // Puts each saved value back, unsetting names that were unset at first.
    ~ScopedEnv() {
        for (const auto &[name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// XDG_CONFIG_HOMEDIR wins over HOME; a variable set to the empty string counts as unset, and with
// neither usable the answer is nullopt.
TEST(GetHomedir, ConfigFolderThenHome) {
    struct Case {
        const char *xdg, *home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/x/config", "/x/home", "/x/config"},
        {nullptr, "/x/home", "/x/home"},
        {nullptr, nullptr, std::nullopt},
        // An empty variable counts as unset.
        {"", "/x/home", "/x/home"},
        {"", nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
    };
    for (const auto &c : cases) {
        // A new ScopedEnv per case, so the environment is restored at the end of each iteration.
        ScopedEnv env;
        env.set("XDG_CONFIG_HOMEDIR", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(get_homedir(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

// Each test gets a fresh temporary folder, removed with its contents in TearDown.
class WriteAccess : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/taviro-write-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Checking a file that did not exist must leave no file behind.
TEST_F(WriteAccess, NewFileIsCreatedAndRemovedAgain) {
    const auto path = dir_ / "new.pem";
    EXPECT_TRUE(file_has_write_access(path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Checking an existing file must leave its contents as they were.
TEST_F(WriteAccess, ExistingFileIsKeptUnchanged) {
    const auto path = dir_ / "key.pem";
    std::ofstream(path) << "secret key";
    EXPECT_TRUE(file_has_write_access(path));
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "secret key");
}

// A path under a missing folder and a path that is itself a folder are refused, and the missing
// folder is not created.
TEST_F(WriteAccess, UnwritablePlacesAreRefused) {
    EXPECT_FALSE(file_has_write_access(dir_ / "missing-folder" / "key.pem"));
    EXPECT_FALSE(file_has_write_access(dir_));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing-folder"));
}

// The file is read-only while the folder is writable, so only the file's own mode can cause the
// refusal; as root the child first switches to an unprivileged uid, exiting 2 if that fails.
TEST_F(WriteAccess, ReadOnlyFileIsRefused) {
    const auto path = dir_ / "readonly";
    std::ofstream(path) << "x";
    chmod(path.c_str(), 0444);
    chmod(dir_.c_str(), 0755);
    // Root may write any file, so the check runs as an ordinary user.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) exit(2);
            exit(file_has_write_access(path) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
