#pragma once
// What the four pairing requests do — "/pair-setup", "/pair-verify",
// "/pair-pin-start" and "/pair-setup-pin" — apart from the HTTP layer: the
// request handlers hand in the body and send back the answer. Runs on the
// HTTP server thread.
#include "logger.h"
#include "pairing.h"

#include <cstdint>
#include <span>
#include <vector>

struct pairing_context {
    logger_t *logger;
    pairing_t *pairing;          // the engine's identity, shared by all connections
    pairing_session_t *session;  // this connection's session
    // The engine's PIN setting: above 9999 a fixed PIN (modulo 10000); else
    // the random PIN drawn by "/pair-pin-start" and waiting for its one use,
    // 0 when none waits.
    uint16_t *pin;
    bool use_pin;  // PIN mode: pair-verify requires a PIN-paired or registered key
    void *cls;
    void (*display_pin)(void *cls, char *pin);          // may be null
    bool (*check_register)(void *cls, const char *pk);  // may be null
    const unsigned char *remote;                        // the client's address, 4 or 16 bytes
    int remote_len;
};

struct pairing_answer {
    int status = 200;
    const char *reason = "OK";
    const char *content_type = nullptr;  // set when the answer has a content type
    std::vector<unsigned char> body;
    bool disconnect = false;  // close the connection after the answer
};

pairing_answer pairing_request_setup(const pairing_context &ctx, std::span<const unsigned char> body);
pairing_answer pairing_request_verify(const pairing_context &ctx, std::span<const unsigned char> body);
pairing_answer pairing_request_pin_start(const pairing_context &ctx);
// headers: the request's header lines as one text, or null.
pairing_answer pairing_request_setup_pin(const pairing_context &ctx, const char *headers,
                                         std::span<const unsigned char> body);
