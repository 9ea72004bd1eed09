#pragma once
// The receiver's own multicast DNS responder: one host name and two service
// descriptions (AirPlay and RAOP), answered over IPv4 on UDP 5353 on up to
// eight chosen interfaces, so that no system mDNS service is needed.
#include "compat.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define MDNSD_NAME_MAX 255
#define MDNSD_TXT_MAX 512
#define MDNSD_MAX_INTERFACES 8
#define MDNSD_PACKET_MAX 1500

// TTL of announcements and query answers; goodbyes use 0.
#define MDNSD_TTL 4500

typedef struct mdnsd_txt {
    uint8_t data[MDNSD_TXT_MAX];
    size_t len;
} mdnsd_txt;

// One advertised service, as handed over by the service record.
typedef struct mdnsd_service {
    char type[MDNSD_NAME_MAX + 1];      // "_airplay._tcp.local"
    char instance[MDNSD_NAME_MAX + 1];  // "<name>._airplay._tcp.local"
    uint16_t port;
    mdnsd_txt txt;
    int registered;  // a description with this clear is ignored
} mdnsd_service;

typedef struct mdnsd_s mdnsd_t;

// host_name null or empty means "Taviro.local". Returns null on failure.
mdnsd_t *mdnsd_init(const char *host_name);
void mdnsd_destroy(mdnsd_t *mdnsd);
// Copies both descriptions (AirPlay first, RAOP second); null clears a slot.
void mdnsd_set_services(mdnsd_t *mdnsd, const mdnsd_service *airplay, const mdnsd_service *raop);
// Appends "key=value" with its length byte; 0, or -1 when the entry exceeds
// 255 bytes or the record would exceed 512 bytes (nothing is appended then).
int mdnsd_txt_add(mdnsd_txt *txt, const char *key, const char *value);
// 0 when running (also when it already was), a negative socket error number
// when the socket could not be set up, -1 otherwise.
int mdnsd_start(mdnsd_t *mdnsd);
void mdnsd_stop(mdnsd_t *mdnsd);
// Sends both services' records and the host record on every chosen interface.
void mdnsd_announce(mdnsd_t *mdnsd, uint32_t ttl);
// Sends the service's records with TTL 0 on every chosen interface.
void mdnsd_goodbye(mdnsd_t *mdnsd, const mdnsd_service *service);

// Messages for the group out of one chosen interface (its address, network
// order; 0 when none was chosen, which leaves the choice to the system).
typedef struct mdnsd_round {
    uint32_t interface;
    std::vector<std::vector<uint8_t>> messages;
} mdnsd_round;

// What mdnsd_goodbye would send now for each registered service, RAOP first
// as the receiver withdraws them; nothing while the responder is not running.
std::vector<mdnsd_round> mdnsd_prepare_goodbyes(mdnsd_t *mdnsd);
// Sends goodbyes made by mdnsd_prepare_goodbyes from a socket of its own on
// port 5353. It takes no lock and never blocks, and the responder may be
// stopped or destroyed meanwhile: a process that must end at once sends them
// whatever its other threads hold.
void mdnsd_send_goodbyes(const std::vector<mdnsd_round> &goodbyes);

// ---- Message handling: the responder thread's steps, open to tests and the fuzzer.

#define MDNS_TYPE_A 1
#define MDNS_TYPE_PTR 12
#define MDNS_TYPE_TXT 16
#define MDNS_TYPE_AAAA 28
#define MDNS_TYPE_SRV 33
#define MDNS_TYPE_ANY 255
#define MDNS_CLASS_IN 1
#define MDNS_CACHE_FLUSH 0x8000

typedef struct mdns_question {
    std::string name;           // labels joined by "."; "." for the root
    std::vector<uint8_t> wire;  // the same name uncompressed, as it goes on the wire
    uint16_t type;
    uint16_t qclass;
} mdns_question;

typedef struct mdns_query {
    uint16_t id;
    bool unicast;  // a question asked for a unicast response
    std::vector<mdns_question> questions;
} mdns_query;

// Whether a dotted name can be written label by label: at most 255
// characters, no empty label, none over 63 bytes ("." is the root).
bool mdns_name_fits(std::string_view dotted);

// Reads a datagram as a query. False for datagrams shorter than a header and
// for responses. A malformed question ends the reading; the questions read
// before it are kept.
bool mdns_parse_query(std::span<const uint8_t> datagram, mdns_query &query);

// What a query asks of the responder.
typedef struct mdns_selection {
    bool airplay;
    bool raop;
    bool host;
} mdns_selection;

mdns_selection mdns_select_answers(const mdns_query &query, const mdnsd_service &airplay, const mdnsd_service &raop,
                                   const char *host_name);

// Everything one answer is built from.
typedef struct mdns_answer {
    const mdnsd_service *airplay;  // each answered only when registered
    const mdnsd_service *raop;
    mdns_selection selection;
    const char *host_name;
    uint32_t address;  // network order; no host record when 0
    uint32_t ttl;
    // For a one-shot (legacy) querier: its ID and questions are echoed and the
    // cache-flush bit, which such resolvers read as part of the class, is left out.
    const mdns_query *legacy;
} mdns_answer;

// The messages that carry the answer (none when nothing is to be sent).
std::vector<std::vector<uint8_t>> mdns_build_answer(const mdns_answer &answer);

typedef struct mdns_interface {
    uint32_t address;  // network order
    uint32_t mask;     // network order
} mdns_interface;

// Chooses up to eight interfaces from the adapter list, in the order found.
size_t mdns_choose_interfaces(const std::vector<compat_adapter> &adapters, mdns_interface out[MDNSD_MAX_INTERFACES]);

// The chosen interface whose network holds the address, or null.
const mdns_interface *mdns_interface_for_peer(const mdns_interface *interfaces, size_t count, uint32_t peer);

// The multicast answers that one interface carried in answer to queries within
// the last second: a query flood must not make the responder flood the
// network, so the same answer goes out there at most once a second.
// Announcements and goodbyes neither consult nor fill it. It holds only
// distinct answers of the last second, and the answers a query can draw are a
// handful, whoever sends it.
typedef struct mdns_recent_answers {
    struct entry {
        std::vector<std::vector<uint8_t>> messages;  // the answer as sent
        uint64_t sent_ns;                            // monotonic clock
    };
    std::vector<entry> entries;
} mdns_recent_answers;

// Drops the entries a second old or older; then true, with the answer noted
// as sent at now_ns, when it is not among the rest, false when it is.
bool mdns_recent_answers_admit(mdns_recent_answers &recent, const std::vector<std::vector<uint8_t>> &messages,
                               uint64_t now_ns);
