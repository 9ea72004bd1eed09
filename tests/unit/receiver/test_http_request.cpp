/*
 * Tests the request parser from http_request.h. A request fed in any split of reads yields the
 * same method, URL, protocol, headers and body. Parsing stops at the end of one request and
 * reports how many bytes it took. Unknown or oversized input fails before the request is complete.
 * After an upgrade followed by http_request_set_reverse, the same object becomes a buffer that
 * hands out incoming event messages one by one.
 */
#include "http_request.h"

#include <llhttp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr free each request through http_request_destroy, so the request is freed on every
// exit from a test, including a failed ASSERT.
struct RequestDeleter {
    void operator()(http_request_t *request) const { http_request_destroy(request); }
};
using Request = std::unique_ptr<http_request_t, RequestDeleter>;

Request make_request() { return Request(http_request_init()); }

// Feeds the text in pieces of `step` bytes; returns the first error.
int feed(http_request_t *request, const std::string &text, size_t step) {
    // substr stops at the end of the text, so the last piece may be shorter than step. Each piece
    // is its own string, so the parser is never handed more than step bytes in one call.
    for (size_t pos = 0; pos < text.size(); pos += step) {
        std::string piece = text.substr(pos, step);
        int ret = http_request_add_data(request, piece.data(), static_cast<int>(piece.size()));
        if (ret != 0) return ret;
    }
    return 0;
}

// The body holds a NUL and a CRLF, so it is lost if the body is read as a C string or as a header
// line. Its Content-Length of 5 counts a, NUL, b, CR and LF.
const char kSetupText[] =
    "SETUP rtsp://10.0.0.1/123 RTSP/1.0\r\n"
    "CSeq: 4\r\n"
    "Content-Type: application/x-apple-binary-plist\r\n"
    "X-Apple-ProtocolVersion: 1\r\n"
    "Content-Length: 5\r\n"
    "\r\n"
    "a\0b\r\n";
// sizeof counts the array's terminating NUL, so minus one keeps the text exactly, with the NUL
// inside the body. A string built from the bare pointer would stop at that NUL.
const std::string kSetup(kSetupText, sizeof(kSetupText) - 1);

class SplitParse : public ::testing::TestWithParam<size_t> {};

TEST_P(SplitParse, GivesTheSameRequestWhateverTheReads) {
    Request request = make_request();
    // Steps of 1, 2, 3 and 7 bytes cut the text inside the method, inside header names and between
    // CR and LF, while 1000 feeds it in one call.
    ASSERT_EQ(feed(request.get(), kSetup, GetParam()), 0);
    ASSERT_TRUE(http_request_is_complete(request.get()));
    EXPECT_STREQ(http_request_get_method(request.get()), "SETUP");
    EXPECT_STREQ(http_request_get_url(request.get()), "rtsp://10.0.0.1/123");
    EXPECT_STREQ(http_request_get_protocol(request.get()), "RTSP/1.0");
    EXPECT_STREQ(http_request_get_header(request.get(), "X-Apple-ProtocolVersion"), "1");
    int length = 0;
    const char *data = http_request_get_data(request.get(), &length);
    ASSERT_EQ(length, 5);
    EXPECT_EQ(std::string(data, 5), std::string("a\0b\r\n", 5));
    int fields = 0, longest_name = 0, longest_value = 0;
    int total = http_request_header_get_size(request.get(), &fields, &longest_name, &longest_value);
    EXPECT_EQ(fields, 4);
    EXPECT_EQ(longest_name, 23);
    EXPECT_EQ(longest_value, 32);
    // The total adds the lengths of every name and value with no separators counted: CSeq 4 + 1,
    // Content-Type 12 + 32, X-Apple-ProtocolVersion 23 + 1 and Content-Length 14 + 1, which gives
    // 88.
    EXPECT_EQ(total, 4 + 1 + 12 + 32 + 23 + 1 + 14 + 1);
}

// Each value is a step size for feed, so the one test runs once per way of cutting the text.
INSTANTIATE_TEST_SUITE_P(Reads, SplitParse, ::testing::Values(1, 2, 3, 7, 1000));

