// Runs a sequence of pairing requests on one connection's session, as the
// server thread would: the input is a list of records (kind byte, 16-bit
// length, bytes). Besides raw bodies, the kinds 4 to 6 wrap their bytes in
// the property lists of the three PIN pairing steps, so that the fuzzer
// reaches the SRP and key-exchange paths without having to find the plist
// format first.
#include "../unit/receiver/plist_body.h"
#include "pairing_requests.h"

#include <plist/plist.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes plist_body(std::initializer_list<std::pair<const char *, std::span<const uint8_t>>> data, const char *user) {
    plist_t dict = plist_new_dict();
    if (user) {
        plist_dict_set_item(dict, "method", plist_new_string("pin"));
        plist_dict_set_item(dict, "user", plist_new_string(user));
    }
    for (const auto &[key, value] : data) {
        plist_dict_set_item(dict, key, plist_new_data(reinterpret_cast<const char *>(value.data()), value.size()));
    }
    return plist_body_take(dict);
}

void check(const pairing_answer &answer) {
    if (answer.status != 200 && answer.status != 470) __builtin_trap();
    if (answer.status == 470 && !answer.body.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static logger_t *logger = logger_init();  // no sink: messages are formatted and dropped
    logger_set_level(logger, LOGGER_DEBUG);
    int created = 0;
    pairing_t *identity = pairing_init_generate("01:02:03:04:05:06", "", &created);
    pairing_session_t *session = pairing_session_init(identity);
    static const unsigned char remote[4] = {127, 0, 0, 2};
    uint16_t pin = data[0] & 1 ? 10000 + 1234 : 0;
    pairing_context ctx{logger, identity, session, &pin, (data[0] & 2) != 0, nullptr, nullptr,
                        [](void *, const char *pk) { return strlen(pk) == 44 && pk[0] == 'A'; }, remote, 4};
    const char *headers = "Content-Type: application/x-apple-binary-plist\n";

    size_t pos = 1;
    while (pos + 3 <= size) {
        uint8_t kind = data[pos];
        size_t len = std::min<size_t>(static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2], size - pos - 3);
        std::span<const uint8_t> body(data + pos + 3, len);
        pos += 3 + len;
        switch (kind % 7) {
        case 0: check(pairing_request_setup(ctx, body)); break;
        case 1: check(pairing_request_verify(ctx, body)); break;
        case 2: check(pairing_request_pin_start(ctx)); break;
        case 3: check(pairing_request_setup_pin(ctx, headers, body)); break;
        case 4: {
            std::string user(reinterpret_cast<const char *>(body.data()), strnlen(reinterpret_cast<const char *>(body.data()), len));
            check(pairing_request_setup_pin(ctx, headers, plist_body({}, user.c_str())));
            break;
        }
        case 5: {
            size_t cut = len > 20 ? len - 20 : 0;
            check(pairing_request_setup_pin(ctx, headers, plist_body({{"pk", body.first(cut)}, {"proof", body.subspan(cut)}}, nullptr)));
            break;
        }
        default: {
            size_t cut = len > 16 ? len - 16 : 0;
            check(pairing_request_setup_pin(ctx, headers, plist_body({{"epk", body.first(cut)}, {"authTag", body.subspan(cut)}}, nullptr)));
            break;
        }
        }
    }
    pairing_session_destroy(session);
    pairing_destroy(identity);
    return 0;
}
