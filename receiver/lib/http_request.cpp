/*
 * Parses one HTTP/1.1 or RTSP/1.0 request incrementally. http_request_add_data hands each received
 * chunk to llhttp, whose callbacks append the URL, version, header names and values and the body
 * into the request object while keeping the size bounds from the header. Parsing pauses at the end
 * of one message, so the caller learns from the used length where a pipelined next request starts.
 * After http_request_set_reverse and http_request_upgrade_data, the body string becomes a buffer
 * of reverse-HTTP traffic, the request getters return null, and http_request_parse_event_data cuts
 * complete messages out of that buffer.
 */
#include "http_request.h"

#include "utils.h"

#include <llhttp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// One request's parse state; llhttp's data pointer points back here, so every callback reaches it
// through request_of.
struct http_request_s {
    llhttp_t parser;
    llhttp_settings_t parser_settings;
    bool reverse = false;
    const char *method = nullptr;
    std::string url;
    // Name in bytes 0 to 3, '/' fixed at 4, version in 5 to 7, byte 8 always the terminator:
    // "HTTP/1.1" fills name "HTTP" and version "1.1".
    char protocol[9] = {'\0', '\0', '\0', '\0', '/', '\0', '\0', '\0', '\0'};
    size_t protocol_len = 0;
    size_t version_len = 0;
    // Names at even, values at odd indices.
    std::vector<std::string> headers;
    // Sum of all name and value bytes, checked against HTTP_REQUEST_MAX_HEADER_BYTES.
    size_t header_bytes = 0;
    std::string data;
    // Set by on_message_complete; afterwards http_request_add_data takes no more bytes.
    int complete = 0;
    // Where the chunk being parsed starts, and the last bytes of the chunks
    // before it: the protocol name is read back from them (llhttp 8.1 has no
    // callback that reports it).
    const char *chunk = nullptr;
    std::string previous_tail;
    // Bytes of the last http_request_add_data call that belong to this request.
    int used_length = 0;
};

static http_request_s *request_of(llhttp_t *parser) { return static_cast<http_request_s *>(parser->data); }

// Records the reason llhttp later reports and makes it stop with HPE_USER.
static int fail(llhttp_t *parser, const char *reason) {
    llhttp_set_error_reason(parser, reason);
    return HPE_USER;
}

// The version is the first thing after "<protocol>/": the bytes just before
// its first character hold the protocol name.
static int read_protocol_name(http_request_s *request, const char *version_start) {
    // The name may have begun in an earlier chunk, so the kept tail is joined with this chunk's
    // bytes up to the version. For "GET / RTSP/1.0", the text before "1.0" ends in " RTSP/", and
    // the name after the last space or tab is "RTSP".
    std::string before = request->previous_tail;
    before.append(request->chunk, static_cast<size_t>(version_start - request->chunk));
    if (before.empty() || before.back() != '/') return -1;
    before.pop_back();
    size_t start = before.find_last_of(" \t");
    std::string_view name = std::string_view(before).substr(start == std::string::npos ? 0 : start + 1);
    // Four bytes is all the protocol array holds before its '/'.
    if (name.size() > 4) return -1;
    std::copy(name.begin(), name.end(), request->protocol);
    request->protocol_len = name.size();
    return 0;
}

static int on_url(llhttp_t *parser, const char *at, size_t length) {
    auto *request = request_of(parser);
    // Checked before appending, so the stored URL never exceeds the bound even when it arrives in
    // many pieces.
    if (request->url.size() + length > HTTP_REQUEST_MAX_URL_LENGTH) return fail(parser, "URL too long");
    request->url.append(at, length);
    return 0;
}

static int on_version(llhttp_t *parser, const char *at, size_t length) {
    auto *request = request_of(parser);
    // The version can arrive in several pieces when a chunk ends inside it; the name is read only
    // before the first piece.
    if (request->version_len == 0 && read_protocol_name(request, at) < 0) {
        return fail(parser, "protocol name too long");
    }
    // More than three version bytes, such as "1.10", is refused.
    if (request->version_len + length > 3) return fail(parser, "protocol version too long");
    memcpy(request->protocol + 5 + request->version_len, at, length);
    request->version_len += length;
    return 0;
}

static int count_header_bytes(llhttp_t *parser, size_t length) {
    auto *request = request_of(parser);
    request->header_bytes += length;
    return request->header_bytes > HTTP_REQUEST_MAX_HEADER_BYTES ? fail(parser, "header fields too large") : 0;
}

// An even count means the last entry is a value (or there is none), so a new name begins; an odd
// count means this piece continues a name cut at a chunk boundary.
static int on_header_field(llhttp_t *parser, const char *at, size_t length) {
    if (count_header_bytes(parser, length)) return HPE_USER;
    auto &headers = request_of(parser)->headers;
    if (headers.size() % 2 == 0) headers.emplace_back();
    headers.back().append(at, length);
    return 0;
}