TEST(HttpRequest, StopsAtTheEndOfOneRequestAndReportsTheBytesItTook) {
    Request first = make_request();
    std::string two = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    ASSERT_EQ(http_request_add_data(first.get(), two.data(), static_cast<int>(two.size())), 0);
    ASSERT_TRUE(http_request_is_complete(first.get()));
    int used = http_request_get_used_length(first.get());
    // Both requests are 31 bytes long, so stopping after the first gives 31 of 62. The bytes after
    // that point belong to the next request.
    EXPECT_EQ(used, static_cast<int>(two.size() / 2));
    EXPECT_STREQ(http_request_get_header(first.get(), "CSeq"), "1");

    Request second = make_request();
    // The rest of the buffer, starting at used, goes to a fresh request object, which then parses
    // the second request on its own.
    ASSERT_EQ(http_request_add_data(second.get(), two.data() + used, static_cast<int>(two.size()) - used), 0);
    ASSERT_TRUE(http_request_is_complete(second.get()));
    EXPECT_STREQ(http_request_get_header(second.get(), "CSeq"), "2");
}

TEST(HttpRequest, HeaderNamesMatchCaseSensitivelyAndTheFirstWins) {
    Request request = make_request();
    ASSERT_EQ(feed(request.get(), "GET /info RTSP/1.0\r\ncseq: 1\r\nX-A: one\r\nX-A: two\r\n\r\n", 1000), 0);
    EXPECT_EQ(http_request_get_header(request.get(), "CSeq"), nullptr);
    EXPECT_STREQ(http_request_get_header(request.get(), "cseq"), "1");
    EXPECT_STREQ(http_request_get_header(request.get(), "X-A"), "one");
    char *text = nullptr;
    // The string lists every field, duplicates included, each as name, colon, space, value and a
    // newline. The caller owns it and frees it with free.
    int length = http_request_get_header_string(request.get(), &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "cseq: 1\nX-A: one\nX-A: two\n");
    EXPECT_EQ(length, static_cast<int>(strlen(text)));
    free(text);
}

TEST(HttpRequest, NoHeadersGiveNoHeaderString) {
    Request request = make_request();
    ASSERT_EQ(feed(request.get(), "GET / HTTP/1.1\r\n\r\n", 1000), 0);
    // The pointer starts out non-null so that the test proves the function writes nullptr rather
    // than leaving the pointer untouched.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(http_request_get_header_string(request.get(), &text), 0);
    EXPECT_EQ(text, nullptr);
    // All three out-parameters may be null when only the total is needed.
    EXPECT_EQ(http_request_header_get_size(request.get(), nullptr, nullptr, nullptr), 0);
}

// An Upgrade request counts as complete and raises no error. The event-buffer tests below depend
// on this before they switch the object to reverse mode.
TEST(HttpRequest, UpgradeRequestIsCompleteAndTheParserGoesOn) {
    Request request = make_request();
    std::string text = "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n";
    ASSERT_EQ(http_request_add_data(request.get(), text.data(), static_cast<int>(text.size())), 0);
    EXPECT_TRUE(http_request_is_complete(request.get()));
    EXPECT_FALSE(http_request_has_error(request.get()));
    EXPECT_STREQ(http_request_get_protocol(request.get()), "HTTP/1.1");
}

struct BadRequest {
    // Used as the test's own name by the generator at the end of the instantiation.
    const char *name;
    std::string text;
};

class Refused : public ::testing::TestWithParam<BadRequest> {};

TEST_P(Refused, ParseFailsBeforeTheRequestIsComplete) {
    Request request = make_request();
    // The request is fed in 512-byte pieces, so an oversized input is refused partway through
    // rather than in a single call.
    int ret = feed(request.get(), GetParam().text, 512);
    EXPECT_NE(ret, 0);
    EXPECT_TRUE(http_request_has_error(request.get()));
    EXPECT_FALSE(http_request_is_complete(request.get()));
    EXPECT_NE(http_request_get_error_name(request.get()), nullptr);
    EXPECT_NE(http_request_get_error_description(request.get()), nullptr);
}

