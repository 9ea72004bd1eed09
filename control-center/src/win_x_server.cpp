// Why the X server at a display cannot be used, for the start-up's one line:
// Xlib only says that the connection failed, whether no server answers there
// or one refused this program. Asked on the UI thread before the application
// exists, and only after Xlib failed.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "win.h"
#include "win_x11.h"

namespace win {
namespace {

// A stream to the server of "[host]:number[.screen]": the local socket
// (abstract first, as Xlib tries it) without a host or with "unix", else
// TCP port 6000 + number. -1 when nothing answers.
int connect_to_display(std::string_view display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string host(display.substr(0, colon));
  if (host.starts_with("tcp/")) host.erase(0, 4);
  std::string number(display.substr(colon + 1));
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) return -1;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    for (const bool abstract : {true, false}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
      const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
      if (fd >= 0) ::close(fd);
    }
    if (host == "unix") return -1;
    host = "localhost";
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(6000 + std::stoi(number)).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (const addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Reads exactly the buffer's size; false at an early end or an error.
bool read_exactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::string> x_server_refusal(std::string_view display) {
  const int fd = connect_to_display(display);
  if (fd < 0) return std::nullopt;
  // The connection set-up without authorization, little-endian, protocol
  // 11.0. The reply's first byte: 0 failed, 1 accepted, 2 more to
  // authenticate; a refusal carries the server's reason.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::array<char, 12> setup{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::array<unsigned char, 8> head{};
  std::string reason;
  if (::send(fd, setup.data(), setup.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(setup.size()) &&
      read_exactly(fd, reinterpret_cast<char*>(head.data()), head.size()) && head[0] != 1) {
    reason.resize(head[0] == 0 ? head[1] : (head[6] | head[7] << 8) * 4u);
    if (!read_exactly(fd, reason.data(), reason.size())) reason.clear();
    reason.erase(reason.find_last_not_of(std::string("\n\0", 2)) + 1);
  }
  ::close(fd);
  return reason;
}

}  // namespace win
