/*
 * Wraps the platform socket layer: start-up and cleanup, listening sockets bound to the
 * any-address, and conversion between socket addresses and raw address bytes. netutils_init_socket
 * creates, configures and binds a socket, then reads the bound port back, closing the socket on
 * every failure after creation. netutils_get_address hands out a pointer into the caller's own
 * socket address, so the bytes are valid only while that structure is. netutils_parse_address
 * resolves text through getaddrinfo and copies the first result of the asked family that fits the
 * caller's buffer.
 */
#include "netutils.h"

#include "compat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

// Any nonzero start-up result becomes -1.
int netutils_init() { return compat_socket_startup(2, 2) == 0 ? 0 : -1; }

void netutils_cleanup() { compat_socket_cleanup(); }

int netutils_init_socket(unsigned short *port, int use_ipv6, int use_udp) {
    int family = use_ipv6 ? AF_INET6 : AF_INET;
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    int type = (use_udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    int server_fd = socket(family, type, use_udp ? IPPROTO_UDP : IPPROTO_TCP);
    if (server_fd == -1) return -1;

    // Saves errno before close, which could overwrite it, so the caller sees the error of the call
    // that failed; returning -1 lets each failure path end with return fail().
    auto fail = [&] {
        int saved = errno;
        close(server_fd);
        errno = saved;
        return -1;
    };

    int reuse = 1;
    // Address reuse lets the port be bound again while older connections on it still linger.
    if (setsockopt(server_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) return fail();

    struct sockaddr_storage storage = {};
    socklen_t socklen;
    if (use_ipv6) {
        // The IPv4 and IPv6 listeners of one port coexist only with V6ONLY.
        int v6only = 1;
        if (setsockopt(server_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) < 0) return fail();
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        sin6->sin6_port = htons(*port);
        socklen = sizeof(*sin6);
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        sin->sin_port = htons(*port);
        socklen = sizeof(*sin);
    }
    if (bind(server_fd, reinterpret_cast<struct sockaddr *>(&storage), socklen) < 0) return fail();

    // getsockname takes the length as in and out, so it is reset to the full storage size. With a
    // requested port of 0, this reads back the port the system picked.
    socklen = sizeof(storage);
    if (getsockname(server_fd, reinterpret_cast<struct sockaddr *>(&storage), &socklen) < 0) return fail();
    if (use_ipv6) {
        *port = ntohs(reinterpret_cast<struct sockaddr_in6 *>(&storage)->sin6_port);
    } else {
        *port = ntohs(reinterpret_cast<struct sockaddr_in *>(&storage)->sin_port);
    }
    return server_fd;
}

unsigned char *netutils_get_address(void *sockaddr, int *length, unsigned int *zone_id, unsigned short *port) {
    // The ten zero bytes and two 0xff bytes that begin an IPv4-mapped IPv6 address.
    static const unsigned char ipv4_prefix[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    auto *sa = static_cast<struct sockaddr *>(sockaddr);
    *zone_id = 0;
    if (sa->sa_family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
        if (port) *port = ntohs(sin->sin_port);
        *length = 4;
        // Points into the caller's structure, in network byte order.
        return reinterpret_cast<unsigned char *>(&sin->sin_addr.s_addr);
    }
    if (sa->sa_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(sa);
        if (port) *port = ntohs(sin6->sin6_port);
        if (memcmp(sin6->sin6_addr.s6_addr, ipv4_prefix, sizeof(ipv4_prefix)) == 0) {
            *length = 4;
            return sin6->sin6_addr.s6_addr + 12;
        }
        *length = 16;
        *zone_id = sin6->sin6_scope_id;
        return sin6->sin6_addr.s6_addr;
    }
    *length = 0;
    return nullptr;
}

int netutils_parse_address(int family, const char *src, void *addr, int addrlen) {
    if (!src || !addr) return -1;
    if (family != AF_INET && family != AF_INET6) return -1;
    struct addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo *result = nullptr;
    if (getaddrinfo(src, nullptr, &hints, &result) != 0 || !result) return -1;
    int ret = -1;
    for (struct addrinfo *ptr = result; ptr; ptr = ptr->ai_next) {
        // A result longer than the caller's buffer is skipped rather than truncated. When none
        // fits, the result is -1.
        if (ptr->ai_family == family && static_cast<int>(ptr->ai_addrlen) <= addrlen) {
            memcpy(addr, ptr->ai_addr, ptr->ai_addrlen);
            ret = static_cast<int>(ptr->ai_addrlen);
            break;
        }
    }
    freeaddrinfo(result);
    return ret;
}