// The URL case is a slash plus HTTP_REQUEST_MAX_URL_LENGTH characters, one more than
// LimitsThemselvesAreAccepted allows. The many-headers case has 3000 short fields, none of them
// large on its own, so only their sum can exceed the header limit.
INSTANTIATE_TEST_SUITE_P(
    Input, Refused,
    ::testing::Values(
        BadRequest{"MethodOutsideTheParsersList", "PUT /x RTSP/1.0\r\n"},
        BadRequest{"LongVersion", "GET /x RTSP/1.00\r\n"},
        BadRequest{"UrlTooLong", "GET /" + std::string(HTTP_REQUEST_MAX_URL_LENGTH, 'u') + " RTSP/1.0\r\n"},
        BadRequest{"HeadersTooLarge",
                   "GET /x RTSP/1.0\r\nX: " + std::string(HTTP_REQUEST_MAX_HEADER_BYTES, 'v') + "\r\n"},
        BadRequest{"ManyHeadersTooLarge", [] {
                       std::string text = "GET /x RTSP/1.0\r\n";
                       for (int i = 0; i < 3000; i++) text += "X-" + std::to_string(i) + ": 0123456789abcdef0123\r\n";
                       return text;
                   }()},
        BadRequest{"ContentLengthTooLarge", "POST /x RTSP/1.0\r\nContent-Length: " +
                                                std::to_string(HTTP_REQUEST_MAX_BODY_LENGTH + 1) + "\r\n\r\n"},
        BadRequest{"ChunkedBodyTooLarge", [] {
                       std::string text = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
                       std::string chunk(65536, 'c');
                       // Chunk size 10000 is hex for 65536. Adding 1 to
                       // HTTP_REQUEST_MAX_BODY_LENGTH / 65536 makes the chunks always carry more
                       // bytes than the limit, whatever that limit is.
                       for (int i = 0; i <= HTTP_REQUEST_MAX_BODY_LENGTH / 65536; i++) text += "10000\r\n" + chunk + "\r\n";
                       return text;
                   }()}),
    [](const ::testing::TestParamInfo<BadRequest> &info) { return std::string(info.param.name); });

TEST(HttpRequest, LimitsThemselvesAreAccepted) {
    Request request = make_request();
    // A slash plus MAX_URL_LENGTH - 1 characters gives a URL of exactly the limit, and the body is
    // exactly MAX_BODY_LENGTH bytes. This shows that both limits are inclusive.
    std::string text = "POST /" + std::string(HTTP_REQUEST_MAX_URL_LENGTH - 1, 'u') +
                       " RTSP/1.0\r\nContent-Length: " + std::to_string(HTTP_REQUEST_MAX_BODY_LENGTH) + "\r\n\r\n" +
                       std::string(HTTP_REQUEST_MAX_BODY_LENGTH, 'b');
    ASSERT_EQ(feed(request.get(), text, 1 << 20), 0);
    EXPECT_TRUE(http_request_is_complete(request.get()));
}

// Getters given a null request return 0 or nullptr, and destroy accepts null.
TEST(HttpRequest, NullRequestIsHandledByTheGetters) {
    EXPECT_EQ(http_request_is_complete(nullptr), 0);
    EXPECT_EQ(http_request_get_method(nullptr), nullptr);
    EXPECT_EQ(http_request_get_header(nullptr, "CSeq"), nullptr);
    EXPECT_EQ(http_request_get_error_name(nullptr), nullptr);
    http_request_destroy(nullptr);
}

// --- the event buffer of a reverse-HTTP connection -------------------------

Request upgraded_request() {
    // Builds the starting state for the event tests: a complete Upgrade request with a 3-byte
    // body, then http_request_upgrade_data and http_request_set_reverse, called in that order.
    Request request = make_request();
    std::string text = "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nContent-Length: 3\r\n\r\nabc";
    http_request_add_data(request.get(), text.data(), static_cast<int>(text.size()));
    http_request_upgrade_data(request.get());
    http_request_set_reverse(request.get());
    return request;
}

