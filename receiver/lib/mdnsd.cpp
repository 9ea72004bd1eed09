/*
 * Answers IPv4 multicast DNS queries for two service records and a host address, and announces or
 * withdraws them on request. A background thread polls one UDP socket on port 5353, parses each
 * query, selects the records it asks for and builds the response datagrams by hand. Answers go to
 * the group on every chosen interface and, for unicast or one-shot queriers on a local network,
 * straight back to the sender. One mutex serialises the thread's handling against the public
 * calls; goodbyes can be prepared while the responder exists and sent later over a socket of their
 * own.
 */
#include "mdnsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

constexpr uint16_t MDNS_PORT = 5353;
constexpr const char *MDNS_GROUP = "224.0.0.251";
constexpr const char *SERVICES_NAME = "_services._dns-sd._udp.local";
constexpr const char *DEFAULT_HOST_NAME = "Taviro.local";
constexpr size_t HEADER_SIZE = 12;
// Caps the compression pointers one name may follow, so pointers that loop into each other end the
// read instead of spinning forever.
constexpr int MAX_POINTER_JUMPS = 16;
// Above this size the two services' records go out as separate messages instead of one combined
// answer.
constexpr size_t COMBINED_MESSAGE_MAX = 1200;
constexpr uint32_t SHORT_TTL = 120;  // SRV and A records, which name a host that may move
constexpr int POLL_INTERVAL_MS = 250;
constexpr uint64_t ANSWER_INTERVAL_NS = 1000000000;  // the same multicast answer at most once a second

// Virtual, container, VPN and tunnel adapters by their kernel name prefix:
// senders on the LAN cannot reach addresses behind them.
constexpr std::string_view SKIPPED_PREFIXES[] = {
    "docker", "br-", "veth", "virbr", "vboxnet", "vmnet", "tun", "tap", "wg", "tailscale", "zt",
    "lxcbr", "lxdbr", "podman", "cni",
};