static int on_header_value(llhttp_t *parser, const char *at, size_t length) {
    if (count_header_bytes(parser, length)) return HPE_USER;
    auto &headers = request_of(parser)->headers;
    if (headers.empty()) return fail(parser, "header value without a name");
    // Likewise a value split over chunks keeps growing in the last entry.
    if (headers.size() % 2 == 1) headers.emplace_back();
    headers.back().append(at, length);
    return 0;
}

static int on_headers_complete(llhttp_t *parser) {
    // Refuse an announced body that is too large before any of it is buffered.
    if (parser->content_length > HTTP_REQUEST_MAX_BODY_LENGTH) return fail(parser, "Content-Length too large");
    // llhttp leaves content_length at 0 without the header, so nothing is reserved then.
    request_of(parser)->data.reserve(parser->content_length);
    return 0;
}

static int on_body(llhttp_t *parser, const char *at, size_t length) {
    auto *request = request_of(parser);
    if (request->data.size() + length > HTTP_REQUEST_MAX_BODY_LENGTH) return fail(parser, "body too large");
    request->data.append(at, length);
    return 0;
}

static int on_message_complete(llhttp_t *parser) {
    auto *request = request_of(parser);
    // The method name is only filled in once the request is complete, so it is null before that.
    request->method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
    request->complete = 1;
    // One request per object: stop here so that pipelined bytes stay for the next one.
    return HPE_PAUSED;
}

http_request_t *http_request_init() {
    auto *request = new http_request_s();
    llhttp_settings_init(&request->parser_settings);
    request->parser_settings.on_url = on_url;
    request->parser_settings.on_version = on_version;
    request->parser_settings.on_header_field = on_header_field;
    request->parser_settings.on_header_value = on_header_value;
    request->parser_settings.on_headers_complete = on_headers_complete;
    request->parser_settings.on_body = on_body;
    request->parser_settings.on_message_complete = on_message_complete;
    // parser.data is set after llhttp_init, since llhttp_init resets the parser's fields.
    llhttp_init(&request->parser, HTTP_REQUEST, &request->parser_settings);
    request->parser.data = request;
    return request;
}

void http_request_destroy(http_request_t *request) { delete request; }

int http_request_add_data(http_request_t *request, const char *data, int datalen) {
    // Reset first, so a call on an already complete request reports that it took nothing.
    request->used_length = 0;
    if (request->complete) return HPE_OK;
    // Kept only for the duration of llhttp_execute: read_protocol_name needs it, and the caller's
    // buffer is not valid afterwards.
    request->chunk = data;
    llhttp_errno_t ret = llhttp_execute(&request->parser, data, static_cast<size_t>(datalen));
    request->chunk = nullptr;
    // llhttp pauses with its own code on an Upgrade request; resuming and mapping it to HPE_OK
    // keeps that from being reported as a parse error.
    if (ret == HPE_PAUSED_UPGRADE) {
        llhttp_resume_after_upgrade(&request->parser);
        ret = HPE_OK;
    }
    if (ret == HPE_PAUSED && request->complete) {
        // The position where the parser stopped: the bytes behind it belong to the next request.
        request->used_length = static_cast<int>(llhttp_get_error_pos(&request->parser) - data);
        return HPE_OK;
    }
    if (ret == HPE_OK) {
        request->used_length = datalen;
        // Only the last eight bytes are kept, enough for a four-byte name with its '/' and a
        // preceding space even when the request line is cut just before the version.
        request->previous_tail.append(data, static_cast<size_t>(datalen));
        if (request->previous_tail.size() > 8) request->previous_tail.erase(0, request->previous_tail.size() - 8);
    }
    return ret;
}

int http_request_get_used_length(http_request_t *request) { return request->used_length; }

int http_request_is_complete(http_request_t *request) { return request ? request->complete : 0; }

bool http_request_has_error(http_request_t *request) {
    // After completion llhttp's error number is HPE_PAUSED, which is not an error, hence the check
    // of complete.
    return request && llhttp_get_errno(&request->parser) != HPE_OK && !request->complete;
}

const char *http_request_get_error_name(http_request_t *request) {
    return request ? llhttp_errno_name(llhttp_get_errno(&request->parser)) : nullptr;
}

const char *http_request_get_error_description(http_request_t *request) {
    return request ? llhttp_get_error_reason(&request->parser) : nullptr;
}

const char *http_request_get_method(http_request_t *request) {
    // On a reverse connection the fields describe the request before the upgrade and the data
    // string holds event traffic, so the getters return null.
    return request && !request->reverse ? request->method : nullptr;
}

const char *http_request_get_url(http_request_t *request) {
    return request && !request->reverse ? request->url.c_str() : nullptr;
}

const char *http_request_get_protocol(http_request_t *request) {
    return request && !request->reverse ? request->protocol : nullptr;
}

const char *http_request_get_header(http_request_t *request, const char *name) {
    if (!request || !name || request->reverse) return nullptr;
    // The bound i + 1 skips a final name whose value has not arrived.
    for (size_t i = 0; i + 1 < request->headers.size(); i += 2) {
        if (request->headers[i] == name) return request->headers[i + 1].c_str();
    }
    return nullptr;
}

