/*
 * This is the compatibility layer on Linux. Console events come from SIGINT, SIGHUP and SIGTERM,
 * which are blocked process-wide and collected by a detached sigwait thread that reads the handler
 * from a file-scope pointer. Random bytes come from getrandom. Adapter facts come from getifaddrs,
 * /proc/net/route and /sys/class/net, and thread states from /proc/self/task. Receive timestamps
 * and the arrival interface come from recvmsg control messages. Socket start-up and clean-up do
 * nothing here.
 */
#include "compat.h"

#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/futex.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The signal thread reads this on every event; compat_set_console_handler sets it before that
// thread starts.
compat_console_handler_t console_handler = nullptr;

// The waited set holds SIGINT, SIGHUP and SIGTERM only, so the default branch is reached by
// SIGTERM.
int event_of_signal(int sig) {
    switch (sig) {
    case SIGINT: return COMPAT_CTRL_C_EVENT;
    case SIGHUP: return COMPAT_CTRL_CLOSE_EVENT;
    default: return COMPAT_CTRL_SHUTDOWN_EVENT;
    }
}

// Returns the first line of the file, or an empty string when the file cannot be opened or is
// empty; each sysfs file read here holds one value.
std::string read_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Interfaces that carry a default route through a gateway, from the kernel's
// IPv4 routing table.
std::set<std::string> default_gateway_interfaces() {
    std::set<std::string> names;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface;
        unsigned long destination = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
        // In /proc/net/route the columns Destination, Gateway, Flags and Mask are hexadecimal and
        // RefCnt, Use and Metric are decimal, hence the switches of base. Columns after Mask are
        // not read.
        fields >> iface >> std::hex >> destination >> gateway >> flags >> std::dec >> refcnt >> use >> metric >>
            std::hex >> mask;
        // A line that fails to parse is skipped, and the scan goes on with the next one.
        if (!fields) continue;
        // A default route has destination and mask 0. It counts only when it is up and goes
        // through a gateway, so a route with no gateway leaves its interface unmarked. Zero reads
        // the same in either byte order.
        if (destination == 0 && mask == 0 && (flags & RTF_UP) && (flags & RTF_GATEWAY)) names.insert(iface);
    }
    return names;
}

// The adapter record's interface type for a kernel interface.
unsigned interface_type(const std::string &name, unsigned flags) {
    // The loopback flag settles the type without touching sysfs.
    if (flags & IFF_LOOPBACK) return COMPAT_IF_TYPE_SOFTWARE_LOOPBACK;
    std::string base = "/sys/class/net/" + name;
    unsigned long arphrd = 0;
    // stoul throws when the type file is missing or not a number, and such an interface is
    // reported as type other.
    try {
        arphrd = std::stoul(read_line(base + "/type"));
    } catch (...) {
        return COMPAT_IF_TYPE_OTHER;
    }
    switch (arphrd) {
    // Wi-Fi devices also report the Ethernet hardware type; a wireless entry under their sysfs
    // directory tells them apart.
    case ARPHRD_ETHER: return access((base + "/wireless").c_str(), F_OK) == 0 ? COMPAT_IF_TYPE_IEEE80211 : COMPAT_IF_TYPE_ETHERNET;
    case ARPHRD_LOOPBACK: return COMPAT_IF_TYPE_SOFTWARE_LOOPBACK;
    case ARPHRD_PPP: return COMPAT_IF_TYPE_PPP;
    // Layer-3 tunnels: IP-in-IP, SIT, GRE and the header-less tun and WireGuard devices.
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from the C library's header
    case ARPHRD_NONE: return COMPAT_IF_TYPE_TUNNEL;
    default: return COMPAT_IF_TYPE_OTHER;
    }
}

unsigned prefix_of_mask(const struct sockaddr *mask) {
    if (!mask || mask->sa_family != AF_INET) return 0;
    uint32_t bits = ntohl(reinterpret_cast<const struct sockaddr_in *>(mask)->sin_addr.s_addr);
    return static_cast<unsigned>(__builtin_popcount(bits));
}

}  // namespace

// The calling thread blocks the three signals and every thread created later inherits that mask.
// Only the detached sigwait thread then receives them, in ordinary thread context.
bool compat_set_console_handler(compat_console_handler_t handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // A write to a closed pipe or socket is an ordinary error here.
    signal(SIGPIPE, SIG_IGN);
    // The handler thread starts only once blocking has succeeded.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    console_handler = handler;
    // Thread creation throws std::system_error when it fails, which is reported as false.
    try {
        std::thread([set] {
            for (;;) {
                int sig = 0;
                // sigwait returns an error number instead of setting errno; on failure the thread
                // simply waits again.
                if (sigwait(&set, &sig) != 0) continue;
                if (!console_handler || !console_handler(event_of_signal(sig))) {
                    // Not handled: the system default applies, as for any other console event.
                    signal(sig, SIG_DFL);
                    sigset_t one;
                    sigemptyset(&one);
                    sigaddset(&one, sig);
                    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                    raise(sig);
                }
            }
        }).detach();
    } catch (...) {
        return false;
    }
    return true;
}

