/*
 * Turns the bodies of pairing requests into answers: "/pair-setup", the two pair-verify steps,
 * "/pair-pin-start" and the three pair-setup-pin steps. Each handler reads a pairing_context
 * (session, identity, logger, PIN slot, callbacks, remote address) and returns a pairing_answer.
 * Some return a default answer with no body, refused() gives status 470, and disconnect asks the
 * caller to drop the connection. The shared slot *ctx.pin holds 0 while no PIN waits, 1 to 9999
 * for a one-use random PIN, or a value above 9999 for a fixed PIN whose last four digits form the
 * password. Pair-setup-pin picks its step by the keys present in the dictionary.
 */
#include "pairing_requests.h"

#include "attempt_limit.h"
#include "plist_ptr.h"
#include "plist_shape.h"
#include "plist_text.h"
#include "utils.h"

#include <plist/plist.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char *OCTET_STREAM = "application/octet-stream";
constexpr const char *BINARY_PLIST = "application/x-apple-binary-plist";
// Both pair-verify bodies are 68 bytes. Step 1 is a 4-byte header, a 32-byte X25519 key and a
// 32-byte Ed25519 key; step 2 is the header and a 64-byte signature.
constexpr size_t VERIFY_REQUEST_SIZE = 68;

pairing_answer refused() {
    pairing_answer answer;
    answer.status = 470;
    answer.reason = "Client Authentication Failure";
    return answer;
}

// Byte dumps are logged only when the logger level is above 6.
bool log_details(const pairing_context &ctx) { return logger_get_level(ctx.logger) > 6; }

// Logs a debug dump of the bytes (hexadecimal, per_line bytes a line).
void log_dump(const pairing_context &ctx, const char *format, const unsigned char *data, int len, int per_line) {
    logger_log(ctx.logger, LOGGER_DEBUG, format, utils_data_dump(data, static_cast<size_t>(len), per_line).c_str());
}

// ---- property lists ----

plist_ptr read_dict(const pairing_context &ctx, std::span<const unsigned char> body) {
    plist_ptr root = plist_from_peer(body, ctx.logger, LOGGER_ERR, "pair-setup-pin");
    // A parse failure and a root that is not a dictionary both give null.
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return nullptr;
    return root;
}

std::span<const unsigned char> dict_data(const plist_ptr &dict, const char *key, bool *present) {
    plist_t node = plist_dict_get_item(dict.get(), key);
    *present = node && plist_get_node_type(node) == PLIST_DATA;
    if (!*present) return {};
    uint64_t len = 0;
    const char *data = plist_get_data_ptr(node, &len);
    // The span points into the plist node and is valid only while the dictionary lives.
    return {reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(len)};
}

// A binary property-list answer of data entries.
pairing_answer plist_answer(std::initializer_list<std::pair<const char *, std::span<const unsigned char>>> items) {
    plist_ptr dict(plist_new_dict());
    for (const auto &[key, value] : items) {
        plist_dict_set_item(dict.get(), key,
                            plist_new_data(reinterpret_cast<const char *>(value.data()), value.size()));
    }
    char *bin = nullptr;
    uint32_t len = 0;
    // The binary output is copied into the answer, then released with the library's own free
    // function.
    plist_to_bin(dict.get(), &bin, &len);
    pairing_answer answer;
    answer.content_type = BINARY_PLIST;
    answer.body.assign(bin, bin + len);
    plist_to_bin_free(bin);
    return answer;
}

// ---- pair-verify ----

// In PIN mode a client passes pair-verify only with a key that was PIN-paired
// in this run or stands in the program's register.
bool known_client(const pairing_context &ctx, const unsigned char ed_key[ED25519_KEY_SIZE]) {
    if (pairing_is_pin_paired_client(ctx.pairing, ed_key)) return true;
    if (!ctx.check_register) return false;
    // The register is consulted with the Base64 text of the key; a failed allocation counts as
    // unknown.
    char *pk = ed25519_pk_to_base64(ed_key);
    bool known = pk && ctx.check_register(ctx.cls, pk);
    free(pk);
    return known;
}

