// The responder's message handling: TXT entries, query parsing, answer
// selection and building, and the choice of interfaces.
#include "mdnsd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Building queries.

void put_u16(Bytes &b, uint16_t v) {
    // Writes big-endian, as DNS requires: 0x1234 becomes 0x12 then 0x34.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Encodes a dotted name as length-prefixed labels ending in a zero byte, so "x.local" becomes 1
// 'x' 5 'l' 'o' 'c' 'a' 'l' 0. An empty string yields only the terminating zero.
void put_name(Bytes &b, const std::string &dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

// Builds the 12-byte DNS header: the id, the flags and the question count, followed by zero
// answer, authority and additional counts.
Bytes header(uint16_t id, uint16_t flags, uint16_t questions) {
    Bytes b;
    put_u16(b, id);
    put_u16(b, flags);
    put_u16(b, questions);
    for (int i = 0; i < 3; i++) put_u16(b, 0);
    return b;
}

// Flags of zero mark the datagram as a query, and every question gets the same class. Setting the
// top bit of the class, as with 0x8001, asks for a unicast reply.
Bytes query(std::initializer_list<std::pair<std::string, uint16_t>> questions, uint16_t qclass = 1, uint16_t id = 0) {
    Bytes b = header(id, 0, static_cast<uint16_t>(questions.size()));
    for (const auto &[name, type] : questions) {
        put_name(b, name);
        put_u16(b, type);
        put_u16(b, qclass);
    }
    return b;
}

// A false return from the parser is recorded as a test failure, but whatever the parser left in q
// is still returned. The malformed-name cases rely on this to inspect the questions that were
// kept.
mdns_query parse(const Bytes &b) {
    mdns_query q;
    EXPECT_TRUE(mdns_parse_query(b, q));
    return q;
}

// ---- Reading answers.

struct Record {
    // Each field holds the value taken from the record's fixed fields; data is the raw record data
    // of rdlength bytes.
    std::string name;
    uint16_t type, rclass;
    uint32_t ttl;
    Bytes data;
    std::string target;  // PTR data or SRV target
};

struct Message {
    uint16_t id, flags;
    std::vector<std::string> questions;
    std::vector<Record> answers;
};

// Reads labels until the zero byte and leaves p just past it. Every read goes through at(), so a
// truncated message throws instead of reading past the end. A length of 64 or more would be a
// pointer or an extended label, which a built answer must never contain.
std::string read_name(const Bytes &b, size_t &p) {
    std::string name;
    while (b.at(p) != 0) {
        uint8_t len = b.at(p);
        EXPECT_LT(len, 64) << "answers are written without compression";
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char *>(&b.at(p + 1)), len);
        p += 1 + len;
    }
    p++;
    return name;
}

// Reads two bytes big-endian, the inverse of put_u16.
uint16_t u16(const Bytes &b, size_t p) { return static_cast<uint16_t>(b.at(p) << 8 | b.at(p + 1)); }

// Starts after the 12-byte header. Each question is a name followed by 4 bytes of type and class,
// which are skipped. Each answer is a name followed by 10 fixed bytes: type, class, a 32-bit TTL
// and the data length. Authority and additional records are never read, so a message that contains
// any fails the trailing-bytes check.
Message decode(const Bytes &b) {
    Message m{u16(b, 0), u16(b, 2), {}, {}};
    size_t p = 12;
    for (int i = 0; i < u16(b, 4); i++) {
        m.questions.push_back(read_name(b, p));
        p += 4;
    }
    for (int i = 0; i < u16(b, 6); i++) {
        Record r;
        r.name = read_name(b, p);
        r.type = u16(b, p);
        r.rclass = u16(b, p + 2);
        // The TTL is rebuilt from its two 16-bit halves, high half first.
        r.ttl = static_cast<uint32_t>(u16(b, p + 4)) << 16 | u16(b, p + 6);
        size_t len = u16(b, p + 8);
        p += 10;
        r.data.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + len));
        // The target is read from a copy of the offset so that p still moves by exactly the data
        // length. An SRV record's target comes after 6 bytes of priority, weight and port.
        size_t q = p;
        if (r.type == MDNS_TYPE_PTR) r.target = read_name(b, q);
        if (r.type == MDNS_TYPE_SRV) {
            q += 6;
            r.target = read_name(b, q);
        }
        p += len;
        m.answers.push_back(r);
    }
    EXPECT_EQ(p, b.size()) << "no trailing bytes";
    return m;
}

