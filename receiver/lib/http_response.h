#pragma once
// One outgoing HTTP/RTSP message: a status line (or, towards a reverse-HTTP
// client, a request line), header lines, an empty line and a body, built into
// one growing byte buffer.
#include <cstddef>

typedef struct http_response_s http_response_t;

http_response_t *http_response_create();
// Replaces everything written so far with the status line.
void http_response_init(http_response_t *response, const char *protocol, unsigned int code, const char *message);
// Replaces everything written so far with a request line (for reverse HTTP).
void http_response_reverse_request_init(http_response_t *response, const char *method, const char *url,
                                        const char *protocol);
void http_response_add_header(http_response_t *response, const char *name, const char *value);
// Adds Content-Length (also 0 when a Content-Type was written and there is no
// body), the empty line and the body.
void http_response_finish(http_response_t *response, const char *data, int datalen);
void http_response_set_disconnect(http_response_t *response, int disconnect);
int http_response_get_disconnect(http_response_t *response);
const char *http_response_get_data(http_response_t *response, int *datalen);
void http_response_destroy(http_response_t *response);
