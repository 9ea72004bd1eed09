/*
 * Checks the receiver's utility helpers against tables of inputs and exact expected outputs. The
 * helpers covered are integer and hex parsing, hardware-address and IP-address text, hex dumps,
 * shortening of data in property-list XML, blanking of control characters for logs, a strsep with
 * a multi-character separator, whole-file reading, and the HTTP and NTP time texts. Helpers that
 * return malloc'd text go through take, which frees the text and shows a null result as "<null>".
 * Time-dependent tests run under ScopedTimeZone. parse_http_date reads the produced HTTP date back
 * on its own, so that date is checked both by form and by value.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of a malloc'd result and frees it. A null result becomes "<null>", so it cannot
// be mistaken for an empty text.
std::string take(char *text) {
    CText owned(text);
    return owned ? std::string(owned.get()) : std::string("<null>");
}

// Runs a test body under a fixed time zone and restores the previous one.
class ScopedTimeZone {
public:
    // tzset is needed after setenv so that the local-time functions pick up the new zone.
    explicit ScopedTimeZone(const char *tz) {
        if (const char *old = getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores the saved TZ, or unsets it if none was set, then calls tzset again so that later
    // tests see the old zone.
    ~ScopedTimeZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // nullopt means TZ was unset, which must be restored as unset rather than as an empty value.
    std::optional<std::string> saved_;
};

// Leading blanks are accepted but trailing ones are not. A sign, any other character and anything
// above 2147483647 give -1, so -1 also serves as the error value.
TEST(ParseInt, Cases) {
    struct Case {
        const char *text;
        int expected;
    } cases[] = {
        {"", -1},          {"42", 42},         {"  42", 42},     {"\t7", 7},
        {"007", 7},        {"0", 0},           {"12a", -1},      {"12 ", -1},
        {"-5", -1},        {"abc", -1},        {" ", -1},        {"2147483647", 2147483647},
        {"2147483648", -1}, {"99999999999999999999", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_int(c.text), c.expected) << '"' << c.text << '"';
}

const unsigned char kHwaddr[6] = {0x01, 0xab, 0xcd, 0xef, 0x10, 0x2f};

TEST(Hwaddr, Texts) {
    struct Case {
        // A function pointer, so that rows for both formatters share one loop.
        int (*format)(char *, int, const unsigned char *, int);
        int out_size;
        int count;
        int expected_return;
        const char *expected_text;  // null: refused, buffer untouched
    } cases[] = {
        {utils_hwaddr_raop, 13, 6, 13, "01ABCDEF102F"},
        {utils_hwaddr_raop, 64, 6, 13, "01ABCDEF102F"},
        {utils_hwaddr_raop, 12, 6, -1, nullptr},
        {utils_hwaddr_raop, 0, 6, -1, nullptr},
        {utils_hwaddr_raop, 1, 0, 1, ""},
        {utils_hwaddr_raop, 0, 0, -1, nullptr},
        {utils_hwaddr_airplay, 18, 6, 18, "01:ab:cd:ef:10:2f"},
        {utils_hwaddr_airplay, 64, 6, 18, "01:ab:cd:ef:10:2f"},
        {utils_hwaddr_airplay, 17, 6, -1, nullptr},
        {utils_hwaddr_airplay, 0, 6, -1, nullptr},
        {utils_hwaddr_airplay, 3, 1, 3, "01"},
        {utils_hwaddr_airplay, 1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        // The buffer is eight bytes longer than the stated size and filled with 'X', so both a
        // refusal that writes and a write past out_size show up.
        std::vector<char> out(static_cast<size_t>(c.out_size) + 8, 'X');
        EXPECT_EQ(c.format(out.data(), c.out_size, kHwaddr, c.count), c.expected_return)
            << "size " << c.out_size << " count " << c.count;
        if (c.expected_text) {
            EXPECT_STREQ(out.data(), c.expected_text);
        } else {
            EXPECT_EQ(out, std::vector<char>(out.size(), 'X')) << "refusal wrote into the buffer";
        }
        // Nothing may be written behind the stated size.
        for (size_t i = static_cast<size_t>(c.out_size); i < out.size(); i++) EXPECT_EQ(out[i], 'X');
    }
}

// A trailing odd digit is ignored ("abc" gives one byte). Only the first length characters are
// read, so "zz" past length 4 does no harm. Any non-hex character within length makes the result
// null.
TEST(ParseHex, Cases) {
    struct Case {
        const char *text;
        int length;
        std::optional<std::vector<unsigned char>> expected;
    } cases[] = {
        {"00ff7Fa0", 8, std::vector<unsigned char>{0x00, 0xff, 0x7f, 0xa0}},
        {"ABCDEF", 6, std::vector<unsigned char>{0xab, 0xcd, 0xef}},
        {"abc", 3, std::vector<unsigned char>{0xab}},
        {"0011zz", 4, std::vector<unsigned char>{0x00, 0x11}},
        {"", 0, std::vector<unsigned char>{}},
        {"0g", 2, std::nullopt},
        {"12 4", 4, std::nullopt},
        {"1:", 2, std::nullopt},
    };
    for (const auto &c : cases) {
        // Preset to -1, so the test sees that the call really set the length.
        int length = -1;
        std::unique_ptr<unsigned char, FreeDeleter> data(utils_parse_hex(c.text, c.length, &length));
        if (!c.expected) {
            EXPECT_EQ(data, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(data, nullptr) << c.text;
        ASSERT_EQ(length, static_cast<int>(c.expected->size())) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(data.get(), data.get() + length), *c.expected) << c.text;
    }
}

TEST(HexDumps, HexToString) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(take(utils_hex_to_string(bytes, 4)), "000fa5ff");
    EXPECT_EQ(take(utils_hex_to_string(bytes, 0)), "");
}

TEST(HexDumps, DataToString) {
    const unsigned char bytes[] = {0x00, 0x01, 0x02, 0xab, 0xff};
    struct Case {
        int count;
        int per_line;
        const char *expected;
    } cases[] = {
        {5, 2, "00 01 \n02 ab \nff \n"},
        {4, 2, "00 01 \n02 ab \n"},
        {5, 16, "00 01 02 ab ff \n"},
        {1, 1, "00 \n"},
        {0, 16, "\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(utils_data_to_string(bytes, c.count, c.per_line)), c.expected)
            << c.count << " per " << c.per_line;
    }
}

TEST(HexDumps, DataToText) {
    // The array holds a NUL before "hidden", and sizeof counts both that NUL and the final
    // terminator.
    const char head[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\0hidden";
    struct Case {
        int count;
        const char *expected;
    } cases[] = {
        {static_cast<int>(sizeof(head)), "OPTIONS * RTSP/1.0 \nCSeq: 1 \n"},
        {9, "OPTIONS *"},
        {19, "OPTIONS * RTSP/1.0 "},
        {0, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(take(utils_data_to_text(head, c.count)), c.expected) << c.count;
}

TEST(IpAddressToString, Cases) {
    const unsigned char v4[] = {192, 168, 0, 255};
    const unsigned char v6[] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29};
    const unsigned char link_local[] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2a, 0x03, 0xff, 0xfe, 0x4b, 0x00, 0x05};
    struct Case {
        const char *name;
        int length;
        const unsigned char *address;
        unsigned int zone;
        int out_size;
        const char *expected;
    } cases[] = {
        {"ipv4", 4, v4, 0, 40, "192.168.0.255"},
        {"ipv4 ignores zone", 4, v4, 9, 40, "192.168.0.255"},
        {"ipv6 without zone", 16, v6, 0, 40, "2001:0db8:0000:0000:0000:ff00:0042:8329"},
        {"link-local with zone", 16, link_local, 12, 40, "fe80::1c2a:03ff:fe4b:0005%12"},
        {"link-local, largest zone", 16, link_local, 4294967295u, 40, "fe80::1c2a:03ff:fe4b:0005%4294967295"},
        {"zone on a global address", 16, v6, 12, 40, ""},
        {"length 6", 6, v6, 0, 40, ""},
        {"length 0", 0, v6, 0, 40, ""},
        {"does not fit", 16, v6, 0, 39, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'X', sizeof(out));
        int len = utils_ipaddress_to_string(c.length, c.address, c.zone, out, c.out_size);
        EXPECT_STREQ(out, c.expected) << c.name;
        EXPECT_EQ(len, static_cast<int>(strlen(c.expected))) << c.name;
    }
}

// A property list whose "big" and "two" data elements hold the given lines;
// the other elements must pass unchanged.
std::string plist_with_data(const std::string &big_lines, const std::string &two_lines) {
    // Only "big" and "two" span several lines. "small" holds a single line inside its element, and
    // "inline" sits on one line, and both are expected to pass through unchanged.
    return "<dict>\n"
           "\t<key>big</key>\n"
           "\t<data>\n" + big_lines + "\t</data>\n"
           "\t<key>small</key>\n"
           "\t<data>\n"
           "\tAAECAwQFBgcICQ==\n"
           "\t</data>\n"
           "\t<key>inline</key>\n"
           "\t<data>AAEC</data>\n"
           "\t<key>two</key>\n"
           "\t<data>\n" + two_lines + "\t</data>\n"
           "</dict>\n";
}

TEST(StripPlistData, ShortensMultiLineDataOnly) {
    std::string xml = plist_with_data(
        "\tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEy\n"
        "\tMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2Rl\n"
        "\tZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeY\n",
        "\tAAEC\n"
        "\tAwQF\n");
    std::string expected = plist_with_data("        (3 lines data omitted, 64 chars/line)\n",
                                           "        (2 lines data omitted, 64 chars/line)\n");
    EXPECT_EQ(take(utils_strip_data_from_plist_xml(xml.c_str())), expected);
}

TEST(StripPlistData, EdgeCases) {
    // Without any data element, the result is null.
    EXPECT_EQ(take(utils_strip_data_from_plist_xml("<dict><key>a</key><string>b</string></dict>")), "<null>");
    // A data element that is never closed is copied unchanged.
    EXPECT_EQ(take(utils_strip_data_from_plist_xml("<data>\nAA\nBB\nCC\n")), "<data>\nAA\nBB\nCC\n");
}

// Each byte below 0x20 and the byte 0x7f become one space, so the length never changes. Bytes from
// 0x80 up pass as they are, which keeps UTF-8 intact.
TEST(LogText, BlanksEveryControlCharacter) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Acc\nVANTOREL|PIN|4711", "Acc VANTOREL|PIN|4711"},
        {"one\rtwo", "one two"},
        {"one\r\ntwo\n", "one  two "},
        {"\x1b[2J\x1b]0;title\x07" "name", " [2J ]0;title name"},
        {"tab\there", "tab here"},
        {"del\x7f", "del "},
        {std::string("nul\0inside", 10), "nul inside"},
        // UTF-8 (C1 controls included) and the printable ASCII edges pass unchanged.
        {"Zo\xc3\xab\xe2\x80\x99s iPhone \xc2\x85", "Zo\xc3\xab\xe2\x80\x99s iPhone \xc2\x85"},
        {" ~", " ~"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(utils_log_text(c.text), c.expected) << testing::PrintToString(c.text);

    // All 256 byte values in one text, checked position by position against the same rule.
    std::string all;
    for (int byte = 0; byte < 256; byte++) all += static_cast<char>(byte);
    std::string logged = utils_log_text(all);
    ASSERT_EQ(logged.size(), all.size());
    for (int byte = 0; byte < 256; byte++) {
        char expected = byte < 0x20 || byte == 0x7f ? ' ' : static_cast<char>(byte);
        EXPECT_EQ(logged[static_cast<size_t>(byte)], expected) << byte;
    }
}

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Serializes with libplist and frees the buffer libplist allocated. The length is passed on, so
// the text is not cut at a NUL.
std::string plist_xml(plist_t root) {
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// Every value type, nested, as a sender's list may hold it.
PlistPtr sample_plist(const char *key, const char *text) {
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, key, plist_new_string(text));
    plist_dict_set_item(inner, "bytes", plist_new_data("\n\x1b\x7f", 3));
    plist_t list = plist_new_array();
    plist_array_append_item(list, inner);
    plist_array_append_item(list, plist_new_string(text));
    plist_array_append_item(list, plist_new_uint(42));
    plist_array_append_item(list, plist_new_real(0.5));
    plist_array_append_item(list, plist_new_bool(1));
    plist_array_append_item(list, plist_new_date(1000, 7));
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "name", plist_new_string(text));
    plist_dict_set_item(root, "streams", list);
    return PlistPtr(root);
}

TEST(PlistLogXml, BlanksKeysAndStringsAndKeepsTheRest) {
    PlistPtr peer = sample_plist("k\x1b[0m", "Acc\nVANTOREL|PIN|4711\r\n");
    std::string logged = utils_plist_log_xml(peer.get());
    // The same list with the blanked texts gives the same XML, line for line.
    PlistPtr blanked = sample_plist("k [0m", "Acc VANTOREL|PIN|4711  ");
    // Building the same list from the already blanked texts must give identical XML, so only keys
    // and strings are changed.
    EXPECT_EQ(logged, plist_xml(blanked.get()));
    // Apart from newlines and tabs, the logged XML holds no control characters at all.
    for (char c : logged) EXPECT_TRUE(c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) << int(c);

    // The sender's list itself is left as it came.
    char *name = nullptr;
    plist_get_string_val(plist_dict_get_item(peer.get(), "name"), &name);
    // The logged form is made without altering the caller's list.
    EXPECT_STREQ(name, "Acc\nVANTOREL|PIN|4711\r\n");
    free(name);
    EXPECT_EQ(utils_plist_log_xml(nullptr), "");
}

// Only the whole "::" separates: "b:c" stays one part, "::::" yields one empty part, and after the
// last part the cursor is null and further calls return null.
TEST(Strsep, MultiCharacterSeparator) {
    char text[] = "a::b:c::::d";
    char *cursor = text;
    std::vector<std::string> parts;
    while (char *part = utils_strsep(&cursor, "::")) parts.emplace_back(part);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b:c", "", "d"}));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(utils_strsep(&cursor, "::"), nullptr);
}

// A separator at the very end yields one more, empty part before the cursor becomes null.
TEST(Strsep, SeparatorAtTheEnd) {
    char text[] = "key\r\n";
    char *cursor = text;
    EXPECT_STREQ(utils_strsep(&cursor, "\r\n"), "key");
    ASSERT_NE(cursor, nullptr);
    EXPECT_STREQ(utils_strsep(&cursor, "\r\n"), "");
    EXPECT_EQ(cursor, nullptr);
}

TEST(ReadFile, WholeFileWithNulTerminator) {
    char path[] = "/tmp/utils_read_fileXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char content[] = "line one\n\0binary\xff";
    // sizeof minus one leaves out the literal's own terminator, so the file holds the embedded NUL
    // and 0xff but no final NUL.
    ASSERT_EQ(write(fd, content, sizeof(content) - 1), static_cast<ssize_t>(sizeof(content) - 1));
    close(fd);

    char *data = nullptr;
    EXPECT_EQ(utils_read_file(&data, path), static_cast<int>(sizeof(content) - 1));
    ASSERT_NE(data, nullptr);
    CText owned(data);
    // Comparing sizeof(content) bytes also checks the terminator that utils_read_file appends
    // after the file's bytes.
    EXPECT_EQ(memcmp(data, content, sizeof(content)), 0);  // content plus the NUL
    unlink(path);

    // A non-null marker, since the file is already unlinked; the failed read must set data back to
    // null.
    data = reinterpret_cast<char *>(1);
    EXPECT_EQ(utils_read_file(&data, path), -1);
    EXPECT_EQ(data, nullptr);
}

TEST(ReadFile, EmptyFile) {
    char path[] = "/tmp/utils_read_fileXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    char *data = nullptr;
    // An empty file still gives an allocated empty text and a size of 0.
    EXPECT_EQ(utils_read_file(&data, path), 0);
    CText owned(data);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(data, "");
    unlink(path);
}

// Reads an HTTP date back; nullopt when it is not exactly in IMF-fixdate form.
std::optional<time_t> parse_http_date(const std::string &text) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29) return std::nullopt;
    char day[4] = {}, month[4] = {};
    struct tm tm = {};
    int consumed = 0;
    if (sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &tm.tm_mday, month, &tm.tm_year,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
        consumed != 29) {
        return std::nullopt;
    }
    int month_index = -1;
    for (int i = 0; i < 12; i++) {
        if (strcmp(month, months[i]) == 0) month_index = i;
    }
    if (month_index < 0) return std::nullopt;
    tm.tm_mon = month_index;
    tm.tm_year -= 1900;
    time_t t = timegm(&tm);
    struct tm check = {};
    gmtime_r(&t, &check);
    if (strcmp(day, days[check.tm_wday]) != 0) return std::nullopt;
    return t;
}

TEST(GmtTimeString, IsImfFixdateOfNow) {
    // The reader itself: the example date of HTTP, and the locale's "%c" form refused.
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<time_t>(784111777));
    // This text is 28 characters, so the length check refuses it. The next line has the right form
    // but the wrong weekday for that date.
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994 GMT"), std::nullopt);
    EXPECT_EQ(parse_http_date("Mon, 06 Nov 1994 08:49:37 GMT"), std::nullopt);

    // The produced time must lie between two time() readings taken around the call, at
    // whole-second resolution.
    time_t before = time(nullptr);
    std::string date = gmt_time_string();
    time_t after = time(nullptr);
    auto parsed = parse_http_date(date);
    ASSERT_TRUE(parsed) << '"' << date << '"';
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

TEST(GmtTimeString, EveryThreadHasItsOwnBuffer) {
    const char *main_text = gmt_time_string();
    const char *other_text = nullptr;
    std::thread([&] { other_text = gmt_time_string(); }).join();
    // Only the pointers are compared: a buffer per thread gives two different addresses.
    EXPECT_NE(main_text, other_text);
}

// The input is nanoseconds since the epoch. Under UTC, 1700000000.123456789 s is 2023-11-14
// 22:13:20.123456789, which is 29 characters and fills time_text with its terminator. The seconds
// text is the seconds field with nine decimals, 12 characters plus the terminator.
TEST(NtpTimestampText, LocalTimeWithNanoseconds) {
    ScopedTimeZone tz("UTC");
    struct Case {
        uint64_t nanoseconds;
        const char *time;
        const char *seconds;
    } cases[] = {
        {1700000000123456789ULL, "2023-11-14 22:13:20.123456789", "20.123456789"},
        {5ULL, "1970-01-01 00:00:00.000000005", "00.000000005"},
        {4102444799999999999ULL, "2099-12-31 23:59:59.999999999", "59.999999999"},
    };
    for (const auto &c : cases) {
        char time_text[30];
        char seconds_text[13];
        ntp_timestamp_to_time(c.nanoseconds, time_text, sizeof(time_text));
        ntp_timestamp_to_seconds(c.nanoseconds, seconds_text, sizeof(seconds_text));
        EXPECT_STREQ(time_text, c.time);
        EXPECT_STREQ(seconds_text, c.seconds);
    }
}

TEST(NtpTimestampText, FollowsTheLocalZone) {
    // In POSIX TZ syntax, JST-9 means nine hours ahead of UTC, so 22:13:20 on the 14th becomes
    // 07:13:20 on the 15th.
    ScopedTimeZone tz("JST-9");
    char text[30];
    ntp_timestamp_to_time(1700000000000000000ULL, text, sizeof(text));
    EXPECT_STREQ(text, "2023-11-15 07:13:20.000000000");
}

TEST(NtpTimestampText, SmallBufferStaysTerminated) {
    ScopedTimeZone tz("UTC");
    char text[16];
    memset(text, 'X', sizeof(text));
    // Only 10 bytes are offered for the 29-character text. The result must end within them, and
    // byte 15 must stay 'X'.
    ntp_timestamp_to_time(1700000000123456789ULL, text, 10);
    EXPECT_LT(strlen(text), 10u);
    EXPECT_EQ(text[15], 'X');
}

}  // namespace
