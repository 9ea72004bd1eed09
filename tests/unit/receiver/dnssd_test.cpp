// The service record: creation errors, names, features and the two TXT records.
#include "dnssd.h"
#include "dnssd_mdnsd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char HW[] = "\x01\x23\x45\x67\x89\xAB";
const char PK[] = "b07bc8a5e3d4f60fe8e4d3a6c92c8b5d2c6b0b1fe7f0a9f7e1d3c5b7a9f1e3d5";

struct RecordDeleter {
    // Lets Record free its service with dnssd_destroy; RejectsBadNamesAndAddresses also shows
    // destroy accepting null.
    void operator()(dnssd_service *d) const { dnssd_destroy(d); }
};
using Record = std::unique_ptr<dnssd_service, RecordDeleter>;

Record make_record(const std::string &name, uint8_t pin_pw = 0) {
    // error starts at -5 so the check proves dnssd_init wrote 0. pin_pw chooses the password mode
    // that PasswordModesAndMissingKey checks.
    int error = -5;
    Record d(dnssd_init(name.c_str(), static_cast<int>(name.size()), HW, 6, pin_pw, &error));
    EXPECT_EQ(error, 0);
    return d;
}

// The TXT record's entries as "key=value" texts, checking every length byte.
std::vector<std::string> entries(const char *txt, int len) {
    std::vector<std::string> out;
    for (int p = 0; p < len;) {
        // The length byte is read as unsigned, so lengths up to 255 work. An entry that runs past
        // len fails the test before the text is taken.
        int n = static_cast<uint8_t>(txt[p]);
        EXPECT_LE(p + 1 + n, len);
        out.emplace_back(txt + p + 1, static_cast<size_t>(n));
        p += 1 + n;
    }
    return out;
}

std::vector<std::string> raop_txt(dnssd_service *d) {
    // The record is built for one service type before it is read, and the build must return 0.
    EXPECT_EQ(dnssd_private_build_txt(d, DNSSD_RAOP), 0);
    int len = 0;
    const char *txt = dnssd_get_raop_txt(d, &len);
    return entries(txt, len);
}

std::vector<std::string> airplay_txt(dnssd_service *d) {
    EXPECT_EQ(dnssd_private_build_txt(d, DNSSD_AIRPLAY), 0);
    int len = 0;
    const char *txt = dnssd_get_airplay_txt(d, &len);
    return entries(txt, len);
}

std::string value_of(const std::vector<std::string> &txt, const std::string &key) {
    // Matches key followed by = at the start of an entry only. An absent entry returns
    // "<missing>", which keeps it apart from an entry with an empty value.
    for (const auto &e : txt)
        if (e.rfind(key + "=", 0) == 0) return e.substr(key.size() + 1);
    return "<missing>";
}

TEST(DnssdInit, RejectsBadNamesAndAddresses) {
    const std::string long_name(240, 'x');
    const std::string long_label(60, 'x');  // fits 255 but not one 63-byte label with the address prefix
    struct Case {
        const char *what;
        const char *name;
        int name_len;
        int hw_len;
        int expected;
    } cases[] = {
        {"plain name", "Taviro", 6, 6, DNSSD_ERROR_NOERROR},
        {"no address", "Taviro", 6, 0, DNSSD_ERROR_NOERROR},
        {"exactly .local", ".local", 6, 6, DNSSD_ERROR_BADNAME},
        {"length shorter than text", "Taviro", 5, 6, DNSSD_ERROR_BADNAME},
        {"length longer than text", "Taviro", 7, 6, DNSSD_ERROR_BADNAME},
        {"terminator inside", "Tav\0iro", 7, 6, DNSSD_ERROR_BADNAME},
        {"negative length", "Taviro", -1, 6, DNSSD_ERROR_BADNAME},
        {"null name", nullptr, 0, 6, DNSSD_ERROR_BADNAME},
        {"seven-byte address", "Taviro", 6, 7, DNSSD_ERROR_HWADDRLEN},
        {"instance over 255", long_name.c_str(), 240, 6, DNSSD_ERROR_HWADDRLEN},
        {"label over 63", long_label.c_str(), 60, 6, DNSSD_ERROR_HWADDRLEN},
        {"empty label", "a..b", 4, 6, DNSSD_ERROR_HWADDRLEN},
    };
    const char hw7[] = "\x01\x02\x03\x04\x05\x06\x07";
    for (const auto &c : cases) {
        // error starts at 99 so each case proves the call wrote it, and a service must come back
        // exactly when the error is 0.
        int error = 99;
        Record d(dnssd_init(c.name, c.name_len, hw7, c.hw_len, 0, &error));
        EXPECT_EQ(error, c.expected) << c.what;
        EXPECT_EQ(d != nullptr, c.expected == 0) << c.what;
    }
    // The error pointer is optional.
    EXPECT_EQ(dnssd_init(".local", 6, HW, 6, 0, nullptr), nullptr);
    dnssd_destroy(nullptr);
}

