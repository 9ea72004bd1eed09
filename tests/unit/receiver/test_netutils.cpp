/*
 * Tests the network helpers netutils_init_socket, netutils_get_address, netutils_parse_address and
 * wsa_strerror on real loopback sockets. Fd closes each descriptor when its scope ends, so failed
 * assertions leave none open. netutils_init_socket takes the port by pointer, writes back the
 * system-chosen port when asked for 0, and leaves the port unchanged on failure. SocketPair relies
 * on this to bind IPv4 first and then IPv6 on the same port. The address helpers are checked
 * against sockaddr structures built by hand for each family.
 */
#include "compat.h"
#include "netutils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns a socket descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // Copying is deleted so two owners never close the same descriptor.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

unsigned short bound_port(int fd) {
    sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    // getsockname fills the family-specific structure, so the port is read from whichever layout
    // the family names and converted from network order.
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

int socket_int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    // A failed call is recorded by EXPECT_EQ and -1 is returned, so the caller's comparison fails
    // as well.
    EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

// Connects over TCP to the loopback address of the family and checks the listener accepts.
void expect_tcp_reachable(int listener, int family, unsigned short port) {
    Fd client(socket(family, SOCK_STREAM, 0));
    ASSERT_GE(client.get(), 0);
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof(*a);
    }
    // The listener must already be listening; its backlog lets connect complete before accept is
    // called.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&ss), len), 0) << strerror(errno);
    // accept takes the connection queued by the connect above and fails the test if this listener
    // has none.
    Fd accepted(accept(listener, nullptr, nullptr));
    EXPECT_GE(accepted.get(), 0);
}

TEST(NetutilsInitSocket, PortZeroWritesBackTheBoundPort) {
    struct Case {
        int ipv6;
        int udp;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const auto &c : cases) {
        // Port 0 asks the system to choose; the call must write the chosen port back, matching
        // what getsockname reports.
        unsigned short port = 0;
        Fd fd(netutils_init_socket(&port, c.ipv6, c.udp));
        ASSERT_GE(fd.get(), 0) << "ipv6 " << c.ipv6 << " udp " << c.udp;
        EXPECT_NE(port, 0);
        EXPECT_EQ(port, bound_port(fd.get()));
        EXPECT_EQ(socket_int_option(fd.get(), SOL_SOCKET, SO_TYPE), c.udp ? SOCK_DGRAM : SOCK_STREAM);
        EXPECT_EQ(socket_int_option(fd.get(), SOL_SOCKET, SO_DOMAIN), c.ipv6 ? AF_INET6 : AF_INET);
        // SO_REUSEADDR is expected to be set on all four kinds of socket.
        EXPECT_EQ(socket_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    }
}

// An IPv4 socket on a system-chosen port, then an IPv6 socket on the same port.
struct SocketPair {
    unsigned short port = 0;
    Fd v4;
    Fd v6;
    // Members are initialised in declaration order, so the IPv4 call fills port before open_v6
    // reads it. Declaring port below v4 would make open_v6 read it before the IPv4 call has filled
    // it.
    explicit SocketPair(int udp) : v4(netutils_init_socket(&port, 0, udp)), v6(open_v6(port, udp)) {}

private:
    static int open_v6(unsigned short port, int udp) {
        // A copy, so EXPECT_EQ can see whether the call changed the port it was asked to bind.
        unsigned short port6 = port;
        int fd = netutils_init_socket(&port6, 1, udp);
        EXPECT_EQ(port6, port);
        return fd;
    }
};

TEST(NetutilsInitSocket, Ipv4AndIpv6ListenersShareAPort) {
    SocketPair tcp(0);
    ASSERT_GE(tcp.v4.get(), 0);
    ASSERT_GE(tcp.v6.get(), 0) << strerror(errno);
    ASSERT_EQ(listen(tcp.v4.get(), 4), 0);
    ASSERT_EQ(listen(tcp.v6.get(), 4), 0);
    // Each family's connection reaches its own listener.
    expect_tcp_reachable(tcp.v4.get(), AF_INET, tcp.port);
    // Connecting to ::1 on the shared port must reach the IPv6 listener.
    expect_tcp_reachable(tcp.v6.get(), AF_INET6, tcp.port);

    SocketPair udp(1);
    ASSERT_GE(udp.v4.get(), 0);
    // For UDP only the second bind is checked, since there is no listen or connect.
    EXPECT_GE(udp.v6.get(), 0) << strerror(errno);
}

TEST(NetutilsInitSocket, TakenPortFailsWithTheSocketError) {
    unsigned short port = 0;
    Fd first(netutils_init_socket(&port, 0, 0));
    ASSERT_GE(first.get(), 0);
    ASSERT_EQ(listen(first.get(), 1), 0);
    unsigned short again = port;
    // Cleared so that an errno left over from earlier calls cannot pass for this failure.
    errno = 0;
    EXPECT_EQ(netutils_init_socket(&again, 0, 0), -1);
    EXPECT_EQ(compat_last_socket_error(), EADDRINUSE);
    // On failure the requested port is left as it was.
    EXPECT_EQ(again, port);
}

TEST(NetutilsGetAddress, Families) {
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(5000);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);

    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(7000);
    // The mapped address carries scope 5, yet the case expects zone 0 and the 4 IPv4 bytes, so a
    // mapped address is reported as IPv4.
    mapped.sin6_scope_id = 5;
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);

    sockaddr_in6 scoped = {};
    scoped.sin6_family = AF_INET6;
    scoped.sin6_port = htons(7100);
    scoped.sin6_scope_id = 3;
    // A link-local address with scope 3; the expected zone is that scope, with length 16.
    inet_pton(AF_INET6, "fe80::1c2a:3ff:fe4b:5", &scoped.sin6_addr);

    sockaddr_storage unix_family = {};
    // An unsupported family is expected to give a null pointer, length 0 and zone 0.
    unix_family.ss_family = AF_UNIX;

    struct Case {
        const char *name;
        void *sockaddr;
        int length;
        unsigned int zone;
        unsigned short port;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"ipv4", &v4, 4, 0, 5000, {192, 0, 2, 7}},
        {"ipv4-mapped", &mapped, 4, 0, 7000, {192, 0, 2, 7}},
        {"ipv6 scoped", &scoped, 16, 3, 7100,
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2a, 0x03, 0xff, 0xfe, 0x4b, 0x00, 0x05}},
        {"unix", &unix_family, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        int length = -1;
        // Length -1 and zone 99 are set before each call so that the helper's writes can be seen.
        unsigned int zone = 99;
        unsigned short port = 0;
        unsigned char *bytes = netutils_get_address(c.sockaddr, &length, &zone, &port);
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(zone, c.zone) << c.name;
        if (c.bytes.empty()) {
            EXPECT_EQ(bytes, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(bytes, nullptr) << c.name;
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + length), c.bytes) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
        // Without a port slot only the address is reported.
        EXPECT_EQ(netutils_get_address(c.sockaddr, &length, &zone, nullptr), bytes) << c.name;
    }
}