pairing_answer verify_step1(const pairing_context &ctx, std::span<const unsigned char> body) {
    // The caller has checked the 68-byte length. After the 4-byte header come the client's X25519
    // key and then its Ed25519 key.
    const unsigned char *ecdh_key = body.data() + 4;
    const unsigned char *ed_key = body.data() + 4 + X25519_KEY_SIZE;
    if (ctx.use_pin && !known_client(ctx, ed_key)) {
        // The client has to pair with the PIN first; nothing of an earlier
        // step 1 may be finished now.
        pairing_session_set_setup_status(ctx.session);
        // The session now has status 1 without a handshake, so a following step 2 fails.
        return {};
    }
    if (pairing_session_handshake(ctx.session, ecdh_key, ed_key) < 0) {
        logger_log(ctx.logger, LOGGER_ERR, "Error initializing pair-verify handshake");
        return refused();
    }
    // Set only after the handshake, because the handshake clears the known-client flag.
    if (ctx.use_pin) pairing_session_set_known_client(ctx.session);
    pairing_answer answer;
    // 96 bytes: own X25519 public key (32), then the encrypted signature (64).
    answer.body.resize(X25519_KEY_SIZE + ED25519_SIGNATURE_SIZE);
    if (pairing_session_get_public_key(ctx.session, answer.body.data()) < 0) {
        logger_log(ctx.logger, LOGGER_ERR, "Error getting ECDH public key");
        return refused();
    }
    if (pairing_session_get_signature(ctx.session, answer.body.data() + X25519_KEY_SIZE) < 0) {
        logger_log(ctx.logger, LOGGER_ERR, "Error getting ED25519 signature");
        return refused();
    }
    answer.content_type = OCTET_STREAM;
    return answer;
}

pairing_answer verify_step2(const pairing_context &ctx, std::span<const unsigned char> body) {
    pairing_answer answer;
    // The signature occupies bytes 4 to 67. Either failure, a wrong signature or a wrong status,
    // ends in a disconnect.
    if (pairing_session_finish(ctx.session, body.data() + 4) < 0) {
        logger_log(ctx.logger, LOGGER_ERR, "Incorrect pair-verify signature");
        answer.disconnect = true;
        return answer;
    }
    logger_log(ctx.logger, LOGGER_DEBUG, "pair-verify: signature is verified");
    answer.content_type = OCTET_STREAM;
    return answer;
}

// ---- pair-setup-pin ----

pairing_answer setup_pin_step1(const pairing_context &ctx, const std::string &method, const std::string &user) {
    // starts_with accepts "pin" and any method that begins with it.
    if (!method.starts_with("pin")) {
        logger_log(ctx.logger, LOGGER_ERR, "error, required method is \"pin\", client requested \"%s\"",
                   utils_log_text(method).c_str());
        return {};
    }
    logger_log(ctx.logger, LOGGER_INFO, "pair-setup-pin:  device_id = %s", utils_log_text(user).c_str());
    // A random PIN serves one pairing attempt; without one waiting the client
    // must ask for a new one with "/pair-pin-start".
    if (*ctx.pin == 0) {
        logger_log(ctx.logger, LOGGER_ERR, "pair-setup-pin: no PIN is waiting; the client must first send /pair-pin-start");
        return refused();
    }
    char password[6];
    // Four digits and the NUL fit in six bytes; a random PIN 42 becomes "0042", a fixed 11234
    // becomes "1234".
    snprintf(password, sizeof(password), "%04u", static_cast<unsigned>(*ctx.pin % 10000));
    // A random PIN is used up here, before the proof is known, so each "/pair-pin-start" allows
    // one attempt; a fixed PIN stays.
    if (*ctx.pin <= 9999) *ctx.pin = 0;
    const unsigned char *salt = nullptr, *pk = nullptr;
    int salt_len = 0, pk_len = 0;
    int ret = srp_new_user(ctx.session, ctx.pairing, user.c_str(), password, &salt, &salt_len, &pk, &pk_len);
    if (ret < 0) {
        logger_log(ctx.logger, LOGGER_ERR, "failed to create user, err = %d", ret);
        return refused();
    }
    // "pk" carries B. Both spans point into the session's SRP data and are copied into the plist
    // before any later SRP call.
    return plist_answer({{"pk", {pk, static_cast<size_t>(pk_len)}}, {"salt", {salt, static_cast<size_t>(salt_len)}}});
}