// ---- Fixtures.

mdnsd_service service(const char *type, const char *instance, uint16_t port, const std::string &txt_value = "v") {
    // The record starts zeroed, and both names are copied into its fixed arrays. It is marked
    // registered and gets one TXT entry "k=<txt_value>".
    mdnsd_service s{};
    strcpy(s.type, type);
    strcpy(s.instance, instance);
    s.port = port;
    s.registered = 1;
    EXPECT_EQ(mdnsd_txt_add(&s.txt, "k", txt_value.c_str()), 0);
    return s;
}

// Both fixtures use port 7000. Each instance name ends in its type, and that suffix is what lets
// selection match the instance name to its service.
const mdnsd_service AIRPLAY = service("_airplay._tcp.local", "Room._airplay._tcp.local", 7000);
const mdnsd_service RAOP = service("_raop._tcp.local", "0123456789AB@Room._raop._tcp.local", 7000);
const char HOST[] = "my-pc.local";

// Returns the address in network byte order, as it sits in s_addr; text that cannot be parsed
// leaves it zero.
uint32_t ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

mdns_answer answer(mdns_selection sel, uint32_t ttl = MDNSD_TTL, const mdnsd_service *airplay = &AIRPLAY,
                   const mdnsd_service *raop = &RAOP) {
    // Every answer names HOST at 10.200.0.1. The final null is the legacy query, which only the
    // one-shot test sets.
    return mdns_answer{airplay, raop, sel, HOST, ip("10.200.0.1"), ttl, nullptr};
}

// ---- TXT entries.

TEST(MdnsdTxt, AppendsEntriesWithinLimits) {
    mdnsd_txt txt{};
    // A null value still writes the key and '=': one length byte and then "pk=".
    EXPECT_EQ(mdnsd_txt_add(&txt, "pk", nullptr), 0);
    EXPECT_EQ(Bytes(txt.data, txt.data + txt.len), (Bytes{3, 'p', 'k', '='}));

    mdnsd_txt one{};
    // The length byte plus 255 bytes makes len 256. A 254-byte value would need a length of 256,
    // which one byte cannot hold, so the add is refused and len stays the same.
    const std::string v253(253, 'x');  // "k=" + 253 bytes = 255
    EXPECT_EQ(mdnsd_txt_add(&one, "k", v253.c_str()), 0);
    EXPECT_EQ(one.len, 256u);
    EXPECT_EQ(mdnsd_txt_add(&one, "k", (v253 + "x").c_str()), -1) << "an entry of 256 bytes";
    EXPECT_EQ(one.len, 256u);
    EXPECT_EQ(mdnsd_txt_add(&one, "k", v253.c_str()), 0);  // 512 bytes exactly
    EXPECT_EQ(one.len, 512u);
    // Even the shortest entry, "a=" with its length byte, would take the record past 512, so
    // nothing is appended.
    EXPECT_EQ(mdnsd_txt_add(&one, "a", ""), -1) << "the record would pass 512 bytes";
    EXPECT_EQ(one.len, 512u);
}

// ---- Query parsing.

TEST(MdnsParse, ReadsQuestionsAndUnicastBit) {
    // Names keep their case as sent, and wire holds the question's name in label form.
    mdns_query q = parse(query({{"_airplay._tcp.local", MDNS_TYPE_PTR}, {"My-PC.local", MDNS_TYPE_A}}, 1, 0x1234));
    EXPECT_EQ(q.id, 0x1234);
    EXPECT_FALSE(q.unicast);
    ASSERT_EQ(q.questions.size(), 2u);
    EXPECT_EQ(q.questions[0].name, "_airplay._tcp.local");
    EXPECT_EQ(q.questions[0].type, MDNS_TYPE_PTR);
    EXPECT_EQ(q.questions[1].name, "My-PC.local");
    Bytes wire;
    put_name(wire, "My-PC.local");
    EXPECT_EQ(q.questions[1].wire, wire);

    // The top bit of the class, 0x8000, is the unicast-response bit. The parser reports it and
    // treats the rest as class 1.
    EXPECT_TRUE(parse(query({{"x.local", MDNS_TYPE_A}}, 0x8001)).unicast);

    Bytes root = header(0, 0, 1);
    // The root name is a single zero byte, followed by type 1 and class 1, and it reads back as
    // ".".
    root.insert(root.end(), {0, 0, 1, 0, 1});
    EXPECT_EQ(parse(root).questions.at(0).name, ".");
}