TEST(DnssdInit, CutsNameBeforeLocalAndKeepsAddress) {
    // The trailing .local is cut from the name. The RAOP instance puts the address text and @
    // before the name, while the other instance uses the name alone.
    Record d = make_record("Living Room.local");
    ASSERT_TRUE(d);
    int name_len = 0, hw_len = 0;
    const char *name = dnssd_get_name(d.get(), &name_len);
    const char *hw = dnssd_get_hw_addr(d.get(), &hw_len);
    EXPECT_EQ(std::string(name, static_cast<size_t>(name_len)), "Living Room");
    EXPECT_EQ(std::string(hw, static_cast<size_t>(hw_len)), std::string(HW, 6));
    EXPECT_STREQ(dnssd_private_instance(d->priv, DNSSD_RAOP), "0123456789AB@Living Room._raop._tcp.local");
    EXPECT_STREQ(dnssd_private_instance(d->priv, DNSSD_AIRPLAY), "Living Room._airplay._tcp.local");
}

TEST(DnssdFeatures, SetsAndClearsBitsOnlyInRange) {
    Record d = make_record("Taviro");
    ASSERT_TRUE(d);
    EXPECT_EQ(dnssd_get_airplay_features(d.get()), 0x5A7FFEE6u);
    // The default features fit in 32 bits, so bit 42 appears in the high word after the comma: 42
    // - 32 = 10, and 1 << 10 = 0x400.
    dnssd_set_airplay_features(d.get(), 42, 1);
    EXPECT_EQ(value_of(raop_txt(d.get()), "ft"), "0x5A7FFEE6,0x400");
    EXPECT_EQ(value_of(airplay_txt(d.get()), "features"), "0x5A7FFEE6,0x400");
    // Bits 64 and -1 are out of range, and values other than 0 and 1 are ignored, so only bit 42
    // (0x40000000000) has changed.
    for (auto [bit, value] : {std::pair{64, 1}, {-1, 1}, {3, 2}, {3, -1}}) dnssd_set_airplay_features(d.get(), bit, value);
    EXPECT_EQ(dnssd_get_airplay_features(d.get()), 0x40000000000ull | 0x5A7FFEE6u);
    // Clearing bit 1 turns the low E6 into E4, and bit 63 sets the top bit of the high word.
    dnssd_set_airplay_features(d.get(), 1, 0);
    dnssd_set_airplay_features(d.get(), 63, 1);
    EXPECT_EQ(dnssd_get_airplay_features(d.get()), 0x8000040000000000ull | 0x5A7FFEE4u);
}