pairing_answer setup_pin_step2(const pairing_context &ctx, std::span<const unsigned char> A,
                               std::span<const unsigned char> client_proof) {
    if (log_details(ctx)) {
        log_dump(ctx, "client SRP6a proof <M> :\n%s", client_proof.data(), static_cast<int>(client_proof.size()), 20);
    }
    // A copy, because srp_validate_proof overwrites its proof buffer with M2.
    std::vector<unsigned char> proof(client_proof.begin(), client_proof.end());
    int ret = srp_validate_proof(ctx.session, ctx.pairing, A.data(), static_cast<int>(A.size()), proof.data(),
                                 static_cast<int>(proof.size()));
    if (ret < 0) {
        // Failures are counted only for a fixed PIN; a random one is already used up.
        if (*ctx.pin > 9999) pairing_pin_attempt_failed(ctx.pairing, ctx.remote, ctx.remote_len, monotonic_seconds());
        logger_log(ctx.logger, LOGGER_ERR, "Client Authentication Failure (client proof not validated)");
        return refused();
    }
    // A success resets the failure count of the address.
    pairing_pin_attempt_succeeded(ctx.pairing, ctx.remote, ctx.remote_len);
    if (log_details(ctx)) log_dump(ctx, "server SRP6a proof <M1> :\n%s", proof.data(), SRP_PROOF_SIZE, 20);
    return plist_answer({{"proof", proof}});
}

pairing_answer setup_pin_step3(const pairing_context &ctx, std::span<const unsigned char> epk,
                               std::span<const unsigned char> tag) {
    if (log_details(ctx)) {
        logger_log(ctx.logger, LOGGER_DEBUG, "client_epk %d:\n%s\n", static_cast<int>(epk.size()),
                   utils_data_dump(epk.data(), epk.size()).c_str());
        logger_log(ctx.logger, LOGGER_DEBUG, "client_authtag  %d:\n%s\n", static_cast<int>(tag.size()),
                   utils_data_dump(tag.data(), tag.size()).c_str());
    }
    // The sizes are checked before the copies into the fixed-size buffers.
    if (epk.size() != ED25519_KEY_SIZE || tag.size() != GCM_TAG_SIZE) return refused();
    unsigned char key[ED25519_KEY_SIZE], auth_tag[GCM_TAG_SIZE];
    memcpy(key, epk.data(), sizeof(key));
    memcpy(auth_tag, tag.data(), sizeof(auth_tag));
    // The check covers both -1 and -2.
    if (srp_confirm_pair_setup(ctx.session, ctx.pairing, key, auth_tag) <= 0) {
        logger_log(ctx.logger, LOGGER_ERR, "pair-pin-setup (step 3): client authentication failed\n");
        return refused();
    }
    logger_log(ctx.logger, LOGGER_DEBUG, "pair-pin-setup success\n");
    return plist_answer({{"epk", {key, sizeof(key)}}, {"authTag", {auth_tag, sizeof(auth_tag)}}});
}

}  // namespace

pairing_answer pairing_request_setup(const pairing_context &ctx, std::span<const unsigned char> body) {
    // The body must be 32 bytes long, but its content is not used; the answer is the server's
    // public key.
    if (body.size() != ED25519_KEY_SIZE) {
        logger_log(ctx.logger, LOGGER_ERR, "Invalid pair-setup data");
        return {};
    }
    pairing_session_set_setup_status(ctx.session);
    pairing_answer answer;
    answer.body.resize(ED25519_KEY_SIZE);
    pairing_get_public_key(ctx.pairing, answer.body.data());
    answer.content_type = OCTET_STREAM;
    return answer;
}