TEST(MdnsParse, FollowsCompressionPointers) {
    Bytes b = header(0, 0, 3);
    // The label "_raop" occupies offsets 12 to 17, so offset 18 holds the length byte of "_tcp".
    put_name(b, "_raop._tcp.local");  // at offset 12
    put_u16(b, MDNS_TYPE_PTR);
    put_u16(b, 1);
    b.insert(b.end(), {4, 'R', 'o', 'o', 'm', 0xC0, 12});  // Room + pointer to the first name
    put_u16(b, MDNS_TYPE_SRV);
    put_u16(b, 1);
    // A pointer is 0xC0 plus an offset byte. Here it points at 18, so the name resolves to
    // "_tcp.local" without the "_raop" label.
    b.insert(b.end(), {0xC0, 18});  // pointer into the middle: "_tcp.local"
    put_u16(b, MDNS_TYPE_ANY);
    put_u16(b, 1);
    mdns_query q = parse(b);
    ASSERT_EQ(q.questions.size(), 3u);
    EXPECT_EQ(q.questions[1].name, "Room._raop._tcp.local");
    EXPECT_EQ(q.questions[1].type, MDNS_TYPE_SRV);
    EXPECT_EQ(q.questions[2].name, "_tcp.local");
    EXPECT_EQ(q.questions[2].type, MDNS_TYPE_ANY);
    Bytes wire;
    put_name(wire, "Room._raop._tcp.local");
    EXPECT_EQ(q.questions[1].wire, wire) << "the echoed question is written uncompressed";
}

// "ok.local" as the first question, then a second one made of the given bytes.
Bytes good_then(std::initializer_list<uint8_t> bad) {
    // "ok.local" takes 10 bytes and its type and class 4 more, so the bad bytes start at offset
    // 26.
    Bytes b = header(0, 0, 2);
    put_name(b, "ok.local");
    put_u16(b, MDNS_TYPE_A);
    put_u16(b, 1);
    b.insert(b.end(), bad);
    return b;
}

// The second question's name is a pointer to the last of `links` pointers,
// each pointing to the one before; the first points to "ok.local".
Bytes pointer_chain(int links) {
    // The chain starts at offset 32: the 12-byte header, 10 bytes of name, 4 of type and class,
    // then the second question's 2-byte pointer and 4 bytes of type and class. Each link is 2
    // bytes. For 20 links the question points at 70, and reaching the name takes 21 jumps.
    const size_t chain_at = 12 + 10 + 4 + 6;
    Bytes b = good_then({0xC0, static_cast<uint8_t>(chain_at + 2 * (links - 1)), 0, 1, 0, 1});
    b.insert(b.end(), {0xC0, 12});
    for (int i = 1; i < links; i++) b.insert(b.end(), {0xC0, static_cast<uint8_t>(chain_at + 2 * (i - 1))});
    return b;
}

TEST(MdnsParse, RejectsMalformedNamesSafely) {
    // Five labels of 60 bytes make a dotted name of 304 characters, which exceeds the 255 limit
    // even though every single label is valid.
    Bytes too_long = good_then({});
    for (int i = 0; i < 5; i++) {
        too_long.push_back(60);
        too_long.insert(too_long.end(), 60, static_cast<uint8_t>('a' + i));
    }
    too_long.insert(too_long.end(), {0, 0, 1, 0, 1});

    struct Case {
        const char *what;
        Bytes datagram;
    } cases[] = {
        {"pointer to itself", good_then({0xC0, 26, 0, 1, 0, 1})},
        {"pointer loop of two", good_then({0xC0, 28, 0xC0, 26})},
        {"pointer chain longer than 16", pointer_chain(20)},
        {"pointer past the end", good_then({0xC0, 0xFF, 0, 1, 0, 1})},
        {"pointer cut in half", good_then({0xC0})},
        {"label past the end", good_then({10, 'a', 'b'})},
        {"label without terminator", good_then({2, 'a', 'b'})},
        {"extended label type", good_then({0x41, 'a', 0, 0, 1, 0, 1})},
        {"type and class cut", good_then({1, 'a', 0, 0, 1})},
        {"more questions than present", good_then({})},
        {"name over 255 characters", too_long},
    };
    // Every case must still count as a parsed query, with the questions before the fault kept and
    // the bad question and anything after it dropped.
    for (const auto &c : cases) {
        mdns_query q = parse(c.datagram);
        ASSERT_EQ(q.questions.size(), 1u) << c.what << ": the question before the fault is kept";
        EXPECT_EQ(q.questions[0].name, "ok.local") << c.what;
    }
    // A chain of 10 links stays within the limit, so the name is followed all the way back to
    // "ok.local".
    mdns_query chained = parse(pointer_chain(10));
    ASSERT_EQ(chained.questions.size(), 2u);
    EXPECT_EQ(chained.questions[1].name, "ok.local");
}