TEST(NetutilsParseAddress, Cases) {
    sockaddr_storage ss;
    const int size = static_cast<int>(sizeof(ss));
    struct Case {
        const char *name;
        int family;
        const char *host;
        int addrlen;
        int expected;
    } cases[] = {
        {"ipv4", AF_INET, "127.0.0.1", size, static_cast<int>(sizeof(sockaddr_in))},
        {"ipv6", AF_INET6, "::1", size, static_cast<int>(sizeof(sockaddr_in6))},
        {"bad family", AF_UNIX, "127.0.0.1", size, -1},
        {"family mismatch", AF_INET, "::1", size, -1},
        {"no host", AF_INET, nullptr, size, -1},
        {"not an address", AF_INET, "256.1.1.1.invalid.", size, -1},
        {"too small", AF_INET6, "::1", static_cast<int>(sizeof(sockaddr_in)), -1},
    };
    for (const auto &c : cases) {
        // Zeroed before each call so no case sees what the previous one wrote.
        memset(&ss, 0, sizeof(ss));
        // The result is the size of the filled structure, or -1 for a wrong family, a missing or
        // unparsable host, or a buffer too small.
        EXPECT_EQ(netutils_parse_address(c.family, c.host, &ss, c.addrlen), c.expected) << c.name;
    }

    memset(&ss, 0, sizeof(ss));
    ASSERT_GT(netutils_parse_address(AF_INET, "127.0.0.1", &ss, size), 0);
    EXPECT_EQ(ss.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&ss)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    memset(&ss, 0, sizeof(ss));
    ASSERT_GT(netutils_parse_address(AF_INET6, "::1", &ss, size), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(memcmp(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, &in6addr_loopback, 16), 0);
}

TEST(SocketErrorText, FirstLineInAPerThreadBuffer) {
    // Only the first line of the text is kept, with no newline.
    std::string refused = wsa_strerror(ECONNREFUSED);
    EXPECT_EQ(refused, "Connection refused");
    EXPECT_EQ(refused.find('\n'), std::string::npos);
    const char *main_text = wsa_strerror(ECONNRESET);
    const char *other_text = nullptr;
    std::thread([&] { other_text = wsa_strerror(ETIMEDOUT); }).join();
    // Texts from two threads live in different buffers, so the other thread's call does not
    // overwrite main_text, which still reads as the reset message.
    EXPECT_NE(main_text, other_text);
    EXPECT_STREQ(main_text, "Connection reset by peer");
}

}  // namespace
