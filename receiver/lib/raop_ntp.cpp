/*
 * Keeps a per-connection estimate of how far the sender's clock is from the local real-time clock.
 * raop_ntp_start opens a UDP socket, wraps it in a kernel timestamp session and starts a thread
 * that repeatedly sends a 32-byte timing request to the client's timing port and waits for the
 * matching reply. Each matched reply gives t1 to t4, from which an offset, delay and dispersion
 * sample goes into an eight-slot ring, and the lowest-delay sample still within the dispersion
 * limit sets the shared offset, delay and sync state under sync_mutex. The conversion functions
 * read that state from other threads. raop_ntp_stop wakes and joins the thread before closing the
 * socket, and raop_ntp_destroy stops first.
 */
#include "raop_ntp.h"

#include "byteutils.h"
#include "compat.h"
#include "netutils.h"
#include "utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// One slot per request in flight: a request's reference goes into the current slot, and the slot
// is filled when the reply comes back.
constexpr int SLOTS = 8;
// Samples whose dispersion reaches this many seconds are no longer candidates; fresh slots start
// at this value.
constexpr double MAX_DISPERSION = 16.0;
// The estimate counts as synced only while the best sample's root distance, in seconds, is at or
// below this.
constexpr double MAX_ROOT_DISTANCE = 1.5;
// After a kernel timestamp is found out of range, receive times come from the system clock for
// this long (12 s).
constexpr uint64_t KERNEL_FALLBACK_HOLD_NS = 12000000000ULL;

// One timing exchange. t4 is the local receive time in NTP 32.32 form, and 0 marks a slot never
// filled; offset, delay and dispersion are in seconds.
struct timing_sample {
    uint64_t t4 = 0;
    double dispersion = MAX_DISPERSION;
    double delay = MAX_DISPERSION;
    double offset = 0;
    // The transmit timestamp of the request sent from this slot; a reply whose t1 echoes it is
    // matched and the field is cleared.
    uint64_t request_ref = 0;
    // The sender's raw t3 of the last reply stored here, used to spot a reply that arrives twice.
    uint64_t last_t3 = 0;
};

// Converts nanoseconds since 1970 to NTP 32.32 form, seconds since 1900 truncated to 32 bits. The
// fraction is ns·2^32/10^9, written as ns·2^23/1953125 because 10^9 = 2^9·1953125. For example,
// 500,000,000 ns gives 2^31, which is half a second. The shifted value stays below 2^53, so it
// cannot overflow.
uint64_t ns_to_ntp(uint64_t ns) {
    uint64_t seconds = (ns / 1000000000ULL + SECONDS_FROM_1900_TO_1970) & 0xffffffffULL;
    uint64_t fraction = ((ns % 1000000000ULL) << 23) / 1953125ULL;
    return (seconds << 32) | fraction;
}

