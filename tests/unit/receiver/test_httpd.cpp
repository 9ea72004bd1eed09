/*
 * Runs the server from httpd.h on a loopback port and talks to it over real sockets. A fake clock
 * set through httpd_set_clock lets the tests move time forward. The test callbacks give every
 * connection the same record, answer every request with an empty 200, or with an 8 MiB body
 * followed by a close for /large, and count destroys. Tests check idle and stalled-reader closes,
 * staying up when descriptors run out, restarting, and lookups by connection type.
 */
#include "httpd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic, because the server thread reads it through fake_clock while the test thread sets it. The
// idle tests treat one unit as one second.
std::atomic<int64_t> fake_now{1000};
int64_t fake_clock() { return fake_now.load(); }

std::atomic<int> destroyed{0};
// Its address is the value test_conn_init returns for every connection. Type lookups later find
// the connection by that address.
int dummy_record;

void *test_conn_init(void *, unsigned char *, int, unsigned char *, int, unsigned int) { return &dummy_record; }

// An answer larger than the sockets hold, after which the connection closes.
const char kLargeRequest[] = "GET /large RTSP/1.0\r\nCSeq: 1\r\n\r\n";
constexpr size_t kLargeBody = 8 * 1024 * 1024;
// The status line, a Content-Length of 8388608 (8 * 1024 * 1024) and the blank line, plus the
// body. Receiving exactly this many bytes shows the whole answer arrived.
const size_t kLargeAnswer = strlen("RTSP/1.0 200 OK\r\nContent-Length: 8388608\r\n\r\n") + kLargeBody;

void test_conn_request(void *, http_request_t *request, http_response_t **response) {
    *response = http_response_create();
    // Echoes the request's protocol, so an RTSP/1.0 request gets an RTSP/1.0 status line.
    http_response_init(*response, http_request_get_protocol(request), 200, "OK");
    if (strcmp(http_request_get_url(request), "/large") == 0) {
        // Static, so the 8 MiB body is built only once across all requests and tests.
        static const std::string body(kLargeBody, 'x');
        http_response_finish(*response, body.data(), static_cast<int>(body.size()));
        http_response_set_disconnect(*response, 1);
        return;
    }
    http_response_finish(*response, nullptr, 0);
}

void test_conn_destroy(void *) { destroyed++; }

// A server on a loopback port with the fake clock.
class Server {
public:
    Server() {
        logger_ = logger_init();
        httpd_callback_set callbacks = {nullptr, test_conn_init, test_conn_request, test_conn_destroy};
        httpd_ = httpd_init(logger_, &callbacks, false);
        httpd_set_clock(httpd_, fake_clock);
        // port_ starts at 0, and httpd_start returns 1 and writes back the port it bound. Clients
        // connect to that port.
        EXPECT_EQ(httpd_start(httpd_, &port_), 1);
    }
    ~Server() {
        httpd_destroy(httpd_);
        logger_destroy(logger_);
    }
    // Marking a type that no connection has wakes the server thread for a
    // pass without closing anything.
    void wake() { httpd_remove_connections_by_type(httpd_, CONNECTION_TYPE_HLS); }
    // A pass at the clock's time now, once the sockets have settled.
    void pass() {
        // The first wait lets sent bytes reach the server. The second gives the woken thread time
        // to finish its pass before the test changes the clock again.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    httpd_t *get() { return httpd_; }
    unsigned short port() const { return port_; }

private:
    logger_t *logger_ = nullptr;
    httpd_t *httpd_ = nullptr;
    unsigned short port_ = 0;
};

class Client {
public:
    Client() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Client() { close(fd_); }
    bool connect_to(unsigned short port) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    // Sends OPTIONS and returns what arrives within the time-out ("" for nothing).
    std::string exchange(int timeout_ms = 3000) {
        const char request[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        // MSG_NOSIGNAL makes a send on a connection the server has closed return an error instead
        // of raising SIGPIPE in the test process.
        send(fd_, request, sizeof(request) - 1, MSG_NOSIGNAL);
        return receive(timeout_ms);
    }
    void send_text(const char *text) { send(fd_, text, strlen(text), MSG_NOSIGNAL); }
    // The number of bytes read until the server closed the connection or
    // `most` bytes came; stops after the time-out.
    size_t read_until_closed(int timeout_ms, size_t most = SIZE_MAX) {
        size_t total = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<char> buffer(1 << 16);
        while (total < most && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd = {fd_, POLLIN, 0};
            // Polls in 100 ms steps so that the deadline is checked even when no data comes.
            if (poll(&pfd, 1, 100) != 1) continue;
            // Reads no more than most - total, so the peer takes exactly most bytes and leaves the
            // rest queued.
            ssize_t n = recv(fd_, buffer.data(), std::min(buffer.size(), most - total), 0);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        return total;
    }
    // Waits until bytes arrived and their count stayed the same for 200 ms;
    // reads none. False when nothing came within the time-out.
    bool filled_within(int timeout_ms) {
        int last = 0;
        for (int waited = 0; waited < timeout_ms; waited += 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            int queued = 0;
            // FIONREAD gives the number of bytes queued and reads none. Two equal non-zero counts
            // 200 ms apart mean the server has stopped sending because the sockets are full.
            ioctl(fd_, FIONREAD, &queued);
            if (queued > 0 && queued == last) return true;
            last = queued;
        }
        return false;
    }
    std::string receive(int timeout_ms) {
        pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) != 1) return "";
        char buffer[256];
        // A single read of up to 256 bytes is enough for the short OK answer.
        ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
    // Whether the server closed the connection within the time-out.
    bool closed_within(int timeout_ms) {
        pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) != 1) return false;
        char byte;
        // A peek that returns 0 means end of stream. Any data that is there stays unread.
        return recv(fd_, &byte, 1, MSG_PEEK) == 0;
    }

private:
    int fd_;
};