TEST(MdnsParse, IgnoresShortDatagramsAndResponses) {
    mdns_query q;
    // Eleven bytes cannot hold the 12-byte header. Flags of 0x8400 mark a response, which the
    // parser refuses.
    EXPECT_FALSE(mdns_parse_query(Bytes(11, 0), q));
    EXPECT_FALSE(mdns_parse_query(header(0, 0x8400, 0), q));
    // A query with no questions is accepted, and it leaves the question list empty.
    EXPECT_TRUE(mdns_parse_query(header(0, 0, 0), q));
    EXPECT_TRUE(q.questions.empty());
}

// ---- Answer selection.

TEST(MdnsSelect, MatchesNamesAndTypes) {
    mdnsd_service raop_off = RAOP;
    // A service that is not registered must be left out, even when its type or the service list is
    // asked for.
    raop_off.registered = 0;
    struct Case {
        const char *what;
        std::string name;
        uint16_t type;
        const mdnsd_service *raop;
        mdns_selection expected;
    } cases[] = {
        {"service list", "_services._dns-sd._udp.local", MDNS_TYPE_PTR, &RAOP, {true, true, false}},
        {"service list, RAOP withdrawn", "_services._dns-sd._udp.local", MDNS_TYPE_ANY, &raop_off, {true, false, false}},
        {"AirPlay type", "_AIRPLAY._tcp.local", MDNS_TYPE_PTR, &RAOP, {true, false, true}},
        {"AirPlay instance TXT", "room._airplay._tcp.local", MDNS_TYPE_TXT, &RAOP, {true, false, true}},
        {"RAOP instance SRV", "0123456789AB@Room._raop._tcp.local", MDNS_TYPE_SRV, &RAOP, {false, true, true}},
        {"RAOP withdrawn", "_raop._tcp.local", MDNS_TYPE_PTR, &raop_off, {false, false, false}},
        {"host A", "MY-PC.local", MDNS_TYPE_A, &RAOP, {false, false, true}},
        {"host AAAA", "my-pc.local", MDNS_TYPE_AAAA, &RAOP, {false, false, true}},
        {"type asked as A", "_airplay._tcp.local", MDNS_TYPE_A, &RAOP, {false, false, false}},
        {"instance asked as PTR", "Room._airplay._tcp.local", MDNS_TYPE_PTR, &RAOP, {false, false, false}},
        {"someone else", "other.local", MDNS_TYPE_ANY, &RAOP, {false, false, false}},
    };
    // Each expected triple is {airplay, raop, host}. Names match regardless of case. Asking for an
    // instance's SRV or TXT also selects the host, because the host record goes with the
    // instance's records.
    for (const auto &c : cases) {
        mdns_selection s = mdns_select_answers(parse(query({{c.name, c.type}})), AIRPLAY, *c.raop, HOST);
        EXPECT_EQ(s.airplay, c.expected.airplay) << c.what;
        EXPECT_EQ(s.raop, c.expected.raop) << c.what;
        EXPECT_EQ(s.host, c.expected.host) << c.what;
    }
}

// ---- Answer building.