// Matches by prefix and case-sensitively, so "tun0" and "wg1" are skipped alike.
bool skipped_name(const std::string &name) {
    return std::any_of(std::begin(SKIPPED_PREFIXES), std::end(SKIPPED_PREFIXES),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

enum class Pass { WithGateway, WithoutGateway, AnyMulticast };

// Every pass needs an up, non-loopback adapter with multicast; only the last lets tunnel, PPP and
// skipped-name adapters through, and only the first demands a gateway.
bool accepted(const compat_adapter &a, Pass pass) {
    if (!a.up || a.if_type == COMPAT_IF_TYPE_SOFTWARE_LOOPBACK || !a.multicast) return false;
    if (pass == Pass::AnyMulticast) return true;
    if (a.if_type == COMPAT_IF_TYPE_TUNNEL || a.if_type == COMPAT_IF_TYPE_PPP || skipped_name(a.name)) return false;
    return pass == Pass::WithoutGateway || a.has_gateway;
}

uint32_t mask_of_prefix(unsigned prefix) {
    if (prefix == 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

bool name_equals(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// ---- Reading queries.

uint16_t read_u16(std::span<const uint8_t> d, size_t pos) { return static_cast<uint16_t>(d[pos] << 8 | d[pos + 1]); }

// The labels of an uncompressed name joined by "."; "." for the root.
std::string dotted_name(const std::vector<uint8_t> &wire) {
    std::string name;
    for (size_t p = 0; p < wire.size() && wire[p] != 0; p += 1 + wire[p]) {
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char *>(&wire[p + 1]), wire[p]);
    }
    return name.empty() ? std::string(".") : name;
}

// Reads the name at pos, following compression pointers that point inside the
// datagram, and moves pos past the name's bytes in place.
bool read_name(std::span<const uint8_t> d, size_t &pos, mdns_question &q) {
    // Only bytes at the original position count toward pos; once a pointer is taken, the bytes
    // reached through it do not. Fails on truncation, a pointer outside the datagram, too many
    // pointers, or dotted text over MDNSD_NAME_MAX.
    size_t p = pos;
    bool jumped = false;
    int jumps = 0;
    size_t text_len = 0;
    for (;;) {
        if (p >= d.size()) return false;
        uint8_t len = d[p];
        if ((len & 0xC0) == 0xC0) {
            if (p + 1 >= d.size() || ++jumps > MAX_POINTER_JUMPS) return false;
            // The low six bits of the first byte and all of the second form a 14-bit offset from
            // the datagram start: C0 0C points at offset 12, just past the header.
            size_t target = static_cast<size_t>(len & 0x3F) << 8 | d[p + 1];
            if (target >= d.size()) return false;
            if (!jumped) pos = p + 2;
            jumped = true;
            p = target;
            continue;
        }
        if (len > 63) return false;  // the extended label types are not names
        if (len == 0) {
            if (!jumped) pos = p + 1;
            break;
        }
        if (p + 1 + len > d.size()) return false;
        // Counts the text as it will be dotted: labels "a" then "bc" give 1, then 1 + 1 + 2 = 4
        // for "a.bc".
        text_len += (text_len ? 1 : 0) + len;
        if (text_len > MDNSD_NAME_MAX) return false;
        q.wire.insert(q.wire.end(), &d[p], &d[p + 1 + len]);
        p += 1 + len;
    }
    // The stored name is fully expanded, with no pointers, so it can be echoed alone into a legacy
    // answer's question section.
    q.wire.push_back(0);
    q.name = dotted_name(q.wire);
    return true;
}

// ---- Writing answers.

class MessageWriter {
public:
    // The counts start at zero; finish patches the question and answer counts at offsets 4 and 6
    // once they are known.
    explicit MessageWriter(uint16_t id) {
        u16(id);
        u16(0x8400);  // response, authoritative
        for (int i = 0; i < 4; i++) u16(0);
    }

    void u16(uint16_t v) { bytes({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void bytes(std::span<const uint8_t> data) {
        // A write that would pass MDNSD_PACKET_MAX is dropped and marks the writer failed; ok_
        // never turns true again, and callers discard a failed message.
        if (buf_.size() + data.size() > MDNSD_PACKET_MAX) {
            ok_ = false;
            return;
        }
        buf_.insert(buf_.end(), data.begin(), data.end());
    }
    void bytes(std::initializer_list<uint8_t> data) { bytes(std::span<const uint8_t>(data.begin(), data.size())); }

    // Label by label, uncompressed.
    void name(std::string_view dotted) {
        if (!mdns_name_fits(dotted)) {
            ok_ = false;
            return;
        }
        while (!dotted.empty() && dotted != ".") {
            size_t dot = dotted.find('.');
            std::string_view label = dotted.substr(0, dot);
            bytes({static_cast<uint8_t>(label.size())});
            bytes(std::span(reinterpret_cast<const uint8_t *>(label.data()), label.size()));
            dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
        }
        bytes({0});
    }

    // One resource record; data writes its payload, whose length is filled in after.
    template <typename Data>
    void record(std::string_view owner, uint16_t type, uint16_t rclass, uint32_t ttl, Data data) {
        name(owner);
        u16(type);
        u16(rclass);
        u32(ttl);
        // The length field is written as zero and patched from the bytes data() added: an A
        // record's four address bytes give 4. A failed write leaves the record uncounted.
        size_t length_at = buf_.size();
        u16(0);
        data();
        if (!ok_) return;
        size_t length = buf_.size() - length_at - 2;
        buf_[length_at] = static_cast<uint8_t>(length >> 8);
        buf_[length_at + 1] = static_cast<uint8_t>(length);
        answers_++;
    }

    void question(const mdns_question &q) {
        bytes(q.wire);
        u16(q.type);
        u16(q.qclass);
        questions_++;
    }

    bool ok() const { return ok_; }
    size_t size() const { return buf_.size(); }

    std::vector<uint8_t> finish() {
        set_count(4, questions_);
        set_count(6, answers_);
        return std::move(buf_);
    }

private:
    void set_count(size_t at, uint16_t n) {
        buf_[at] = static_cast<uint8_t>(n >> 8);
        buf_[at + 1] = static_cast<uint8_t>(n);
    }

    std::vector<uint8_t> buf_;
    bool ok_ = true;
    uint16_t questions_ = 0;
    uint16_t answers_ = 0;
};

// Turns an mdns_answer into one message; a legacy answer starts from the query's ID and repeats
// its questions before any record.
class AnswerBuilder {
public:
    explicit AnswerBuilder(const mdns_answer &a) : a_(a), w_(a.legacy ? a.legacy->id : 0) {
        if (a.legacy)
            for (const auto &q : a.legacy->questions) w_.question(q);
    }

    // Writes four records: the services-list PTR to the type, the type PTR to the instance, and
    // the instance's SRV and TXT. Only SRV and TXT, unique to this host, take the cache-flush
    // class.
    void service(const mdnsd_service &s) {
        uint16_t flush = unique_class();
        w_.record(SERVICES_NAME, MDNS_TYPE_PTR, MDNS_CLASS_IN, a_.ttl, [&] { w_.name(s.type); });
        w_.record(s.type, MDNS_TYPE_PTR, MDNS_CLASS_IN, a_.ttl, [&] { w_.name(s.instance); });
        w_.record(s.instance, MDNS_TYPE_SRV, flush, short_ttl(), [&] {
            w_.u16(0);  // priority
            w_.u16(0);  // weight
            w_.u16(s.port);
            w_.name(a_.host_name);
        });
        w_.record(s.instance, MDNS_TYPE_TXT, flush, a_.ttl, [&] { w_.bytes(std::span(s.txt.data, s.txt.len)); });
    }

    void host() {
        w_.record(a_.host_name, MDNS_TYPE_A, unique_class(), short_ttl(), [&] {
            w_.bytes(std::span(reinterpret_cast<const uint8_t *>(&a_.address), 4));
        });
    }

    bool ok() const { return w_.ok(); }
    size_t size() const { return w_.size(); }
    std::vector<uint8_t> finish() { return w_.finish(); }

private:
    // Legacy replies keep the plain IN class; the cache-flush bit is meant only for mDNS caches.
    uint16_t unique_class() const { return a_.legacy ? MDNS_CLASS_IN : MDNS_CLASS_IN | MDNS_CACHE_FLUSH; }
    // A TTL of 0 marks a goodbye and then holds for every record; otherwise SRV and A use 120
    // seconds and the rest the answer's TTL.
    uint32_t short_ttl() const { return a_.ttl ? SHORT_TTL : 0; }

    const mdns_answer &a_;
    MessageWriter w_;
};

// ---- Sockets.

int negative_errno() { return errno ? -errno : -1; }

}  // namespace

// The empty name and "." pass as the root; otherwise every label must hold 1 to 63 characters, so
// "a..b", ".a" and "a." fail.
bool mdns_name_fits(std::string_view dotted) {
    if (dotted.size() > MDNSD_NAME_MAX) return false;
    if (dotted.empty() || dotted == ".") return true;
    while (true) {
        size_t dot = dotted.find('.');
        std::string_view label = dotted.substr(0, dot);
        if (label.empty() || label.size() > 63) return false;
        if (dot == std::string_view::npos) return true;
        dotted.remove_prefix(dot + 1);
    }
}

// A response (top flag bit set) or a datagram shorter than the header is refused. A malformed
// question only stops parsing, so the questions already read are kept and the parse still
// succeeds.
bool mdns_parse_query(std::span<const uint8_t> d, mdns_query &query) {
    query = {};
    if (d.size() < HEADER_SIZE) return false;
    uint16_t flags = read_u16(d, 2);
    if (flags & 0x8000) return false;
    query.id = read_u16(d, 0);
    uint16_t count = read_u16(d, 4);
    size_t pos = HEADER_SIZE;
    for (uint16_t i = 0; i < count; i++) {
        mdns_question q{};
        if (!read_name(d, pos, q) || pos + 4 > d.size()) break;
        q.type = read_u16(d, pos);
        q.qclass = read_u16(d, pos + 2);
        pos += 4;
        if (q.qclass & MDNS_CACHE_FLUSH) query.unicast = true;  // the same top bit asks for a unicast answer
        query.questions.push_back(std::move(q));
    }
    return true;
}

// The service-list question selects each registered service without the host; a question for a
// registered service's type or instance selects that service plus the host; an A, AAAA or ANY
// question for host_name selects the host alone. Selections only accumulate across questions.
mdns_selection mdns_select_answers(const mdns_query &query, const mdnsd_service &airplay, const mdnsd_service &raop,
                                   const char *host_name) {
    mdns_selection sel{};
    auto asks = [](const mdns_question &q, const mdnsd_service &s) {
        bool ptr = q.type == MDNS_TYPE_PTR || q.type == MDNS_TYPE_ANY;
        bool instance = q.type == MDNS_TYPE_TXT || q.type == MDNS_TYPE_SRV || q.type == MDNS_TYPE_ANY;
        return s.registered && ((ptr && name_equals(q.name, s.type)) || (instance && name_equals(q.name, s.instance)));
    };
    for (const auto &q : query.questions) {
        if (name_equals(q.name, SERVICES_NAME) && (q.type == MDNS_TYPE_PTR || q.type == MDNS_TYPE_ANY)) {
            sel.airplay |= airplay.registered != 0;
            sel.raop |= raop.registered != 0;
        } else if (asks(q, airplay)) {
            sel.airplay = sel.host = true;
        } else if (asks(q, raop)) {
            sel.raop = sel.host = true;
        } else if (name_equals(q.name, host_name) &&
                   (q.type == MDNS_TYPE_A || q.type == MDNS_TYPE_AAAA || q.type == MDNS_TYPE_ANY)) {
            sel.host = true;
        }
    }
    return sel;
}

// The host record is dropped when no address is known (0). Both services are tried in one message
// first; if that fails or passes COMBINED_MESSAGE_MAX, each gets its own message repeating the
// host record. An empty result means nothing to send.
std::vector<std::vector<uint8_t>> mdns_build_answer(const mdns_answer &a) {
    std::vector<const mdnsd_service *> services;
    if (a.selection.airplay && a.airplay && a.airplay->registered) services.push_back(a.airplay);
    if (a.selection.raop && a.raop && a.raop->registered) services.push_back(a.raop);
    bool host = a.selection.host && a.address != 0;

    std::vector<std::vector<uint8_t>> messages;
    if (services.size() == 2) {
        AnswerBuilder both(a);
        for (const auto *s : services) both.service(*s);
        if (host) both.host();
        if (both.ok() && both.size() <= COMBINED_MESSAGE_MAX) {
            messages.push_back(both.finish());
            return messages;
        }
    }
    for (const auto *s : services) {
        AnswerBuilder one(a);
        one.service(*s);
        if (host) one.host();
        // A service whose records overflow the packet is left out rather than sent cut short.
        if (one.ok()) messages.push_back(one.finish());
    }
    if (services.empty() && host) {
        AnswerBuilder only(a);
        only.host();
        if (only.ok()) messages.push_back(only.finish());
    }
    return messages;
}

// Takes each accepted adapter's first nonzero IPv4 address, at most MDNSD_MAX_INTERFACES and none
// twice. A looser pass runs only when every stricter one found nothing, so one adapter with a
// gateway excludes all without.
size_t mdns_choose_interfaces(const std::vector<compat_adapter> &adapters, mdns_interface out[MDNSD_MAX_INTERFACES]) {
    size_t count = 0;
    for (Pass pass : {Pass::WithGateway, Pass::WithoutGateway, Pass::AnyMulticast}) {
        for (const auto &adapter : adapters) {
            if (count == MDNSD_MAX_INTERFACES) return count;
            if (!accepted(adapter, pass)) continue;
            auto first = std::find_if(adapter.ipv4.begin(), adapter.ipv4.end(),
                                      [](const compat_ipv4_address &a) { return a.address != 0; });
            if (first == adapter.ipv4.end()) continue;
            if (std::any_of(out, out + count, [&](const mdns_interface &i) { return i.address == first->address; }))
                continue;
            out[count++] = {first->address, mask_of_prefix(first->prefix_length)};
        }
        if (count > 0) break;
    }
    return count;
}

const mdns_interface *mdns_interface_for_peer(const mdns_interface *interfaces, size_t count, uint32_t peer) {
    for (size_t i = 0; i < count; i++) {
        const auto &iface = interfaces[i];
        if (iface.mask != 0 && (iface.address & iface.mask) == (peer & iface.mask)) return &iface;
    }
    return nullptr;
}

// Forgets entries a second old or more, then refuses messages identical byte for byte to a
// remaining entry. Sent at 0.0 s, an answer is refused at 0.5 s and admitted again at 1.0 s.
bool mdns_recent_answers_admit(mdns_recent_answers &recent, const std::vector<std::vector<uint8_t>> &messages,
                               uint64_t now_ns) {
    std::erase_if(recent.entries, [&](const auto &e) { return now_ns - e.sent_ns >= ANSWER_INTERVAL_NS; });
    if (std::any_of(recent.entries.begin(), recent.entries.end(), [&](const auto &e) { return e.messages == messages; }))
        return false;
    recent.entries.push_back({messages, now_ns});
    return true;
}

// Appends one length-prefixed "key=value" string; a null value gives "key=". "pw=false" adds 9
// bytes: length 8 and eight characters. On -1 txt is left unchanged.
int mdnsd_txt_add(mdnsd_txt *txt, const char *key, const char *value) {
    std::string entry = std::string(key) + "=" + (value ? value : "");
    if (entry.size() > 255 || txt->len + 1 + entry.size() > MDNSD_TXT_MAX) return -1;
    txt->data[txt->len++] = static_cast<uint8_t>(entry.size());
    memcpy(txt->data + txt->len, entry.data(), entry.size());
    txt->len += entry.size();
    return 0;
}

struct mdnsd_s {
    std::mutex mutex;  // guards everything but the thread handle and the running flag's reads
    std::string host_name;
    mdnsd_service services[2] = {};  // AirPlay, RAOP
    mdns_interface interfaces[MDNSD_MAX_INTERFACES] = {};
    size_t interface_count = 0;
    mdns_recent_answers recent[MDNSD_MAX_INTERFACES];  // one per chosen interface (the first when none)
    int sock = -1;
    std::atomic<bool> running{false};
    std::thread thread;
};

namespace {

void send_to(int sock, const std::vector<uint8_t> &message, const struct sockaddr_in &to, int flags = 0) {
    sendto(sock, message.data(), message.size(), MSG_NOSIGNAL | flags, reinterpret_cast<const struct sockaddr *>(&to),
           sizeof(to));
}

void set_multicast_interface(int sock, uint32_t address) {
    struct in_addr a = {address};
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a));
}

void send_round(int sock, const mdnsd_round &round, int flags = 0) {
    struct sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, MDNS_GROUP, &group.sin_addr);
    if (round.interface) set_multicast_interface(sock, round.interface);
    for (const auto &message : round.messages) send_to(sock, message, group, flags);
}

// The answer for every chosen interface (one round when none was chosen),
// each with that interface's own address in the host record.
std::vector<mdnsd_round> rounds_of(const mdnsd_t *m, mdns_answer answer) {
    std::vector<mdnsd_round> rounds;
    // With no chosen interface one round still goes out with address 0, for which
    // mdns_build_answer leaves out the host record.
    size_t count = std::max<size_t>(m->interface_count, 1);
    for (size_t i = 0; i < count; i++) {
        answer.address = m->interface_count ? m->interfaces[i].address : 0;
        rounds.push_back({answer.address, mdns_build_answer(answer)});
    }
    return rounds;
}

// Whether a multicast answer waits out a second after the same answer.
enum class Pace { Always, OncePerSecond };

// Sends the answer into the group on every chosen interface.
void send_multicast(mdnsd_t *m, const mdns_answer &answer, Pace pace) {
    if (m->sock < 0) return;
    uint64_t now = compat_monotonic_ns();
    auto rounds = rounds_of(m, answer);
    for (size_t i = 0; i < rounds.size(); i++) {
        // recent[i] belongs to round i, so pacing is per interface and an identical answer may
        // still go out once a second on each.
        if (pace == Pace::OncePerSecond && !mdns_recent_answers_admit(m->recent[i], rounds[i].messages, now)) continue;
        send_round(m->sock, rounds[i]);
    }
    // send_round moved the outgoing interface to each round's; it is set back to the first, the
    // default open_socket chose.
    if (m->interface_count > 1) set_multicast_interface(m->sock, m->interfaces[0].address);
}

// The pointers into m stay valid only while the mutex keeps services and host_name unchanged.
mdns_answer answer_of(mdnsd_t *m, mdns_selection selection, uint32_t ttl) {
    mdns_answer a{};
    a.airplay = &m->services[0];
    a.raop = &m->services[1];
    a.selection = selection;
    a.host_name = m->host_name.c_str();
    a.ttl = ttl;
    return a;
}

// A service's four records with TTL 0.
mdns_answer goodbye_of(mdnsd_t *m, const mdnsd_service &service) {
    // The airplay slot points at the given service and the raop slot is empty, so only that
    // service's records can be built.
    mdns_answer a = answer_of(m, {true, false, false}, 0);
    a.airplay = &service;  // the record builder does not care which slot the service fills
    a.raop = nullptr;
    return a;
}

// A query that selects anything is answered in the group first, paced. A direct reply follows only
// for unicast requests or senders off port 5353.
void handle_query(mdnsd_t *m, std::span<const uint8_t> datagram, const struct sockaddr_in &from) {
    std::lock_guard lock(m->mutex);
    mdns_query query;
    if (!mdns_parse_query(datagram, query)) return;
    mdns_selection sel = mdns_select_answers(query, m->services[0], m->services[1], m->host_name.c_str());
    if (!sel.airplay && !sel.raop && !sel.host) return;
    mdns_answer answer = answer_of(m, sel, MDNSD_TTL);
    send_multicast(m, answer, Pace::OncePerSecond);

    // Full mDNS queriers send from port 5353; any other source port marks a simple resolver that
    // expects a direct reply.
    bool one_shot = ntohs(from.sin_port) != MDNS_PORT;
    if (!query.unicast && !one_shot) return;
    // Unicast answers go only to queriers on one of our networks: anyone
    // else could use the responder to send traffic at a third party.
    const mdns_interface *iface = mdns_interface_for_peer(m->interfaces, m->interface_count, from.sin_addr.s_addr);
    if (!iface) return;
    // The host record carries the address of the interface on the querier's network, not a
    // per-round one.
    answer.address = iface->address;
    // A one-shot resolver matches the answer to its question by ID and question section.
    answer.legacy = one_shot ? &query : nullptr;
    for (const auto &message : mdns_build_answer(answer)) send_to(m->sock, message, from);
}

// The 250 ms poll timeout bounds how long mdnsd_stop waits for the loop to see running turn false.
void mdns_thread(mdnsd_t *m) {
    uint8_t buf[MDNSD_PACKET_MAX];
    // The socket stays open until this thread has been joined.
    while (m->running.load()) {
        struct pollfd pfd = {m->sock, POLLIN, 0};
        // Timeouts, errors and events other than readable data just go round to check running
        // again.
        if (poll(&pfd, 1, POLL_INTERVAL_MS) <= 0 || !(pfd.revents & POLLIN)) continue;
        struct sockaddr_in from = {};
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(m->sock, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n > 0 && from.sin_family == AF_INET) handle_query(m, std::span(buf, static_cast<size_t>(n)), from);
    }
}

// Holds no lock itself; mdnsd_start calls it under the mutex. If adapters cannot be listed, no
// interface is chosen.
void choose_interfaces(mdnsd_t *m) {
    std::vector<compat_adapter> adapters;
    m->interface_count = compat_get_ipv4_adapters(adapters) ? mdns_choose_interfaces(adapters, m->interfaces) : 0;
    for (size_t i = 0; i < m->interface_count; i++) {
        // The address is in network byte order, so its bytes in memory read in dotted order.
        const auto *b = reinterpret_cast<const uint8_t *>(&m->interfaces[i].address);
        printf("mDNS interface %u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
    }
    fflush(stdout);
}

// A UDP socket bound to port 5353 beside any other responder there, its
// multicast sent with TTL 255 and looped back to this host; the socket or the
// negative socket error number.
int bound_socket() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return negative_errno();
    int on = 1;
    unsigned char ttl = 255, loop = 1;
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(MDNS_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Another responder (such as the system's) may hold port 5353 too.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0 ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) < 0 ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0 ||
        bind(s, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)) < 0) {
        int code = negative_errno();
        close(s);
        return code;
    }
    return s;
}

// Opens and binds the socket and joins the group; 0 or the negative socket
// error number.
int open_socket(mdnsd_t *m) {
    int s = bound_socket();
    if (s < 0) return s;
    // Reads errno before close can change it.
    auto fail = [s] {
        int code = negative_errno();
        close(s);
        return code;
    };
    // The first chosen interface becomes the default for outgoing multicast.
    if (m->interface_count) {
        struct in_addr a = {m->interfaces[0].address};
        if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) < 0) return fail();
    }

    struct ip_mreq mreq = {};
    inet_pton(AF_INET, MDNS_GROUP, &mreq.imr_multiaddr);
    // A failed join on one interface does not fail the socket; only when no join succeeds,
    // including when none was chosen, is the group joined through INADDR_ANY, and failing that is
    // fatal.
    size_t joined = 0;
    for (size_t i = 0; i < m->interface_count; i++) {
        mreq.imr_interface.s_addr = m->interfaces[i].address;
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0) joined++;
    }
    if (joined == 0) {
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) return fail();
    }
    m->sock = s;
    return 0;
}

}  // namespace

