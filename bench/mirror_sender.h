#pragma once
// The sender's side of a mirror stream for the benchmarks: packet headers,
// the loopback connection to the mirror data port and writing it whole.
#include "raop_rtp_mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mirror_sender {

constexpr unsigned char VIDEO = 0;
constexpr unsigned char CODEC = 1;
constexpr unsigned char OPTION_RUNNING = 0x16;

using header = std::array<unsigned char, MIRROR_HEADER_SIZE>;

// A packet header: payload size, kind, option and the sender's timestamp,
// little-endian as on the wire (and on this machine).
inline header make_header(uint32_t payload_size, unsigned char kind, uint64_t timestamp) {
    header head{};
    memcpy(head.data(), &payload_size, 4);
    head[4] = kind;
    head[6] = OPTION_RUNNING;
    memcpy(head.data() + 8, &timestamp, 8);
    return head;
}

// The geometry fields of a codec packet: data size, source size, offset and
// shown size, all of one picture of width x height.
inline void set_geometry(header &head, float width, float height) {
    const float data[2] = {width, height};
    const float source[4] = {width, height, 0.0f, 0.0f};
    memcpy(head.data() + 16, data, sizeof data);
    memcpy(head.data() + 40, source, sizeof source);
    memcpy(head.data() + 56, data, sizeof data);
}

inline int loopback_connect(unsigned short port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// Writes all bytes in pieces of at most 64 KiB; false when the connection fails.
inline bool send_all(int sock, const std::vector<unsigned char> &data) {
    for (size_t at = 0; at < data.size();) {
        ssize_t n = send(sock, data.data() + at, std::min<size_t>(64 * 1024, data.size() - at), 0);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

} // namespace mirror_sender