const char kOk[] = "RTSP/1.0 200 OK\r\n\r\n";

TEST(HttpdIdle, ClosesAfterSixtySecondsWithoutDataAndNotBefore) {
    fake_now = 1000;
    Server server;
    Client client;
    ASSERT_TRUE(client.connect_to(server.port()));
    ASSERT_EQ(client.exchange(), kOk);

    // Exactly 60 seconds after the last data, the connection must still be open. At 61 it must
    // close, so the limit is more than 60 seconds.
    fake_now = 1060;
    server.wake();
    EXPECT_FALSE(client.closed_within(300));
    fake_now = 1061;
    server.wake();
    EXPECT_TRUE(client.closed_within(3000));
}

TEST(HttpdIdle, DataEverySixtySecondsKeepsTheConnection) {
    fake_now = 5000;
    Server server;
    Client client;
    ASSERT_TRUE(client.connect_to(server.port()));
    for (int round = 1; round <= 3; round++) {
        // Each round moves the clock 60 seconds past the previous exchange, the longest wait that
        // is still allowed, and then sends new data.
        fake_now = 5000 + 60 * round;
        server.wake();
        EXPECT_FALSE(client.closed_within(200));
        ASSERT_EQ(client.exchange(), kOk) << "round " << round;
    }
    // 61 seconds after the last exchange, just past the limit.
    fake_now = fake_now + 61;
    server.wake();
    EXPECT_TRUE(client.closed_within(3000));
}

TEST(HttpdSlowReader, OthersAreAnsweredAndTheAnswerGoesOutWholeBeforeTheClose) {
    fake_now = 1000;
    Server server;
    Client slow, other;
    ASSERT_TRUE(slow.connect_to(server.port()));
    ASSERT_TRUE(other.connect_to(server.port()));
    // slow never reads its answer while other is served. read_until_closed then counts the full
    // answer before the close.
    slow.send_text(kLargeRequest);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(other.exchange(1000), kOk);
    EXPECT_EQ(slow.read_until_closed(10000), kLargeAnswer);
}

TEST(HttpdSlowReader, ClosesAConnectionWhosePeerTakesNothingForMoreThanFiveSeconds) {
    struct Case {
        size_t read;  // what the peer reads 3 s in
        int seconds;
        bool closed;
    };
    // A read of 128 KiB drains too little of the sockets for the server's
    // socket to take more, but the peer's acknowledgements show it.
    for (Case c : {Case{0, 5, false}, Case{0, 6, true}, Case{128 << 10, 8, false}}) {
        fake_now = 1000;
        Server server;
        Client slow;
        ASSERT_TRUE(slow.connect_to(server.port()));
        slow.send_text(kLargeRequest);
        // The answer began at the start time, and the sockets are full.
        ASSERT_TRUE(slow.filled_within(5000));
        server.pass();
        if (c.read > 0) {
            fake_now = 1003;
            ASSERT_EQ(slow.read_until_closed(2000, c.read), c.read);
            server.pass();
        }
        fake_now = 1000 + c.seconds;
        server.pass();
        // Fewer bytes than the full answer means the server closed the connection before all of it
        // was sent.
        size_t received = c.read + slow.read_until_closed(10000);
        EXPECT_EQ(received < kLargeAnswer, c.closed) << c.read << " read, " << c.seconds << " s: " << received
                                                     << " bytes";
    }
}