mdnsd_t *mdnsd_init(const char *host_name) {
    auto *m = new (std::nothrow) mdnsd_s();
    if (!m) return nullptr;
    // A null or empty name gives the default; a longer one is cut to MDNSD_NAME_MAX characters.
    m->host_name = host_name && *host_name ? std::string(host_name).substr(0, MDNSD_NAME_MAX) : DEFAULT_HOST_NAME;
    return m;
}

void mdnsd_destroy(mdnsd_t *m) {
    if (!m) return;
    mdnsd_stop(m);
    delete m;
}

// A null pointer empties that slot, which then reads as unregistered.
void mdnsd_set_services(mdnsd_t *m, const mdnsd_service *airplay, const mdnsd_service *raop) {
    std::lock_guard lock(m->mutex);
    m->services[0] = airplay ? *airplay : mdnsd_service{};
    m->services[1] = raop ? *raop : mdnsd_service{};
}

// Returns 0 when started or already running, -1 for a null responder or a thread that could not
// start, else the negative socket error. Interfaces are chosen anew on each start.
int mdnsd_start(mdnsd_t *m) {
    if (!m) return -1;
    std::lock_guard lock(m->mutex);
    if (m->running) return 0;
    choose_interfaces(m);
    for (auto &r : m->recent) r.entries.clear();  // the interfaces may have changed
    if (int err = open_socket(m); err != 0) return err;
    m->running = true;
    // The mutex is still held, so the thread's first query waits in handle_query until this
    // returns; if std::thread throws, socket and flag are rolled back.
    try {
        m->thread = std::thread(mdns_thread, m);
    } catch (...) {
        close(m->sock);
        m->sock = -1;
        m->running = false;
        return -1;
    }
    return 0;
}

