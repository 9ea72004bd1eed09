/*
 * Builds one outgoing message in a single std::string: an init call writes the status or request
 * line, headers are appended in call order, and http_response_finish adds Content-Length, the
 * blank line and the body. The server then reads the whole buffer through http_response_get_data
 * and sends it, and acts on the disconnect flag set by a handler.
 */
#include "http_response.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

struct http_response_s {
    int finished = 0;
    std::string data;
    int disconnect = 0;
};

http_response_t *http_response_create() {
    auto *response = new http_response_s();
    response->data.reserve(1024);
    return response;
}

void http_response_init(http_response_t *response, const char *protocol, unsigned int code, const char *message) {
    char status[4];
    // Three digits and a terminator fit, which covers the three-digit status codes.
    snprintf(status, sizeof(status), "%u", code);
    response->data.clear();
    response->finished = 0;
    response->data.append(protocol).append(" ").append(status).append(" ").append(message).append("\r\n");
}

void http_response_reverse_request_init(http_response_t *response, const char *method, const char *url,
                                        const char *protocol) {
    response->data.clear();
    response->finished = 0;
    response->data.append(method).append(" ").append(url).append(" ").append(protocol).append("\r\n");
}

void http_response_add_header(http_response_t *response, const char *name, const char *value) {
    response->data.append(name).append(": ").append(value).append("\r\n");
}

void http_response_finish(http_response_t *response, const char *data, int datalen) {
    if (data && datalen > 0) {
        // Content-Length is written only when there is a body, and always as its exact size.
        http_response_add_header(response, "Content-Length", std::to_string(datalen).c_str());
        response->data.append("\r\n");
        response->data.append(data, static_cast<size_t>(datalen));
    } else {
        // The search covers the whole text written so far, status line included.
        if (std::string_view(response->data).find("Content-Type") != std::string_view::npos) {
            http_response_add_header(response, "Content-Length", "0");
        }
        response->data.append("\r\n");
    }
    response->finished = 1;
}

void http_response_set_disconnect(http_response_t *response, int disconnect) {
    response->disconnect = disconnect ? 1 : 0;
}

int http_response_get_disconnect(http_response_t *response) { return response->disconnect; }

const char *http_response_get_data(http_response_t *response, int *datalen) {
    *datalen = static_cast<int>(response->data.size());
    // The pointer stays valid until the response is changed or destroyed.
    return response->data.data();
}

void http_response_destroy(http_response_t *response) { delete response; }