struct Message {
    std::string head;
    std::string body;
    // Tells a message with a null body pointer apart from one whose body is empty.
    bool has_body;
};

std::vector<Message> take_messages(http_request_t *request) {
    std::vector<Message> messages;
    char *head = nullptr, *body = nullptr;
    int head_len = 0, body_len = 0;
    // Loops until no complete message is left. The head is NUL-terminated, as the next line
    // checks, while the body is known only by its length and may hold any bytes.
    while (http_request_parse_event_data(request, &head, &head_len, &body, &body_len)) {
        EXPECT_EQ(head_len, static_cast<int>(strlen(head)));
        messages.push_back({head, body ? std::string(body, static_cast<size_t>(body_len)) : "", body != nullptr});
        // The caller owns both buffers handed out for each message and must free them.
        free(head);
        free(body);
    }
    return messages;
}

// Once the object is in reverse mode, the parsed request is hidden even though it was complete.
// Every getter returns null and the header count is zero.
TEST(EventBuffer, ReverseRequestHidesItsRequestParts) {
    Request request = upgraded_request();
    EXPECT_TRUE(http_request_is_reverse(request.get()));
    EXPECT_EQ(http_request_get_method(request.get()), nullptr);
    EXPECT_EQ(http_request_get_url(request.get()), nullptr);
    EXPECT_EQ(http_request_get_protocol(request.get()), nullptr);
    EXPECT_EQ(http_request_get_header(request.get(), "Upgrade"), nullptr);
    EXPECT_EQ(http_request_get_data(request.get(), nullptr), nullptr);
    int fields = -1;
    EXPECT_EQ(http_request_header_get_size(request.get(), &fields, nullptr, nullptr), 0);
    EXPECT_EQ(fields, 0);
}

// The three bytes in front of the first status line belong to no returned message. A
// Content-Length of 0 gives a null body rather than an empty one, and the lowercase content-length
// header is still honoured.
TEST(EventBuffer, YieldsCompleteMessagesOneByOneAndKeepsAPartialOne) {
    Request request = upgraded_request();
    std::string data =
        "\r\n\x01HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
        "EVENT/1.0 1\r\ncontent-length: 4\r\n\r\nbody"
        "EVENT/1.0 2\r\nContent-Length: 10\r\n\r\npart";
    ASSERT_EQ(http_request_add_event_data(request.get(), data.data(), static_cast<int>(data.size())), 0);
    std::vector<Message> messages = take_messages(request.get());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(messages[0].has_body);
    EXPECT_EQ(messages[1].head, "EVENT/1.0 1\r\ncontent-length: 4\r\n\r\n");
    EXPECT_EQ(messages[1].body, "body");

    std::string rest = "123456";
    // The held message needs 10 body bytes and has 4 of them, so these 6 complete it and its body
    // joins both parts.
    ASSERT_EQ(http_request_add_event_data(request.get(), rest.data(), static_cast<int>(rest.size())), 0);
    messages = take_messages(request.get());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body, "part123456");
}

// With a buffer of S bytes, S - 2 bytes go in. Adding "yz" would reach S, so the whole call is
// refused with -1 and nothing is added. The single "y" is then accepted, which shows the buffer
// holds at most S - 1 bytes.
TEST(EventBuffer, RefusesDataThatWouldOverfillItAsAWhole) {
    Request request = upgraded_request();
    std::string fill(HTTP_REQUEST_EVENT_BUFFER_SIZE - 2, 'x');
    ASSERT_EQ(http_request_add_event_data(request.get(), fill.data(), static_cast<int>(fill.size())), 0);
    EXPECT_EQ(http_request_add_event_data(request.get(), "yz", 2), -1);
    EXPECT_EQ(http_request_add_event_data(request.get(), "y", 1), 0);
    EXPECT_EQ(http_request_add_event_data(request.get(), "z", 1), -1);
}

}  // namespace
