#pragma once
// One incoming HTTP/1.1 or RTSP/1.0 request, parsed incrementally with llhttp
// as its bytes arrive. After an upgrade to reverse HTTP the same object
// buffers the client's reverse-HTTP responses and event messages instead.
#include <cstddef>

typedef struct http_request_s http_request_t;

// Bounds applied while parsing, so that a peer cannot make the server buffer
// without limit before a request is complete.
#define HTTP_REQUEST_MAX_URL_LENGTH (16 * 1024)
#define HTTP_REQUEST_MAX_HEADER_BYTES (64 * 1024)
#define HTTP_REQUEST_MAX_BODY_LENGTH (4 * 1024 * 1024)
#define HTTP_REQUEST_EVENT_BUFFER_SIZE 4096

http_request_t *http_request_init();
void http_request_destroy(http_request_t *request);

// Feeds bytes to the parser; returns the parser's error number (0 while the
// request is incomplete or when it just completed). Parsing stops at the end
// of one request: bytes after it belong to the next request and are left
// unread, see http_request_get_used_length.
int http_request_add_data(http_request_t *request, const char *data, int datalen);
// How many bytes of the last http_request_add_data call this request took.
int http_request_get_used_length(http_request_t *request);
int http_request_is_complete(http_request_t *request);
bool http_request_has_error(http_request_t *request);
const char *http_request_get_error_name(http_request_t *request);
const char *http_request_get_error_description(http_request_t *request);

const char *http_request_get_method(http_request_t *request);
const char *http_request_get_url(http_request_t *request);
const char *http_request_get_protocol(http_request_t *request);
// The first header whose name equals `name` exactly (case-sensitive).
const char *http_request_get_header(http_request_t *request, const char *name);
const char *http_request_get_data(http_request_t *request, int *datalen);
// Number of header names and their longest name and value; returns the sum of
// all name and value lengths. Every out pointer may be null.
int http_request_header_get_size(http_request_t *request, int *nfields, int *max_name, int *max_value);
// A new text (free with free()) with one "name: value\n" line per header,
// for the log: control characters in names and values are blanked
// (utils_log_text). Null and 0 without headers, null and -1 when allocation
// fails.
int http_request_get_header_string(http_request_t *request, char **header_str);

bool http_request_is_reverse(http_request_t *request);
void http_request_set_reverse(http_request_t *request);
// Replaces the body with an empty event buffer for reverse-HTTP traffic.
int http_request_upgrade_data(http_request_t *request);
// Appends to the event buffer; -1 (nothing appended) when the buffer would
// then hold more than HTTP_REQUEST_EVENT_BUFFER_SIZE - 1 bytes.
int http_request_add_event_data(http_request_t *request, const char *data, int datalen);
// Takes the first complete message out of the event buffer: new texts (free
// with free()) of its head and of its body (null when it has none). Returns 1
// when a message was taken, else 0.
int http_request_parse_event_data(http_request_t *request, char **head, int *head_len, char **body, int *body_len);