TEST(MdnsBuild, BothServicesAndHostInOneMessage) {
    auto messages = mdns_build_answer(answer({true, true, true}));
    ASSERT_EQ(messages.size(), 1u);
    Message m = decode(messages[0]);
    EXPECT_EQ(m.id, 0);
    // 0x8400 marks the message as an authoritative response. The id is zero and no question is
    // echoed because this answer goes out by multicast.
    EXPECT_EQ(m.flags, 0x8400);
    EXPECT_TRUE(m.questions.empty());
    // Each service contributes four records in a fixed order: the service-list PTR, the type PTR,
    // SRV and TXT. The host's A record comes last.
    ASSERT_EQ(m.answers.size(), 9u);
    struct Expect {
        const char *name;
        uint16_t type, rclass;
        uint32_t ttl;
        const char *target;
    } expected[] = {
        {"_services._dns-sd._udp.local", MDNS_TYPE_PTR, 1, 4500, "_airplay._tcp.local"},
        {"_airplay._tcp.local", MDNS_TYPE_PTR, 1, 4500, "Room._airplay._tcp.local"},
        {"Room._airplay._tcp.local", MDNS_TYPE_SRV, 0x8001, 120, HOST},
        {"Room._airplay._tcp.local", MDNS_TYPE_TXT, 0x8001, 4500, ""},
        {"_services._dns-sd._udp.local", MDNS_TYPE_PTR, 1, 4500, "_raop._tcp.local"},
        {"_raop._tcp.local", MDNS_TYPE_PTR, 1, 4500, "0123456789AB@Room._raop._tcp.local"},
        {"0123456789AB@Room._raop._tcp.local", MDNS_TYPE_SRV, 0x8001, 120, HOST},
        {"0123456789AB@Room._raop._tcp.local", MDNS_TYPE_TXT, 0x8001, 4500, ""},
        {HOST, MDNS_TYPE_A, 0x8001, 120, ""},
    };
    // Shared PTR records use class 1. Unique records carry 0x8001, where the top bit is the
    // cache-flush bit. SRV and A get a TTL of 120 and all other records 4500.
    for (size_t i = 0; i < 9; i++) {
        const Record &r = m.answers[i];
        EXPECT_EQ(r.name, expected[i].name) << i;
        EXPECT_EQ(r.type, expected[i].type) << i;
        EXPECT_EQ(r.rclass, expected[i].rclass) << i;
        EXPECT_EQ(r.ttl, expected[i].ttl) << i;
        EXPECT_EQ(r.target, expected[i].target) << i;
    }
    // The SRV data starts with zero priority and zero weight, then port 7000 as 0x1B58.
    EXPECT_EQ(Bytes(m.answers[2].data.begin(), m.answers[2].data.begin() + 6), (Bytes{0, 0, 0, 0, 0x1B, 0x58}));
    EXPECT_EQ(m.answers[3].data, Bytes(AIRPLAY.txt.data, AIRPLAY.txt.data + AIRPLAY.txt.len));
    // The address is written in network order, exactly as it sits in s_addr.
    EXPECT_EQ(m.answers[8].data, (Bytes{10, 200, 0, 1}));
}

TEST(MdnsBuild, GoodbyeHasZeroTtlAndNoHost) {
    // A TTL of zero tells caches to drop the records. The AirPlay slot is given the RAOP service
    // here, and because the host is not selected, no A record follows.
    auto messages = mdns_build_answer(answer({true, false, false}, 0, &RAOP, nullptr));
    ASSERT_EQ(messages.size(), 1u);
    Message m = decode(messages[0]);
    ASSERT_EQ(m.answers.size(), 4u);
    for (const auto &r : m.answers) EXPECT_EQ(r.ttl, 0u) << r.name;
    EXPECT_EQ(m.answers[1].target, RAOP.instance);
}

