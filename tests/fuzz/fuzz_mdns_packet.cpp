// Feeds arbitrary datagrams through the responder's query path: parsing,
// answer selection and building every answer form, as the responder thread
// does for each datagram it receives.
#include "mdnsd.h"

#include <cstring>

namespace {

mdnsd_service make_service(const char *type, const char *instance) {
    mdnsd_service s{};
    strcpy(s.type, type);
    strcpy(s.instance, instance);
    s.port = 7000;
    s.registered = 1;
    mdnsd_txt_add(&s.txt, "model", "AppleTV3,2");
    return s;
}

const mdnsd_service AIRPLAY = make_service("_airplay._tcp.local", "Room._airplay._tcp.local");
const mdnsd_service RAOP = make_service("_raop._tcp.local", "0123456789AB@Room._raop._tcp.local");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mdns_query query;
    if (!mdns_parse_query(std::span(data, size), query)) return 0;
    mdns_selection sel = mdns_select_answers(query, AIRPLAY, RAOP, "my-pc.local");
    mdns_answer answer{&AIRPLAY, &RAOP, sel, "my-pc.local", 0x0100000A, MDNSD_TTL, nullptr};
    const mdns_query *forms[] = {nullptr, &query};
    for (const mdns_query *legacy : forms) {
        answer.legacy = legacy;
        for (const auto &message : mdns_build_answer(answer))
            if (message.size() > MDNSD_PACKET_MAX) __builtin_trap();
    }
    return 0;
}