pairing_answer pairing_request_verify(const pairing_context &ctx, std::span<const unsigned char> body) {
    // Status 1 or 2 passes. A new session, or one already verified, goes on only in PIN mode,
    // reset to status 1.
    if (pairing_session_check_handshake_status(ctx.session) < 0) {
        // Without "/pair-setup" on this connection only PIN mode goes on, and
        // there the key check of step 1 decides.
        if (!ctx.use_pin) return {};
        pairing_session_set_setup_status(ctx.session);
    }
    // Bodies of 3 bytes or fewer are rejected before body[0] is read; both steps then demand
    // exactly 68 bytes.
    if (body.size() <= 3) {
        logger_log(ctx.logger, LOGGER_ERR, "Invalid pair-verify data");
        return {};
    }
    // The first byte picks the step: 1 for step 1, 0 for step 2.
    switch (body[0]) {
    case 1:
        if (body.size() != VERIFY_REQUEST_SIZE) break;
        return verify_step1(ctx, body);
    case 0:
        logger_log(ctx.logger, LOGGER_DEBUG, "2nd pair-verify step: checking signature");
        if (body.size() != VERIFY_REQUEST_SIZE) break;
        return verify_step2(ctx, body);
    default:
        return {};
    }
    logger_log(ctx.logger, LOGGER_ERR, "Invalid pair-verify data");
    return {};
}

pairing_answer pairing_request_pin_start(const pairing_context &ctx) {
    logger_log(ctx.logger, LOGGER_INFO, "client sent PAIR-PIN-START request");
    bool fixed = *ctx.pin > 9999;
    if (!fixed) {
        int pin = random_pin();
        if (pin < 0) {
            // No PIN is shown and none waits, so the pairing cannot go on.
            logger_log(ctx.logger, LOGGER_ERR, "Failed to generate random pin");
            *ctx.pin = 0;
            return {};
        }
        *ctx.pin = static_cast<uint16_t>(pin);
    }
    char text[6];
    snprintf(text, sizeof(text), "%04u", static_cast<unsigned>(*ctx.pin % 10000));
    // The display callback is optional.
    if (ctx.display_pin) ctx.display_pin(ctx.cls, text);
    // A fixed PIN is a standing secret and stays out of the log.
    if (fixed) {
        logger_log(ctx.logger, LOGGER_INFO, "*** CLIENT MUST NOW ENTER THE FIXED PIN AS AIRPLAY PASSWORD");
    } else {
        logger_log(ctx.logger, LOGGER_INFO, "*** CLIENT MUST NOW ENTER PIN = \"%s\" AS AIRPLAY PASSWORD", text);
    }
    return {};
}

pairing_answer pairing_request_setup_pin(const pairing_context &ctx, const char *headers,
                                         std::span<const unsigned char> body) {
    int len = static_cast<int>(body.size());
    logger_log(ctx.logger, LOGGER_INFO, "client requested pair-setup-pin, datalen = %d", len);
    if (body.empty()) {
        logger_log(ctx.logger, LOGGER_INFO, "did not receive expected plist from client, request_datalen = %d", len);
        return refused();
    }
    logger_log(ctx.logger, LOGGER_INFO, "request header: %s", headers ? headers : "");
    // The content type is found as a substring anywhere in the raw headers.
    if (!headers || !strstr(headers, "apple-binary-plist")) {
        logger_log(ctx.logger, LOGGER_INFO, "did not receive expected plist from client, request_datalen = %d", len);
        return refused();
    }
    // The lockout is checked before parsing, so it covers all three steps.
    if (!pairing_pin_attempt_allowed(ctx.pairing, ctx.remote, ctx.remote_len, monotonic_seconds())) {
        logger_log(ctx.logger, LOGGER_ERR, "pair-setup-pin: refused after repeated wrong PINs from this client");
        return refused();
    }
    plist_ptr dict = read_dict(ctx, body);
    if (!dict) return refused();

    plist_text method = dict_text(dict.get(), "method");
    plist_text user = dict_text(dict.get(), "user");
    // Cut at a NUL inside, the device ID would pair as another one.
    if (method.holds_nul() || user.holds_nul()) return refused();
    // The steps are tried in order: method and user, then pk and proof, then epk and authTag. A
    // dictionary that carries several sets runs the first one that matches.
    if (method.valid() && user.valid()) return setup_pin_step1(ctx, std::string(method.value), std::string(user.value));
    bool has_a = false, has_proof = false;
    auto A = dict_data(dict, "pk", &has_a);
    auto proof = dict_data(dict, "proof", &has_proof);
    if (has_a && has_proof) return setup_pin_step2(ctx, A, proof);
    bool has_epk = false, has_tag = false;
    auto epk = dict_data(dict, "epk", &has_epk);
    auto tag = dict_data(dict, "authTag", &has_tag);
    if (has_epk && has_tag) return setup_pin_step3(ctx, epk, tag);
    return refused();
}