// The lock is released before the join because the thread takes the same mutex in handle_query and
// would otherwise never finish.
void mdnsd_stop(mdnsd_t *m) {
    {
        std::lock_guard lock(m->mutex);
        if (!m->running) return;
        m->running = false;
    }
    // Join before closing: the thread must never poll or read a descriptor
    // number that another thread may already have reused.
    if (m->thread.joinable()) m->thread.join();
    std::lock_guard lock(m->mutex);
    close(m->sock);
    m->sock = -1;
}

// Unpaced, to the group on each interface; a ttl of 0 sends every record as a goodbye.
void mdnsd_announce(mdnsd_t *m, uint32_t ttl) {
    std::lock_guard lock(m->mutex);
    send_multicast(m, answer_of(m, {true, true, true}, ttl), Pace::Always);
}

// service must not be null.
void mdnsd_goodbye(mdnsd_t *m, const mdnsd_service *service) {
    std::lock_guard lock(m->mutex);
    if (!service->registered) return;
    send_multicast(m, goodbye_of(m, *service), Pace::Always);
}

// Builds the TTL-0 rounds under the mutex, raop before airplay, so they can be sent once the
// responder is gone. Empty while the socket is closed, as it is whenever the responder is not
// running.
std::vector<mdnsd_round> mdnsd_prepare_goodbyes(mdnsd_t *m) {
    std::lock_guard lock(m->mutex);
    std::vector<mdnsd_round> goodbyes;
    if (m->sock < 0) return goodbyes;
    for (const mdnsd_service *service : {&m->services[1], &m->services[0]}) {
        if (!service->registered) continue;
        for (auto &round : rounds_of(m, goodbye_of(m, *service))) goodbyes.push_back(std::move(round));
    }
    return goodbyes;
}

// Needs no mdnsd_t: opens its own socket, sends each round on its interface without blocking, and
// closes it; nothing is sent if the socket cannot open.
void mdnsd_send_goodbyes(const std::vector<mdnsd_round> &goodbyes) {
    if (goodbyes.empty()) return;
    int s = bound_socket();
    if (s < 0) return;
    for (const auto &round : goodbyes) send_round(s, round, MSG_DONTWAIT);
    close(s);
}