// Big-endian: the most significant byte lands in buf[0].
void put_be64(unsigned char *buf, uint64_t value) {
    for (int i = 7; i >= 0; i--) {
        buf[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

}  // namespace

// One UDP socket whose receives try to carry kernel timestamps. The session owns the socket and
// closes it on destroy.
struct kernel_timestamp_session_s {
    int sock = -1;
    raop_ntp_t *owner = nullptr;
    // Kernel timestamps are used while this is set; dropped for good once they fail.
    bool use_kernel_timestamps = false;
    // Kernel timestamps not later than this creation time are taken as unusable.
    uint64_t start_time_ns = 0;
};

struct raop_ntp_s {
    logger_t *logger = nullptr;
    raop_callback_set callbacks{};
    std::thread thread;
    // Guards running and joined.
    std::mutex run_mutex;
    std::mutex wait_mutex;
    // Lets raop_ntp_stop cut short the sleep between requests.
    std::condition_variable wait_cond;
    timing_sample samples[SLOTS];
    // The slot that the next request's reference goes into. It advances only when a matched reply
    // fills the slot, so after a timeout the next request reuses the same slot.
    int current_slot = 0;
    std::atomic<bool> fixed_offset_set{false};
    // Set once, by the first call of raop_ntp_adjust_remote_timestamp_offset, then added to every
    // remote timestamp.
    std::atomic<int64_t> fixed_client_offset{0};
    // Guards offset, is_synced, delay, root_distance, the kernel fallback fields and
    // remote_clock_usable, and serialises the one-time setting of the fixed offset.
    std::mutex sync_mutex;
    // In nanoseconds: the sender's time, after the fixed offset, minus local time. Local plus
    // offset gives remote; remote minus offset gives local.
    int64_t offset = 0;
    bool is_synced = false;
    double delay = 0;
    uint64_t root_distance = 0;
    bool kernel_ts_fallback = false;
    uint64_t kernel_ts_fallback_time = 0;
    kernel_timestamp_session_t *session = nullptr;
    struct sockaddr_storage remote_addr = {};
    socklen_t remote_addr_len = 0;
    unsigned short timing_rport = 0;
    unsigned short timing_lport = 0;
    int time_protocol = NTP_UNSPECIFIED;
    bool remote_clock_usable = false;
    std::atomic<int64_t> video_arrival_offset{0};
    // joined is false from a successful start until stop has joined the thread, so start cannot
    // open a second socket while a thread is being stopped.
    bool running = false;
    bool joined = true;
    int tsock = -1;
};

void raop_ntp_global_init() {
    // The kernel hands out real-time receive timestamps directly, so unlike a
    // performance counter there is no frequency to read once per process.
}

// Real-time clock in nanoseconds since 1970, the base of every local time in this file.
uint64_t raop_ntp_get_local_time() { return compat_realtime_ns(); }

// Subtracts two 32.32 values with wrap-around, then reads the result as signed, so an a just
// before b gives a small negative number instead of a huge one. For example, a difference of
// 0x80000000 gives 0.5 s.
double ntp_diff_to_seconds(uint64_t a, uint64_t b) {
    return static_cast<double>(static_cast<int64_t>(a - b)) / 4294967296.0;
}

// A qsort comparator that orders samples by ascending delay, so index 0 is the least-delayed
// sample.
int raop_ntp_compare(const void *left, const void *right) {
    const auto *l = static_cast<const timing_sample *>(left);
    const auto *r = static_cast<const timing_sample *>(right);
    if (l->delay < r->delay) return -1;
    if (l->delay > r->delay) return 1;
    return 0;
}

// Only address lengths of 4 (IPv4) or 16 (IPv6) are accepted. remote is text parsed into
// remote_addr with the timing port set in network byte order. callbacks and time_protocol are read
// through their pointers. No socket exists until raop_ntp_start.
raop_ntp_t *raop_ntp_init(logger_t *logger, const raop_callback_set *callbacks, const char *remote,
                          int remote_addr_len, unsigned short timing_rport, const int *time_protocol) {
    if (remote_addr_len != 4 && remote_addr_len != 16) return nullptr;
    auto *ntp = new (std::nothrow) raop_ntp_s();
    if (!ntp) return nullptr;
    ntp->logger = logger;
    ntp->callbacks = *callbacks;
    ntp->time_protocol = *time_protocol;
    ntp->timing_rport = timing_rport;
    int family = remote_addr_len == 16 ? AF_INET6 : AF_INET;
    logger_log(logger, LOGGER_DEBUG, "raop_ntp parse remote ip = %s", remote);
    int len = netutils_parse_address(family, remote, &ntp->remote_addr, sizeof(ntp->remote_addr));
    if (len < 0) {
        delete ntp;
        return nullptr;
    }
    ntp->remote_addr_len = static_cast<socklen_t>(len);
    if (family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6 *>(&ntp->remote_addr)->sin6_port = htons(timing_rport);
    } else {
        reinterpret_cast<struct sockaddr_in *>(&ntp->remote_addr)->sin_port = htons(timing_rport);
    }
    return ntp;
}

// Returns a session even when kernel timestamps cannot be enabled; receives then use plain
// recvfrom with the system clock. The local address family decides whether IPv6 timestamping is
// requested.
kernel_timestamp_session_t *kernel_timestamp_session_create(raop_ntp_t *raop_ntp, int sock) {
    auto *session = new (std::nothrow) kernel_timestamp_session_s();
    if (!session) return nullptr;
    session->sock = sock;
    session->owner = raop_ntp;
    session->start_time_ns = compat_realtime_ns();
    struct sockaddr_storage local = {};
    socklen_t local_len = sizeof(local);
    getsockname(sock, reinterpret_cast<struct sockaddr *>(&local), &local_len);
    if (compat_enable_kernel_timestamps(sock, local.ss_family == AF_INET6)) {
        session->use_kernel_timestamps = true;
    } else {
        int err = compat_last_socket_error();
        logger_log(raop_ntp->logger, LOGGER_ERR, " kernel timestamps were not initialized due to socket error %d:%s",
                   err, compat_socket_strerror(err));
    }
    return session;
}

// kernel_time is zeroed first, so callers see 0 whenever no kernel time applies. A kernel time not
// after the session start turns kernel timestamps off for good, but the datagram is still
// returned. Transient errors, including EAGAIN from a receive timeout, return -1 and keep kernel
// timestamps on. Any other error turns them off, and the same call falls through to a plain
// receive.
long kernel_timestamp_session_recv(kernel_timestamp_session_t *session, void *buf, size_t len, void *from,
                                   unsigned int *fromlen, uint64_t *kernel_time, uint64_t *recv_time) {
    if (!session || !buf || !len) return -1;
    *kernel_time = 0;
    if (session->use_kernel_timestamps) {
        unsigned int if_index = 0;
        uint64_t kernel_ns = 0;
        long n = compat_recv_timestamped(session->sock, buf, len, from, fromlen, &kernel_ns, &if_index);
        *recv_time = compat_realtime_ns();
        if (n >= 0) {
            if (kernel_ns > session->start_time_ns) {
                *kernel_time = kernel_ns;
            } else {
                session->use_kernel_timestamps = false;
                char ifname[IF_NAMESIZE] = {};
                // An index of zero, or one with no known name, is logged as a placeholder name.
                const char *name = if_index && if_indextoname(if_index, ifname) ? ifname : "(adapter name not found)";
                logger_log(session->owner->logger, LOGGER_INFO,
                           "*** kernel timestamps on network interface \"%s\" are not available: "
                           "receive times come from the system clock",
                           name);
            }
            return n;
        }
        int err = errno;
        if (err == ENETRESET || err == ECONNABORTED || err == ECONNRESET || err == EAGAIN || err == EWOULDBLOCK ||
            err == EINTR) {
            return -1;
        }
        logger_log(session->owner->logger, LOGGER_ERR, "Disabling kernel timestamps due to socket error %d:%s", err,
                   compat_socket_strerror(err));
        session->use_kernel_timestamps = false;
    }
    // The length goes through a socklen_t copy because fromlen is an unsigned int.
    socklen_t addr_len = fromlen ? *fromlen : 0;
    ssize_t n = recvfrom(session->sock, buf, len, 0, static_cast<struct sockaddr *>(from), fromlen ? &addr_len : nullptr);
    *recv_time = compat_realtime_ns();
    if (n < 0) return -1;
    if (fromlen) *fromlen = addr_len;
    return static_cast<long>(n);
}

// Null is ignored; the session's socket is closed with it.
void kernel_timestamp_session_destroy(kernel_timestamp_session_t *session) {
    if (!session) return;
    if (session->sock >= 0) close(session->sock);
    delete session;
}

// Splits a 32.32 timestamp into seconds and fraction. Only NTP_PROTOCOL stamps are counted from
// 1900 and are moved to 1970; others are taken as already counted from 1970. For example, a
// fraction of 0x80000000 gives 500,000,000 ns, and fraction·10^9 stays below 2^62.
uint64_t raop_ntp_timestamp_to_nano_seconds(raop_ntp_t *raop_ntp, uint64_t ntp_timestamp) {
    uint64_t seconds = ntp_timestamp >> 32;
    if (raop_ntp->time_protocol == NTP_PROTOCOL) seconds -= SECONDS_FROM_1900_TO_1970;
    uint64_t fraction = ntp_timestamp & 0xffffffffULL;
    return seconds * 1000000000ULL + ((fraction * 1000000000ULL) >> 32);
}

// The first call pins fixed_client_offset so that this first ts maps to the local time now; every
// later ts gets the same shift, with wrap-around. The flag is checked again under sync_mutex, so
// when two threads race only one of them sets the offset. add_era adds the 1900-to-1970 seconds
// for timestamps counted from 1970.
uint64_t raop_ntp_adjust_remote_timestamp_offset(raop_ntp_t *raop_ntp, uint64_t ts, bool add_era) {
    if (add_era) ts += SECONDS_FROM_1900_TO_1970 << 32;
    if (!raop_ntp->fixed_offset_set.load()) {
        uint64_t local = ns_to_ntp(raop_ntp_get_local_time());
        std::lock_guard lock(raop_ntp->sync_mutex);
        if (!raop_ntp->fixed_offset_set.load()) {
            int64_t fixed = static_cast<int64_t>(local - ts);
            raop_ntp->fixed_client_offset = fixed;
            raop_ntp->fixed_offset_set = true;
            logger_log(raop_ntp->logger, LOGGER_DEBUG, "set fixed client NTP offset: %21lld",
                       static_cast<long long>(fixed));
        }
    }
    return ts + static_cast<uint64_t>(raop_ntp->fixed_client_offset.load());
}

uint64_t raop_ntp_convert_remote_time(raop_ntp_t *raop_ntp, uint64_t remote_time) {
    std::lock_guard lock(raop_ntp->sync_mutex);
    // Returns 0 while remote_clock_usable is false; otherwise subtracts offset in nanoseconds,
    // with wrap-around.
    if (!raop_ntp->remote_clock_usable) return 0;
    return remote_time - static_cast<uint64_t>(raop_ntp->offset);
}

uint64_t raop_ntp_convert_local_time(raop_ntp_t *raop_ntp, uint64_t local_time) {
    std::lock_guard lock(raop_ntp->sync_mutex);
    // Mirror of raop_ntp_convert_remote_time: returns 0 while the remote clock is unusable,
    // otherwise adds offset.
    if (!raop_ntp->remote_clock_usable) return 0;
    return local_time + static_cast<uint64_t>(raop_ntp->offset);
}

uint64_t raop_ntp_get_remote_time(raop_ntp_t *raop_ntp) {
    return raop_ntp_convert_local_time(raop_ntp, raop_ntp_get_local_time());
}

void raop_ntp_set_video_arrival_offset(raop_ntp_t *raop_ntp, const int64_t *offset) {
    // Atomic, so the audio path can read it without a lock.
    raop_ntp->video_arrival_offset = *offset;
}

int64_t raop_ntp_get_video_arrival_offset(raop_ntp_t *raop_ntp) { return raop_ntp->video_arrival_offset.load(); }

void raop_ntp_get_sync_params(raop_ntp_t *raop_ntp, int64_t *offset, double *delay) {
    // Both values are read under one lock, so they come from the same update. A null pointer skips
    // that value.
    std::lock_guard lock(raop_ntp->sync_mutex);
    if (offset) *offset = raop_ntp->offset;
    if (delay) *delay = raop_ntp->delay;
}

// 0 until raop_ntp_start has bound the socket.
unsigned short raop_ntp_get_port(raop_ntp_t *raop_ntp) { return raop_ntp->timing_lport; }

namespace {

// State local to the timing thread. request is reused from one exchange to the next, so the fields
// process_reply writes into it are sent with the next request.
struct timing_thread {
    raop_ntp_t *ntp;
    unsigned char request[32] = {};
    int log_level = 0;
    bool has_previous = false;
    double previous_offset = 0;
    int request_count = 0;

    // Unlike the audio path, both the address and the port must equal the client's timing address.
    bool from_client(const struct sockaddr_storage &from) const {
        const auto &remote = ntp->remote_addr;
        if (from.ss_family != remote.ss_family) return false;
        if (from.ss_family == AF_INET6) {
            const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(&from);
            const auto *b = reinterpret_cast<const struct sockaddr_in6 *>(&remote);
            return a->sin6_port == b->sin6_port && memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
        }
        const auto *a = reinterpret_cast<const struct sockaddr_in *>(&from);
        const auto *b = reinterpret_cast<const struct sockaddr_in *>(&remote);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }

    // The reply to the request just sent; datagrams from anyone but the
    // client's timing port are dropped, within the same 300 ms as one receive.
    long receive_reply(unsigned char *reply, size_t size, uint64_t *kernel_ns, uint64_t *recv_ns) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        for (;;) {
            struct sockaddr_storage from = {};
            unsigned int from_len = sizeof(from);
            long len = kernel_timestamp_session_recv(ntp->session, reply, size, &from, &from_len, kernel_ns, recv_ns);
            if (len < 0) return -1;
            if (from_client(from)) return len;
            logger_log(ntp->logger, LOGGER_DEBUG, "raop_ntp ignoring a datagram that did not come from the client");
            if (std::chrono::steady_clock::now() >= deadline) return -1;
        }
    }

    // Read under run_mutex because raop_ntp_stop clears it from another thread.
    bool running() {
        std::lock_guard lock(ntp->run_mutex);
        return ntp->running;
    }

    // Discards whatever arrived since the last exchange (late or repeated
    // replies), so the next receive sees the answer to the next request. Each
    // truncating receive takes one whole datagram off the queue, whatever its size.
    void drain() {
        unsigned char scratch;
        // MSG_DONTWAIT makes the loop end as soon as the queue is empty, instead of waiting out
        // the 300 ms receive timeout.
        while (recv(ntp->tsock, &scratch, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        }
    }

    // The reply carries t1 (our transmit time, echoed) at byte 8, t2 (the sender's receive time)
    // at byte 16 and t3 (the sender's transmit time) at byte 24. t2 and t3 are shifted by the
    // fixed client offset, so they sit near local time before being compared with t1 and t4.
    void process_reply(const unsigned char *reply, int len, uint64_t t1_ns, uint64_t kernel_ns, uint64_t recv_ns) {
        uint64_t tc = raop_ntp_get_local_time();
        uint64_t t1 = byteutils_get_long_be(reply, 8);
        uint64_t t2_raw = byteutils_get_long_be(reply, 16);
        uint64_t t3_raw = byteutils_get_long_be(reply, 24);
        uint64_t t2 = raop_ntp_adjust_remote_timestamp_offset(ntp, t2_raw, false);
        uint64_t t3 = raop_ntp_adjust_remote_timestamp_offset(ntp, t3_raw, false);
        // The next request carries the low 32 bits of this raw t3 in bytes 8–15, with a zero high
        // word, and this reply's t4 in bytes 16–23.
        put_be64(request + 8, t3_raw & 0xffffffffULL);

        uint64_t t4_ns;
        const char *source;
        // A kernel time is used only if it lies strictly between the send time and the clock read
        // after the receive, and no fallback began in the last 12 s. An out-of-range kernel time
        // starts that 12 s fallback, and the system clock is used instead.
        if (kernel_ns) {
            if (kernel_ns > t1_ns && recv_ns > kernel_ns) {
                std::lock_guard lock(ntp->sync_mutex);
                bool recent = ntp->kernel_ts_fallback && tc - ntp->kernel_ts_fallback_time <= KERNEL_FALLBACK_HOLD_NS;
                t4_ns = recent ? recv_ns : kernel_ns;
                source = recent ? "clock" : "kernel";
            } else {
                std::lock_guard lock(ntp->sync_mutex);
                ntp->kernel_ts_fallback = true;
                ntp->kernel_ts_fallback_time = tc;
                t4_ns = recv_ns;
                source = "clock";
            }
        } else {
            t4_ns = recv_ns ? recv_ns : tc;
            source = "clock";
        }
        uint64_t t4 = ns_to_ntp(t4_ns);
        put_be64(request + 16, t4);
        if (log_level >= LOGGER_DEBUG) {
            logger_log(ntp->logger, LOGGER_DEBUG, "raop_ntp response type_t=%d packetlen = %d, recv_time = %8.6f (%s)\n%s",
                       reply[1] & 0x7f, len, static_cast<double>(t4_ns) / 1e9, source,
                       utils_data_dump(reply, static_cast<size_t>(len)).c_str());
            logger_log(ntp->logger, LOGGER_DEBUG, "t1 = %llu\nt2 = %llu (%llu)\nt3 = %llu (%llu)\nt4 = %llu\n",
                       (unsigned long long)t1, (unsigned long long)t2, (unsigned long long)t2_raw,
                       (unsigned long long)t3, (unsigned long long)t3_raw, (unsigned long long)t4);
        }

        bool matched = false;
        // All slots are searched, starting at current_slot, for the request this reply echoes. A
        // t1 of 0 never matches, since cleared slots hold 0.
        if (t1) {
            for (int i = 0; i < SLOTS; i++) {
                timing_sample &slot = ntp->samples[(ntp->current_slot + i) % SLOTS];
                if (slot.request_ref == t1) {
                    slot.request_ref = 0;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) {
            logger_log(ntp->logger, LOGGER_INFO, "raop_ntp received NTP packet with invalid server ref: %llu",
                       (unsigned long long)t1);
        }
        // A repeated t3 stops processing before anything is recorded. Even an unmatched reply
        // stores its t3, so a later copy of it is caught too.
        for (const auto &slot : ntp->samples) {
            if (slot.last_t3 == t3_raw) {
                logger_log(ntp->logger, LOGGER_INFO, "raop_ntp received NTP packet with duplicate t3: %llu",
                           (unsigned long long)t3_raw);
                return;
            }
        }
        ntp->samples[ntp->current_slot].last_t3 = t3_raw;
        if (!matched) return;

        int taken = ntp->current_slot;
        timing_sample &sample = ntp->samples[taken];
        // offset = ((t2−t1)+(t3−t4))/2; delay = round trip minus the sender's hold time t3−t2, at
        // least 1 ms; dispersion = 15 ppm of the round trip plus 2 ms. For example, with t1=0,
        // t2=10.010, t3=10.012 and t4=0.020 s: offset=10.001, delay=0.018, dispersion≈0.0020003.
        double round_trip = ntp_diff_to_seconds(t4, t1);
        sample.offset = (ntp_diff_to_seconds(t2, t1) + ntp_diff_to_seconds(t3, t4)) / 2;
        sample.delay = std::max(round_trip - ntp_diff_to_seconds(t3, t2), 0.001);
        sample.dispersion = round_trip * 0.000015 + 0.002;
        sample.t4 = t4;
        // The slot advances only after it holds a sample, so current_slot always points at the
        // slot awaiting the next reply.
        ntp->current_slot = (ntp->current_slot + 1) % SLOTS;
        if (log_level >= LOGGER_DEBUG) {
            std::string table;
            for (int i = 0; i < SLOTS; i++) {
                char line[128];
                const timing_sample &s = ntp->samples[i];
                snprintf(line, sizeof(line), "%d%c %20llu %9.6f %9.6f %12.9f \n", i, i == taken ? '*' : ' ',
                         (unsigned long long)s.t4, s.offset, s.delay, s.dispersion);
                table += line;
            }
            logger_log(ntp->logger, LOGGER_DEBUG, "      T4 (NTP Q32:32)      offset     delay   dispersion\n%s",
                       table.c_str());
        }

        timing_sample candidates[SLOTS];
        int n = 0;
        // Each filled slot's dispersion grows on every pass by 15 ppm of its age relative to this
        // t4. Slots reaching the limit are pinned at 16 s and drop out for good. The sort works on
        // copies, so the ring keeps its order.
        for (auto &slot : ntp->samples) {
            if (slot.t4 == 0 || slot.dispersion >= MAX_DISPERSION) continue;
            slot.dispersion += ntp_diff_to_seconds(t4, slot.t4) * 0.000015;
            if (slot.dispersion >= MAX_DISPERSION) {
                slot.dispersion = MAX_DISPERSION;
                continue;
            }
            candidates[n++] = slot;
        }
        if (n == 0) return;
        qsort(candidates, static_cast<size_t>(n), sizeof(timing_sample), raop_ntp_compare);
        const timing_sample &best = candidates[0];
        // The least-delayed candidate wins. Root distance is half its delay plus half its
        // dispersion; for example, 0.018 and 0.002 give 0.010 s.
        double root_distance = best.delay / 2 + best.dispersion / 2;
        logger_log(ntp->logger, LOGGER_DEBUG, "best NTP data: offset %10.6f, delay %10.6f", best.offset, best.delay);
        bool synced = root_distance <= MAX_ROOT_DISTANCE;
        double offset = best.offset;
        // While synced, a new estimate moves the offset only 5% of the way: a previous 10.000 and
        // a best 10.020 give 10.001. An unsynced estimate is taken as is and still becomes the
        // previous value.
        if (synced && has_previous) offset = best.offset * 0.05 + previous_offset * 0.95;
        {
            std::lock_guard lock(ntp->sync_mutex);
            ntp->is_synced = synced;
            ntp->root_distance = static_cast<uint64_t>(root_distance * 1e9);
            ntp->delay = best.delay;
            ntp->offset = static_cast<int64_t>(offset * 1e9);
        }
        logger_log(ntp->logger, LOGGER_DEBUG,
                   "current client NTP offset (secs) = %9.6f, root_distance (secs) = %8.6f, is_synced = %s\n", offset,
                   root_distance, synced ? "TRUE" : "FALSE");
        previous_offset = offset;
        has_previous = true;
    }

    // The first four request bytes never change. t1 goes into the transmit field at byte 24, and
    // the slot's reference is read back from those same bytes so it matches the echoed t1 bit for
    // bit. After a successful send, the thread waits for a reply, then sleeps before the next
    // request.
    void run() {
        request[0] = 0x80;
        request[1] = 0xd2;
        request[2] = 0x00;
        request[3] = 0x07;
        log_level = logger_get_level(ntp->logger);
        ntp->current_slot = 0;
        while (running()) {
            drain();
            uint64_t t1_ns = raop_ntp_get_local_time();
            byteutils_put_ntp_timestamp(request, 24, t1_ns);
            bool counted = false;
            if (sendto(ntp->tsock, request, sizeof(request), MSG_NOSIGNAL,
                       reinterpret_cast<struct sockaddr *>(&ntp->remote_addr), ntp->remote_addr_len) < 0) {
                int err = compat_last_socket_error();
                logger_log(ntp->logger, LOGGER_ERR, "raop_ntp error sending request. Error %d:%s", err,
                           compat_socket_strerror(err));
            } else {
                ntp->samples[ntp->current_slot].request_ref = byteutils_get_long_be(request, 24);
                request_count++;
                counted = true;
                if (log_level >= LOGGER_DEBUG) {
                    logger_log(ntp->logger, LOGGER_DEBUG,
                               "\nraop_ntp request  type_t=%d packetlen = %d, send_time = %8.6f\n%s", 0x52,
                               static_cast<int>(sizeof(request)), static_cast<double>(t1_ns) / 1e9,
                               utils_data_dump(request, sizeof(request)).c_str());
                }
                unsigned char reply[128];
                uint64_t kernel_ns = 0, recv_ns = 0;
                long len = receive_reply(reply, sizeof(reply), &kernel_ns, &recv_ns);
                char sent[30];
                if (len < 0) {
                    if (log_level >= LOGGER_DEBUG) {
                        ntp_timestamp_to_time(t1_ns, sent, sizeof(sent));
                        logger_log(ntp->logger, LOGGER_DEBUG, "raop_ntp received timeout (request sent %s)", sent);
                    }
                } else if (len < 32) {
                    ntp_timestamp_to_time(t1_ns, sent, sizeof(sent));
                    logger_log(ntp->logger, LOGGER_ERR,
                               "raop_ntp received truncated response (request sent %s, response_len %d < 32)", sent,
                               static_cast<int>(len));
                } else {
                    process_reply(reply, static_cast<int>(len), t1_ns, kernel_ns, recv_ns);
                }
            }
            auto wait = std::chrono::milliseconds(250);
            // The first eight sent requests are 250 ms apart; from the ninth on, every successful
            // send is followed by 3 s, because the count is held at 8. A failed send waits 250 ms.
            if (counted && request_count == 9) {
                wait = std::chrono::seconds(3);
                request_count = 8;
            }
            auto deadline = std::chrono::steady_clock::now() + wait;
            // The predicate reads running under run_mutex while wait_mutex is held. raop_ntp_stop
            // never holds both at once, so the two locks cannot deadlock.
            std::unique_lock lock(ntp->wait_mutex);
            ntp->wait_cond.wait_until(lock, deadline, [this] {
                std::lock_guard run_lock(ntp->run_mutex);
                return !ntp->running;
            });
        }
        logger_log(ntp->logger, LOGGER_DEBUG, "raop_ntp exiting thread");
    }
};

}  // namespace

// Returns true without a new thread if one already runs, and false while an earlier thread is
// still being stopped. The 300 ms receive timeout bounds each receive, so the thread re-checks
// running at least that often. Once the session exists it owns the socket. The thread uses
// raop_ntp until raop_ntp_stop joins it.
bool raop_ntp_start(raop_ntp_t *raop_ntp, unsigned short *timing_lport) {
    logger_log(raop_ntp->logger, LOGGER_DEBUG, "raop_ntp starting time");
    std::lock_guard lock(raop_ntp->run_mutex);
    if (raop_ntp->running || !raop_ntp->joined) return raop_ntp->running;
    bool ipv6 = raop_ntp->remote_addr.ss_family == AF_INET6;
    unsigned short port = *timing_lport;
    int sock = netutils_init_socket(&port, ipv6, 1);
    if (sock < 0) {
        logger_log(raop_ntp->logger, LOGGER_ERR, "raop_ntp initializing timing socket failed");
        return false;
    }
    raop_ntp->session = kernel_timestamp_session_create(raop_ntp, sock);
    if (!raop_ntp->session) {
        logger_log(raop_ntp->logger, LOGGER_ERR, "raop_ntp: Failed to allocate high-precision session context");
        close(sock);
        return false;
    }
    struct timeval tv = {0, 300000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    raop_ntp->tsock = sock;
    raop_ntp->timing_lport = port;
    logger_log(raop_ntp->logger, LOGGER_DEBUG, "raop_ntp local timing port socket %d port UDP %d", sock, port);
    *timing_lport = port;
    raop_ntp->running = true;
    raop_ntp->joined = false;
    raop_ntp->thread = std::thread([raop_ntp] {
        timing_thread t{raop_ntp};
        t.run();
    });
    return true;
}

// Does nothing unless a started thread is not yet joined. The notify happens under wait_mutex, so
// a thread about to sleep either sees running false or gets woken. The session is destroyed only
// after the join, since the thread receives through it, and joined is set last so that start waits
// for the cleanup.
void raop_ntp_stop(raop_ntp_t *raop_ntp) {
    {
        std::lock_guard lock(raop_ntp->run_mutex);
        if (!raop_ntp->running || raop_ntp->joined) return;
        raop_ntp->running = false;
    }
    logger_log(raop_ntp->logger, LOGGER_DEBUG, "raop_ntp stopping time thread");
    {
        std::lock_guard lock(raop_ntp->wait_mutex);
        raop_ntp->wait_cond.notify_all();
    }
    raop_ntp->thread.join();
    kernel_timestamp_session_destroy(raop_ntp->session);
    raop_ntp->session = nullptr;
    raop_ntp->tsock = -1;
    logger_log(raop_ntp->logger, LOGGER_DEBUG, "raop_ntp stopped time thread");
    std::lock_guard lock(raop_ntp->run_mutex);
    raop_ntp->joined = true;
}

// Null is ignored; stopping a handle that never started does nothing.
void raop_ntp_destroy(raop_ntp_t *raop_ntp) {
    if (!raop_ntp) return;
    raop_ntp_stop(raop_ntp);
    delete raop_ntp;
}