// getrandom may return fewer bytes than asked. The loop resumes after the bytes already filled,
// retries on EINTR and fails on any other error. A zero length returns true without a call.
bool compat_random_bytes(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int compat_socket_startup(int, int) { return 0; }

void compat_socket_cleanup() {}

const char *compat_socket_strerror(int code) {
    thread_local char message[256];
    message[0] = '\0';
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(code, message, sizeof(message));
    if (text != message) {
        snprintf(message, sizeof(message), "%s", text);
    }
    if (char *nl = strchr(message, '\n')) *nl = '\0';
    return message;
}

int compat_last_socket_error() { return errno; }

// POSIX leaves open whether a truncated name is terminated, so the last byte is forced to NUL.
bool compat_get_hostname(char *out, size_t size) {
    if (size == 0) return false;
    if (gethostname(out, size) != 0) return false;
    out[size - 1] = '\0';
    return true;
}

bool compat_get_adapter_hwaddr(uint8_t out[6]) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    // Kernel order is the adapter order; skip loopback and anything not up.
    bool found = false;
    // The loop stops at the first interface that passes every test, in kernel order.
    for (struct ifaddrs *ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_UP)) continue;
        auto *ll = reinterpret_cast<struct sockaddr_ll *>(ifa->ifa_addr);
        // Only 6-byte Ethernet-type link addresses qualify, and these cover both wired and Wi-Fi
        // adapters.
        if (ll->sll_halen != 6 || ll->sll_hatype != ARPHRD_ETHER) continue;
        std::string base = std::string("/sys/class/net/") + ifa->ifa_name;
        // IFF_UP is only the administrative state; an operstate of "up" also needs a working link.
        if (read_line(base + "/operstate") != "up") continue;
        if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; })) continue;
        memcpy(out, ll->sll_addr, 6);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Only SO_TIMESTAMPNS decides the result. The packet-info options are requested without checking
// their result, since the interface index serves only the log.
bool compat_enable_kernel_timestamps(int sock, bool ipv6) {
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) return false;
    // The interface of arrival names the adapter in the log when timestamps are missing.
    if (ipv6) {
        setsockopt(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    } else {
        setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    }
    return true;
}

long compat_recv_timestamped(int sock, void *buf, size_t len, void *from, unsigned int *fromlen,
                             uint64_t *kernel_ns, unsigned int *if_index) {
    struct iovec iov = {buf, len};
    // The aligned buffer has room for the timestamp message and one packet-info message.
    alignas(struct cmsghdr) char control[128];
    struct msghdr msg = {};
    msg.msg_name = from;
    // A null fromlen gives a name length of 0, so the kernel stores no sender address.
    msg.msg_namelen = fromlen ? *fromlen : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    *kernel_ns = 0;
    *if_index = 0;
    ssize_t n = recvmsg(sock, &msg, 0);
    if (n < 0) return -1;
    // The kernel sets msg_namelen to the length of the address it actually wrote.
    if (fromlen) *fromlen = msg.msg_namelen;
    // Messages of any other level or type are ignored. memcpy copies each payload out because
    // CMSG_DATA gives no alignment for the structure.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            *kernel_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            *if_index = static_cast<unsigned int>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            *if_index = info.ipi6_ifindex;
        }
    }
    return static_cast<long>(n);
}