TEST(MdnsBuild, SplitsLargeAnswersAndSkipsWhatCannotBeSent) {
    const std::string big(250, 'x');
    mdnsd_service a = AIRPLAY, r = RAOP;
    // Each service gets two entries of 253 bytes ("a=" plus 250 bytes plus the length byte), 506
    // bytes of TXT in all.
    for (auto *s : {&a, &r}) {
        s->txt.len = 0;
        ASSERT_EQ(mdnsd_txt_add(&s->txt, "a", big.c_str()), 0);
        ASSERT_EQ(mdnsd_txt_add(&s->txt, "b", big.c_str()), 0);
    }
    auto messages = mdns_build_answer(answer({true, true, true}, MDNSD_TTL, &a, &r));
    // The records of the two services exceed 1200 bytes together, so the answer is split into one
    // message per service, and the host record ends the second message.
    ASSERT_EQ(messages.size(), 2u) << "over 1200 bytes together: one message per service";
    EXPECT_EQ(decode(messages[0]).answers.size(), 5u);
    EXPECT_EQ(decode(messages[1]).answers.back().name, HOST);

    mdns_answer no_address = answer({false, false, true});
    // An address of zero means no A record can be written. A host-only answer then produces no
    // message at all instead of an empty one.
    no_address.address = 0;
    EXPECT_TRUE(mdns_build_answer(no_address).empty());
    EXPECT_EQ(decode(mdns_build_answer(answer({false, false, true}))[0]).answers.size(), 1u);

    mdnsd_service unregistered = AIRPLAY;
    unregistered.registered = 0;
    // An unregistered service is skipped even when selected, so nothing is left to send.
    EXPECT_TRUE(mdns_build_answer(answer({true, false, false}, MDNSD_TTL, &unregistered, &RAOP)).empty());
}

TEST(MdnsBuild, OneShotAnswerEchoesIdAndQuestionWithoutCacheFlush) {
    mdns_query q = parse(query({{"My-PC.local", MDNS_TYPE_A}}, 1, 0xBEEF));
    mdns_answer a = answer({false, false, true});
    // A legacy query switches the answer to one-shot form: the reply echoes its id and question.
    a.legacy = &q;
    Message m = decode(mdns_build_answer(a).at(0));
    EXPECT_EQ(m.id, 0xBEEF);
    EXPECT_EQ(m.questions, std::vector<std::string>{"My-PC.local"});
    ASSERT_EQ(m.answers.size(), 1u);
    // A one-shot answer has no cache-flush bit, so the class is plain IN.
    EXPECT_EQ(m.answers[0].rclass, MDNS_CLASS_IN);
}

// ---- Interfaces.

compat_adapter adapter(const char *name, const char *address, unsigned prefix, bool gateway,
                       unsigned type = COMPAT_IF_TYPE_ETHERNET) {
    // Builds an adapter that is up and multicast-capable, with one IPv4 address and the given
    // prefix length.
    return compat_adapter{name, type, true, true, gateway, {{ip(address), prefix}}};
}

// Renders each chosen interface as "address/mask", using the first MDNSD_MAX_INTERFACES slots of
// out.
std::vector<std::string> chosen(const std::vector<compat_adapter> &adapters) {
    mdns_interface out[MDNSD_MAX_INTERFACES];
    size_t n = mdns_choose_interfaces(adapters, out);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; i++) {
        char a[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &out[i].address, a, sizeof(a));
        inet_ntop(AF_INET, &out[i].mask, m, sizeof(m));
        names.push_back(std::string(a) + "/" + m);
    }
    return names;
}

TEST(MdnsInterfaces, ChoosesInPasses) {
    compat_adapter down = adapter("eth9", "10.9.9.9", 24, true);
    down.up = false;
    compat_adapter no_multicast = adapter("eth8", "10.8.8.8", 24, true);
    no_multicast.multicast = false;
    compat_adapter two_addresses = adapter("eth2", "0.0.0.0", 24, false);
    two_addresses.ipv4.push_back({ip("10.2.0.2"), 16});
    two_addresses.ipv4.push_back({ip("10.2.0.3"), 16});
    struct Case {
        const char *what;
        std::vector<compat_adapter> adapters;
        std::vector<std::string> expected;
    } cases[] = {
        {"two LANs and a container bridge",
         {adapter("eth0", "192.168.1.7", 24, true), adapter("docker0", "172.17.0.1", 16, true),
          adapter("wlan0", "10.0.0.5", 8, true, COMPAT_IF_TYPE_IEEE80211)},
         {"192.168.1.7/255.255.255.0", "10.0.0.5/255.0.0.0"}},
        {"gateway adapters first", {adapter("eth0", "192.168.1.7", 24, false), adapter("eth1", "10.1.1.1", 24, true)},
         {"10.1.1.1/255.255.255.0"}},
        {"only an adapter without gateway", {adapter("eth0", "192.168.1.7", 24, false)}, {"192.168.1.7/255.255.255.0"}},
        {"tunnels, PPP and skipped names only in the last pass",
         {adapter("tun0", "10.8.0.2", 24, true, COMPAT_IF_TYPE_TUNNEL), adapter("ppp0", "10.64.0.1", 32, true, COMPAT_IF_TYPE_PPP),
          adapter("veth1", "10.200.0.1", 0, false)},
         {"10.8.0.2/255.255.255.0", "10.64.0.1/255.255.255.255", "10.200.0.1/0.0.0.0"}},
        {"never loopback, down or without multicast",
         {adapter("lo", "127.0.0.1", 8, false, COMPAT_IF_TYPE_SOFTWARE_LOOPBACK), down, no_multicast}, {}},
        {"first non-zero address, no address twice",
         {two_addresses, adapter("br0", "10.2.0.2", 16, false)}, {"10.2.0.2/255.255.0.0"}},
    };
    for (const auto &c : cases) EXPECT_EQ(chosen(c.adapters), c.expected) << c.what;

    std::vector<compat_adapter> many;
    for (int i = 0; i < 10; i++) many.push_back(adapter(("eth" + std::to_string(i)).c_str(), ("10.0." + std::to_string(i) + ".1").c_str(), 24, true));
    // Ten eligible adapters are capped at 8 chosen interfaces.
    EXPECT_EQ(chosen(many).size(), 8u);
}

