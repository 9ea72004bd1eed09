/*
 * Tests how http_response builds the bytes of an outgoing message. http_response_init or
 * http_response_reverse_request_init writes the first line, http_response_add_header appends
 * fields, and http_response_finish adds Content-Length when needed, the blank line and the body.
 * http_response_get_data then returns the whole buffer. Calling init again starts the buffer over.
 */
#include "http_response.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Frees each response through http_response_destroy when the test scope ends.
struct ResponseDeleter {
    void operator()(http_response_t *response) const { http_response_destroy(response); }
};
using Response = std::unique_ptr<http_response_t, ResponseDeleter>;

// Takes the returned length rather than stopping at a NUL, because bodies here hold NUL bytes.
std::string bytes(http_response_t *response) {
    int length = 0;
    const char *data = http_response_get_data(response, &length);
    return std::string(data, static_cast<size_t>(length));
}

TEST(HttpResponse, StatusLineHeadersAndBody) {
    Response response(http_response_create());
    http_response_init(response.get(), "RTSP/1.0", 200, "OK");
    http_response_add_header(response.get(), "Content-Type", "application/octet-stream");
    std::string body("\0\1\2", 3);
    http_response_finish(response.get(), body.data(), static_cast<int>(body.size()));
    EXPECT_EQ(bytes(response.get()), "RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                     "Content-Length: 3\r\n\r\n" + body);
}

// With no body, Content-Length: 0 is written only when a Content-Type was given. The 404 case
// shows an empty body and no header.
TEST(HttpResponse, ContentLengthZeroOnlyWithAContentType) {
    Response typed(http_response_create());
    http_response_init(typed.get(), "RTSP/1.0", 200, "OK");
    http_response_add_header(typed.get(), "Content-Type", "text/parameters");
    http_response_finish(typed.get(), nullptr, 0);
    EXPECT_EQ(bytes(typed.get()), "RTSP/1.0 200 OK\r\nContent-Type: text/parameters\r\nContent-Length: 0\r\n\r\n");

    Response plain(http_response_create());
    http_response_init(plain.get(), "HTTP/1.1", 404, "Not Found");
    http_response_finish(plain.get(), "", 0);
    EXPECT_EQ(bytes(plain.get()), "HTTP/1.1 404 Not Found\r\n\r\n");
}

TEST(HttpResponse, InitAgainReplacesEverythingWrittenSoFar) {
    Response response(http_response_create());
    http_response_init(response.get(), "RTSP/1.0", 200, "OK");
    http_response_add_header(response.get(), "Audio-Jack-Status", "connected; type=digital");
    // The second init drops the header added after the first one.
    http_response_init(response.get(), "RTSP/1.0", 401, "Unauthorized");
    http_response_finish(response.get(), nullptr, 0);
    EXPECT_EQ(bytes(response.get()), "RTSP/1.0 401 Unauthorized\r\n\r\n");
}

TEST(HttpResponse, StatusHasAtMostThreeDigits) {
    Response response(http_response_create());
    // Only the first three digits of the status are written, so 12345 becomes 123. Without finish,
    // the data ends after the first line.
    http_response_init(response.get(), "HTTP/1.1", 12345, "Odd");
    EXPECT_EQ(bytes(response.get()), "HTTP/1.1 123 Odd\r\n");
}

TEST(HttpResponse, ReverseRequestLine) {
    Response response(http_response_create());
    http_response_reverse_request_init(response.get(), "POST", "/event", "HTTP/1.1");
    http_response_add_header(response.get(), "X-Apple-Session-ID", "abc");
    http_response_finish(response.get(), "xy", 2);
    EXPECT_EQ(bytes(response.get()), "POST /event HTTP/1.1\r\nX-Apple-Session-ID: abc\r\nContent-Length: 2\r\n\r\nxy");
}

// The 100000-byte body must fit in the returned bytes in full. http_response_set_disconnect turns
// any non-zero value into 1, so 7 reads back as 1.
TEST(HttpResponse, GrowsForLargeBodiesAndKeepsTheDisconnectFlag) {
    Response response(http_response_create());
    http_response_init(response.get(), "RTSP/1.0", 200, "OK");
    std::string body(100000, 'b');
    http_response_finish(response.get(), body.data(), static_cast<int>(body.size()));
    std::string all = bytes(response.get());
    EXPECT_EQ(all.substr(all.size() - body.size()), body);
    EXPECT_EQ(http_response_get_disconnect(response.get()), 0);
    http_response_set_disconnect(response.get(), 7);
    EXPECT_EQ(http_response_get_disconnect(response.get()), 1);
    http_response_destroy(nullptr);
}

}  // namespace