TEST(DnssdTxt, RaopRecordHasEveryEntryInOrder) {
    Record d = make_record("Taviro", 1);
    ASSERT_TRUE(d);
    dnssd_set_pk(d.get(), PK);
    // Order matters as well as values. Pin mode 1 gives pw=true and sf=0x8c.
    const std::vector<std::string> expected = {
        "ch=2", "cn=0,1,2,3", "da=true", "et=0,3,5", "vv=2", "ft=0x5A7FFEE6,0x0", "am=AppleTV3,2",
        "md=0,1,2", "rhd=5.6.0.0", "pw=true", "sr=44100", "ss=16", "sv=false", "tp=UDP", "txtvers=1",
        "sf=0x8c", "vs=220.68", "vn=65537", std::string("pk=") + PK,
    };
    EXPECT_EQ(raop_txt(d.get()), expected);
}

TEST(DnssdTxt, AirplayRecordHasEveryEntryInOrder) {
    Record d = make_record("Taviro", 0);
    ASSERT_TRUE(d);
    dnssd_set_pk(d.get(), PK);
    const std::vector<std::string> expected = {
        "deviceid=01:23:45:67:89:ab", "features=0x5A7FFEE6,0x0", "pw=false", "flags=0x4", "model=AppleTV3,2",
        std::string("pk=") + PK, "pi=2e388006-13ba-4041-9a67-25dd4a43d536", "srcvers=220.68", "vv=2",
    };
    EXPECT_EQ(airplay_txt(d.get()), expected);
}

TEST(DnssdTxt, PasswordModesAndMissingKey) {
    struct Case {
        uint8_t mode;
        const char *raop_pw, *sf, *airplay_pw;
    } cases[] = {
        {0, "false", "0x4", "false"},
        {1, "true", "0x8c", "true"},
        {2, "true", "0x84", "true"},
        {3, "true", "0x84", "true"},
        {4, "false", "0x4", "true"},
    };
    for (const auto &c : cases) {
        Record d = make_record("Taviro", c.mode);
        ASSERT_TRUE(d);
        auto raop = raop_txt(d.get());
        auto airplay = airplay_txt(d.get());
        EXPECT_EQ(value_of(raop, "pw"), c.raop_pw) << int(c.mode);
        EXPECT_EQ(value_of(raop, "sf"), c.sf) << int(c.mode);
        EXPECT_EQ(value_of(airplay, "pw"), c.airplay_pw) << int(c.mode);
        // No public key set: the entry is there with an empty value.
        EXPECT_EQ(value_of(raop, "pk"), "");
        EXPECT_EQ(value_of(airplay, "pk"), "");
    }
}

TEST(DnssdHostName, CleansComputerName) {
    struct Case {
        const char *computer;
        std::string host;
    } cases[] = {
        {"my_pc.example.org", "my-pc.local"},
        {"Office-PC2", "Office-PC2.local"},
        {"a b!c", "a-b-c.local"},
        {"", "Taviro.local"},
        {nullptr, "Taviro.local"},
        {".hidden", "Taviro.local"},
        {"bücher", "b--cher.local"},
    };
    // Characters other than letters, digits and hyphens become -, and the name is cut at its first
    // dot; an empty result, null included, falls back to the default name. Each of the two UTF-8
    // bytes of ü becomes its own -.
    for (const auto &c : cases) EXPECT_EQ(dnssd_clean_host_name(c.computer), c.host) << (c.computer ? c.computer : "null");
    // One DNS label holds at most 63 bytes.
    EXPECT_EQ(dnssd_clean_host_name(std::string(100, 'h').c_str()), std::string(63, 'h') + ".local");
}

TEST(DnssdErrorText, PrintsAdviceAndSocketError) {
    const std::string advice =
        "*** dnssd_implementation: internal, mdnsd\n"
        "setup or start of self-contained mDNSResponder (lib/mdnsd) failed; check UDP port 5353 and multicast access";
    // A code of -1 prints only the advice. With -98 the output also names socket error 98 and the
    // system's text for it.
    int code = -1;
    testing::internal::CaptureStdout();
    dnssd_error_text(&code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), advice);
    code = -98;
    testing::internal::CaptureStdout();
    dnssd_error_text(&code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), advice + "Socket error 98: Address already in use\n");
}

}  // namespace