TEST(MdnsInterfaces, FindsTheQueriersNetwork) {
    mdns_interface ifaces[] = {{ip("10.0.0.5"), ip("255.0.0.0")}, {ip("192.168.1.7"), ip("255.255.255.0")},
                               {ip("172.16.0.1"), 0}};
    EXPECT_EQ(mdns_interface_for_peer(ifaces, 3, ip("192.168.1.20")), &ifaces[1]);
    EXPECT_EQ(mdns_interface_for_peer(ifaces, 3, ip("10.99.1.1")), &ifaces[0]);
    EXPECT_EQ(mdns_interface_for_peer(ifaces, 3, ip("192.168.2.20")), nullptr);
    EXPECT_EQ(mdns_interface_for_peer(ifaces, 3, ip("172.16.0.9")), nullptr) << "a zero mask holds no network";
    // A count of zero finds nothing, whatever the array holds.
    EXPECT_EQ(mdns_interface_for_peer(ifaces, 0, ip("10.0.0.1")), nullptr);
}

// ---- Pacing of multicast answers.

TEST(MdnsRecentAnswers, SameAnswerOnceASecond) {
    // Admission depends on the exact bytes of the messages. The host answer with a moved address
    // is therefore a different answer even though the names are the same.
    auto services = mdns_build_answer(answer({true, false, true}));
    auto host = mdns_build_answer(answer({false, false, true}));
    mdns_answer moved = answer({false, false, true});
    moved.address = ip("10.200.0.9");
    auto host_moved = mdns_build_answer(moved);
    // Times are in nanoseconds, so one millisecond is 1000000.
    const uint64_t ms = 1000000;
    const uint64_t start = 5000 * ms;  // the monotonic clock starts anywhere
    struct Step {
        uint64_t at_ms;
        const std::vector<Bytes> *messages;
        bool admitted;
    } steps[] = {
        {0, &services, true},
        {1, &services, false},
        {2, &host, true},          // another set of records
        {3, &host_moved, true},    // the same names with other data
        {999, &services, false},
        {1000, &services, true},   // a full second since it went out
        {1001, &host, false},
        {1002, &host, true},
        {1500, &services, false},  // held by the second sending, not the first
    };
    mdns_recent_answers recent;
    // Each step checks whether the messages are admitted at that time. A repeat within 999 ms is
    // refused, and one at exactly 1000 ms is let through. For example, the host answer sent at 2
    // ms is refused at 1001 ms, after 999 ms, and admitted at 1002 ms.
    for (const auto &step : steps)
        EXPECT_EQ(mdns_recent_answers_admit(recent, *step.messages, start + step.at_ms * ms), step.admitted)
            << "at " << step.at_ms << " ms";
    // Only the answers of the last second stay.
    EXPECT_TRUE(mdns_recent_answers_admit(recent, host_moved, start + 5000 * ms));
    // Five seconds on, every older entry has expired, and only the answer just admitted is left.
    EXPECT_EQ(recent.entries.size(), 1u);
}

}  // namespace
