// The pairing requests of the RTSP control connection, on the request logic
// of pairing_requests.
#include "pairing_requests.h"
#include "raop_handlers.h"

#include <cstdlib>
#include <cstring>

namespace {

// Gathers the server-wide pairing state, PIN settings and callbacks together with this
// connection's own pairing state and remote bytes into one pairing_context. The context holds
// plain pointers into conn and its server, so it is valid only while both live.
pairing_context context(raop_conn *conn) {
    raop_server *raop = conn->raop;
    return {raop->logger,
            raop->pairing,
            conn->pairing,
            &raop->pin,
            raop->use_pin != 0,
            raop->callbacks.cls,
            raop->callbacks.display_pin,
            raop->callbacks.check_register,
            conn->remote.data(),
            static_cast<int>(conn->remote.size())};
}

// Returns an empty span when the request has no body or reports a length of zero or less.
// Otherwise the span views the request's own bytes, so it must not outlive request.
std::span<const unsigned char> request_body(http_request_t *request) {
    int len = 0;
    const char *data = http_request_get_data(request, &len);
    if (!data || len <= 0) return {};
    return {reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(len)};
}

// Writes a pairing_answer into the RTSP response. A status of 200 keeps the response as the caller
// initialised it; any other status re-initialises it with that status and reason before headers
// are added.
void send_answer(const pairing_answer &answer, http_response_t *response, char **response_data,
                 int *response_datalen) {
    if (answer.status != 200) http_response_init(response, "RTSP/1.0", answer.status, answer.reason);
    if (answer.content_type) http_response_add_header(response, "Content-Type", answer.content_type);
    if (answer.disconnect) http_response_set_disconnect(response, 1);
    // With no body, response_data and response_datalen are left as the caller set them.
    if (answer.body.empty()) return;
    *response_data = static_cast<char *>(malloc(answer.body.size()));
    // If the allocation fails, the status and headers set above still go out but without a body;
    // the body buffer comes from malloc, so whoever releases it must use free.
    if (!*response_data) return;
    memcpy(*response_data, answer.body.data(), answer.body.size());
    *response_datalen = static_cast<int>(answer.body.size());
}

}  // namespace

// The raw request body goes straight to the pairing logic, which decides the status, headers and
// reply body.
void raop_handler_pairsetup(raop_conn *conn, http_request_t *request, http_response_t *response,
                            char **response_data, int *response_datalen) {
    send_answer(pairing_request_setup(context(conn), request_body(request)), response, response_data,
                response_datalen);
}

// Same path as pair-setup, with the verify step of the pairing logic.
void raop_handler_pairverify(raop_conn *conn, http_request_t *request, http_response_t *response,
                             char **response_data, int *response_datalen) {
    send_answer(pairing_request_verify(context(conn), request_body(request)), response, response_data,
                response_datalen);
}

// Starting PIN pairing needs nothing from the request, only the connection's context.
void raop_handler_pairpinstart(raop_conn *conn, http_request_t *, http_response_t *response, char **response_data,
                               int *response_datalen) {
    send_answer(pairing_request_pin_start(context(conn)), response, response_data, response_datalen);
}

// The pin setup step gets the whole header block as one string in addition to the body.
void raop_handler_pairsetup_pin(raop_conn *conn, http_request_t *request, http_response_t *response,
                                char **response_data, int *response_datalen) {
    // Stays null if no header string is produced; free on null does nothing.
    char *headers = nullptr;
    http_request_get_header_string(request, &headers);
    send_answer(pairing_request_setup_pin(context(conn), headers, request_body(request)), response, response_data,
                response_datalen);
    // The header string is released right after the answer has been written, so the pairing logic
    // must not keep the pointer.
    free(headers);
}