const char *http_request_get_data(http_request_t *request, int *datalen) {
    if (!request || request->reverse) return nullptr;
    if (datalen) *datalen = static_cast<int>(request->data.size());
    // The body may hold NUL bytes, so callers should use datalen; c_str still gives a terminated
    // text.
    return request->data.c_str();
}

int http_request_header_get_size(http_request_t *request, int *nfields, int *max_name, int *max_value) {
    int fields = 0, longest_name = 0, longest_value = 0, total = 0;
    if (!request->reverse) {
        for (size_t i = 0; i < request->headers.size(); i++) {
            int len = static_cast<int>(request->headers[i].size());
            total += len;
            if (i % 2 == 0) {
                fields++;
                longest_name = std::max(longest_name, len);
            } else {
                longest_value = std::max(longest_value, len);
            }
        }
    }
    if (nfields) *nfields = fields;
    if (max_name) *max_name = longest_name;
    if (max_value) *max_value = longest_value;
    return total;
}

int http_request_get_header_string(http_request_t *request, char **header_str) {
    *header_str = nullptr;
    // Without headers nothing is allocated and the out pointer stays null.
    if (request->headers.empty()) return 0;
    std::string text;
    for (size_t i = 0; i < request->headers.size(); i += 2) {
        text.append(utils_log_text(request->headers[i])).append(": ");
        // A name whose value has not arrived yet gets an empty value on its line.
        if (i + 1 < request->headers.size()) text.append(utils_log_text(request->headers[i + 1]));
        text.append("\n");
    }
    *header_str = strdup(text.c_str());
    return *header_str ? static_cast<int>(text.size()) : -1;
}

bool http_request_is_reverse(http_request_t *request) { return request && request->reverse; }

void http_request_set_reverse(http_request_t *request) { request->reverse = true; }

int http_request_upgrade_data(http_request_t *request) {
    request->data.clear();
    // shrink_to_fit gives back a possibly large body's memory before the small event buffer is
    // reserved.
    request->data.shrink_to_fit();
    request->data.reserve(HTTP_REQUEST_EVENT_BUFFER_SIZE);
    return 0;
}

int http_request_add_event_data(http_request_t *request, const char *data, int datalen) {
    // At most HTTP_REQUEST_EVENT_BUFFER_SIZE - 1 bytes (4095) may wait; a call that would cross
    // that appends nothing.
    if (request->data.size() + static_cast<size_t>(datalen) > HTTP_REQUEST_EVENT_BUFFER_SIZE - 1) return -1;
    request->data.append(data, static_cast<size_t>(datalen));
    return 0;
}

static char *copy_text(const char *data, size_t length) {
    auto *text = static_cast<char *>(malloc(length + 1));
    if (!text) return nullptr;
    memcpy(text, data, length);
    text[length] = '\0';
    return text;
}

// Space, CR, LF and other controls count as not printable, so padding between event messages is
// skipped.
static bool printable(char c) { return c >= 33 && c <= 126; }

static size_t content_length_in(std::string_view head) {
    static constexpr std::string_view key = "content-length:";
    // Case-insensitive search for the key anywhere in the head; strtoul skips spaces after the
    // colon. "Content-Length: 12\r\n" gives 12, and a head without the key gives 0, meaning no
    // body.
    for (size_t i = 0; i + key.size() <= head.size(); i++) {
        bool match = std::equal(key.begin(), key.end(), head.begin() + static_cast<ptrdiff_t>(i),
                                [](char a, char b) { return a == tolower(static_cast<unsigned char>(b)); });
        if (match) return strtoul(head.data() + i + key.size(), nullptr, 10);
    }
    return 0;
}

int http_request_parse_event_data(http_request_t *request, char **head, int *head_len, char **body, int *body_len) {
    *head = nullptr;
    *body = nullptr;
    *head_len = 0;
    *body_len = 0;
    std::string &buffer = request->data;
    size_t start = 0;
    while (start < buffer.size() && !printable(buffer[start])) start++;
    size_t end = buffer.find("\r\n\r\n", start);
    if (end == std::string::npos) return 0;
    end += 4;
    std::string_view head_text(buffer.data() + start, end - start);
    size_t length = content_length_in(head_text);
    // Head complete but body still partial: nothing is taken. With a 40-byte head announcing 20
    // and only 12 bytes behind it, this returns 0 and the buffer stays as it is.
    if (buffer.size() - end < length) return 0;
    *head = copy_text(head_text.data(), head_text.size());
    *head_len = static_cast<int>(head_text.size());
    if (length) {
        *body = copy_text(buffer.data() + end, length);
        *body_len = static_cast<int>(length);
    }
    // Skipped leading bytes, head and body all leave the buffer, so the next call starts at the
    // following message.
    buffer.erase(0, end + length);
    return 1;
}