void compat_unmap_large_blocks() {
    // Setting the limit also stops glibc from moving it.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

namespace {

// The result is tv_sec times 10^9 plus tv_nsec, so 2 s and 500 ns give 2000000500.
uint64_t clock_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t compat_realtime_ns() { return clock_ns(CLOCK_REALTIME); }

uint64_t compat_monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

const char *wsa_strerror(int code) { return compat_socket_strerror(code); }

// SIOCOUTQ fills queued; -1 is returned when the ioctl fails.
long compat_socket_unacknowledged_bytes(int sock) {
    // TCP's output queue: from the first unacknowledged byte to the last one written.
    int queued = 0;
    return ioctl(sock, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// This builds one record per interface name and attaches each IPv4 address to it. An interface
// without IPv4 addresses still appears, with an empty list. The gateway set is read once, before
// the walk.
bool compat_get_ipv4_adapters(std::vector<compat_adapter> &out) {
    out.clear();
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const std::set<std::string> gateways = default_gateway_interfaces();
    // getifaddrs lists every interface's link entry in index order before
    // the addresses, so the first sight of a name gives the adapter order.
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        // The records are searched linearly by name, since an interface's address entries arrive
        // after its link entry.
        auto it = std::find_if(out.begin(), out.end(), [&](const compat_adapter &a) { return a.name == ifa->ifa_name; });
        if (it == out.end()) {
            compat_adapter adapter;
            adapter.name = ifa->ifa_name;
            adapter.if_type = interface_type(adapter.name, ifa->ifa_flags);
            adapter.up = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
            adapter.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
            adapter.has_gateway = gateways.count(adapter.name) > 0;
            out.push_back(std::move(adapter));
            it = out.end() - 1;
        }
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET) {
            // The address stays in network byte order, as compat_ipv4_address requires.
            uint32_t address = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr;
            it->ipv4.push_back({address, prefix_of_mask(ifa->ifa_netmask)});
        }
    }
    freeifaddrs(list);
    return true;
}

compat_stdin_result compat_read_stdin(void *buf, size_t max, size_t *got) {
    *got = 0;
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    // A zero timeout makes poll only look, never wait. An interrupted poll counts as nothing
    // waiting.
    int ready = poll(&input, 1, 0);
    if (ready < 0) return errno == EINTR ? COMPAT_STDIN_EMPTY : COMPAT_STDIN_FAILED;
    if (ready == 0) return COMPAT_STDIN_EMPTY;
    // POLLNVAL means descriptor 0 is not open, which is reported as closed.
    if (input.revents & POLLNVAL) return COMPAT_STDIN_CLOSED;
    // read is reached only after poll reported an event; a hang-up with no data makes read return
    // 0, which is reported as closed.
    ssize_t n = read(STDIN_FILENO, buf, max);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return COMPAT_STDIN_DATA;
    }
    if (n == 0) return COMPAT_STDIN_CLOSED;
    return errno == EINTR || errno == EAGAIN ? COMPAT_STDIN_EMPTY : COMPAT_STDIN_FAILED;
}

std::vector<long> compat_thread_ids() {
    std::vector<long> ids;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return ids;
    while (const dirent *entry = readdir(tasks)) {
        char *end = nullptr;
        // Only names that are whole decimal numbers count as thread ids; "." and ".." leave end at
        // the start and are skipped.
        long id = strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') ids.push_back(id);
    }
    closedir(tasks);
    return ids;
}

long compat_current_thread_id() { return static_cast<long>(gettid()); }

compat_thread_state compat_thread_state_of(long id) {
    compat_thread_state state;
    const std::string task = "/proc/self/task/" + std::to_string(id);
    std::ifstream comm(task + "/comm");
    // A missing comm file means the thread has ended: gone stays true and every other field keeps
    // its default.
    if (!std::getline(comm, state.name)) return state;
    state.gone = false;
    // The system call the thread is blocked in, by number ("running" while it
    // runs); a kernel without the file, or one that keeps it from the
    // process, tells nothing.
    std::ifstream call(task + "/syscall");
    std::string first;
    if (!(call >> first)) return state;
    state.wait_known = true;
    char *end = nullptr;
    long number = std::strtol(first.c_str(), &end, 10);
    // When the thread runs, the first field reads "running", which does not parse as a number. The
    // state is then known but shows neither polling nor sleeping.
    if (end == first.c_str() || *end) return state;
#ifdef SYS_poll
    // SYS_poll exists on some architectures only, so it is compared only where defined.
    state.polling = number == SYS_poll;
#endif
    state.polling = state.polling || number == SYS_ppoll;
    // A futex wait: its first argument is the address, its second the
    // operation (GLib's locks and conditions, glibc's, all sleep so).
    std::string address, operation;
    // The fields after the call number are its arguments in hexadecimal with a 0x prefix, which
    // strtol and strtoull accept in base 16.
    if (number == SYS_futex && call >> address >> operation) {
        // FUTEX_CMD_MASK strips the private and clock flags, so 0x80 (a private wait) gives
        // FUTEX_WAIT and 0x89 gives FUTEX_WAIT_BITSET.
        int command = static_cast<int>(std::strtol(operation.c_str(), nullptr, 16)) & FUTEX_CMD_MASK;
        if (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET)
            state.sleeps_on = static_cast<std::uintptr_t>(std::strtoull(address.c_str(), nullptr, 16));
    }
    return state;
}

void compat_wake_sleepers(std::uintptr_t address) {
    // A zero address is what compat_thread_state gives a thread that waits on no lock, so there is
    // nothing to wake. INT_MAX below wakes every waiter at the address.
    if (!address) return;
    // A wait made private to the process is woken only by a private wake,
    // a shared one only by a shared wake; both are asked.
    for (int wake : {FUTEX_WAKE_PRIVATE, FUTEX_WAKE})
        syscall(SYS_futex, reinterpret_cast<void *>(address), wake, INT_MAX, nullptr, nullptr, 0);
}