// On Linux, each entry in /proc/self/fd is an open descriptor. The . and .. entries parse as 0
// with atoi, which leaves the maximum unchanged.
int highest_open_fd() {
    int highest = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) highest = std::max(highest, atoi(entry->d_name));
    closedir(dir);
    return highest;
}

TEST(HttpdAccept, RunningOutOfDescriptorsDoesNotEndTheServer) {
    fake_now = 1000;
    Server server;
    // One exchange first, so that the server thread runs before descriptors
    // run out (the sanitizers' runtime needs some while a thread starts).
    Client warm_up;
    ASSERT_TRUE(warm_up.connect_to(server.port()));
    ASSERT_EQ(warm_up.exchange(), kOk);
    Client client;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Caps descriptors at one above the highest open one. The dup loop then takes every free slot
    // below the cap, so the server's accept finds none.
    tight.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    // The connection completes in the backlog, but the server cannot accept it.
    bool connected = client.connect_to(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Wakes the server while the connection is waiting to be accepted and no descriptor is free.
    server.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The limit is restored and the fillers closed before any checks, so the server can accept the
    // waiting client, and a failed check leaves the process's descriptors as they were.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) close(fd);
    ASSERT_TRUE(connected);

    EXPECT_TRUE(httpd_is_running(server.get()));
    EXPECT_EQ(client.exchange(5000), kOk);
    Client another;
    ASSERT_TRUE(another.connect_to(server.port()));
    EXPECT_EQ(another.exchange(), kOk);
}

TEST(Httpd, StartsAgainAfterAStopOnTheSamePort) {
    Server server;
    unsigned short port = server.port();
    unsigned short again = port;
    // Starting while already running returns 0. After a stop, start returns 1 and binds the same
    // port again.
    EXPECT_EQ(httpd_start(server.get(), &again), 0);
    httpd_stop(server.get());
    EXPECT_FALSE(httpd_is_running(server.get()));
    ASSERT_EQ(httpd_start(server.get(), &again), 1);
    EXPECT_EQ(again, port);
    Client client;
    ASSERT_TRUE(client.connect_to(port));
    EXPECT_EQ(client.exchange(), kOk);
}

TEST(Httpd, ConnectionTypesAndLookups) {
    destroyed = 0;
    Server server;
    Client client;
    ASSERT_TRUE(client.connect_to(server.port()));
    ASSERT_EQ(client.exchange(), kOk);  // accepted by now
    httpd_t *httpd = server.get();
    // Before any type is set, the accepted connection is counted as CONNECTION_TYPE_UNKNOWN.
    EXPECT_EQ(httpd_count_connection_type(httpd, CONNECTION_TYPE_UNKNOWN), 1);
    EXPECT_EQ(httpd_set_connection_type(httpd, &dummy_record, CONNECTION_TYPE_RAOP), 0);
    // Only the record returned by test_conn_init identifies a connection, so any other pointer
    // gives -1.
    EXPECT_EQ(httpd_set_connection_type(httpd, &fake_now, CONNECTION_TYPE_RAOP), -1);
    EXPECT_EQ(httpd_count_connection_type(httpd, CONNECTION_TYPE_RAOP), 1);
    // The index is 1-based. Asking for the second RAOP connection when there is one gives nullptr,
    // while the slot lookup reports 0 for the one connection that exists.
    EXPECT_EQ(httpd_get_connection_by_type(httpd, CONNECTION_TYPE_RAOP, 1), &dummy_record);
    EXPECT_EQ(httpd_get_connection_by_type(httpd, CONNECTION_TYPE_RAOP, 2), nullptr);
    EXPECT_EQ(httpd_get_connection_slot_by_type(httpd, CONNECTION_TYPE_RAOP, 1), 0);
    EXPECT_EQ(httpd_get_connection_slot_by_type(httpd, CONNECTION_TYPE_HLS, 1), -1);
    EXPECT_GT(httpd_get_connection_socket(httpd, &dummy_record), 0);
    EXPECT_STREQ(httpd_get_connection_typename(CONNECTION_TYPE_EVENT), "EVENT (reverse HTTP)");
    // Closes the typed connection. The client sees the close, and the destroy callback runs
    // exactly once.
    httpd_remove_known_connections(httpd);
    EXPECT_TRUE(client.closed_within(3000));
    EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
