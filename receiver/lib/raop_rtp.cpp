/*
 * Receives one sender's audio on two UDP sockets: a control socket for sync and resent packets,
 * and a data socket for audio packets read through a kernel timestamp session. Accepted packets go
 * into a raop_buffer, and deliver hands every payload the buffer releases in order to
 * audio_process, timed from the last sync point through raop_ntp's offset. raop_rtp_start_audio
 * opens the sockets and starts audio_thread, which polls both sockets every 5 ms. Between polls
 * the thread takes over the handoff that the setter functions fill under mutex and calls the
 * matching callbacks on its own thread. raop_rtp_stop joins the thread, closes the sockets and
 * flushes the buffer.
 */
#include "raop_rtp.h"

#include "byteutils.h"
#include "compat.h"
#include "netutils.h"
#include "raop_buffer.h"
#include "raop_ntp.h"
#include "utils.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Marks that no flush is pending. Any other value counts as a flush request, and the value itself
// is not passed to the callback.
constexpr int NO_FLUSH = -42;
// Also bounds how long a handoff waits for the thread and how long stop waits for it to end.
constexpr int POLL_TIMEOUT_MS = 5;
// Screen audio without sync packets is presented this long after its arrival.
constexpr uint64_t ELD_START_DELAY_NS = 200000000ULL;
// Packet types are compared after masking off the marker bit (0x80) of byte 1.
constexpr unsigned char TYPE_SYNC = 0x54;
constexpr unsigned char TYPE_RESENT = 0x56;
// Reads the RTP time at byte 4 and the NTP time at bytes 8–15.
constexpr long SYNC_PACKET_LEN = 20;
// Enough for the sequence number read at byte 6; the 4-byte header is stripped and the rest is
// handled as an RTP packet.
constexpr long RESENT_MIN_LEN = 8;
constexpr long RESENT_HEADER_LEN = 4;
// ALAC senders send 44-byte packets that carry no audio frame.
constexpr long ALAC_NON_AUDIO_LEN = 44;

// What the request handlers hand to the audio thread.
struct handoff {
    int flush = NO_FLUSH;
    std::optional<float> volume;
    std::optional<std::vector<char>> metadata;
    std::optional<std::vector<char>> coverart;
    std::optional<std::pair<std::string, std::string>> remote_control_id;
    std::optional<std::array<uint32_t, 3>> progress;
};

// A second without a cover ends a burst of covers.
constexpr auto COVER_BURST_QUIET = std::chrono::seconds(1);

// The covers of a burst that were not handed on, counted so that a peer's
// flood of covers gives one line per burst instead of one per cover.
struct dropped_covers {
    int replaced = 0;  // by a newer one before the audio thread took it
    int empty = 0;     // messages without a picture
    // Time of the latest cover message, from which the one-second quiet is measured.
    std::chrono::steady_clock::time_point last_cover{};

    bool any() const { return replaced > 0 || empty > 0; }
};

// Payloads from raop_buffer_dequeue are released with free.
struct free_deleter {
    void operator()(unsigned char *p) const { free(p); }
};

}  // namespace

struct raop_rtp_s {
    logger_t *logger = nullptr;
    raop_callback_set callbacks{};
    raop_ntp_t *ntp = nullptr;
    raop_buffer_t *buffer = nullptr;
    struct sockaddr_storage remote_saddr = {};
    socklen_t remote_saddr_len = 0;

    // Stream parameters from SETUP.
    double ns_per_sample = 0;
    unsigned char ct = 0;
    // 0 means the client gave no control port, so no resends are asked for.
    unsigned short control_rport = 0;

    // State of the audio thread (or of a caller driving the handle functions
    // while no thread runs).
    int log_level = 0;
    uint64_t start_time = 0;
    // No payload is delivered until a sync packet, or the AAC-ELD fallback, sets a sync point.
    bool synced = false;
    // The sync point: an RTP timestamp and its time in nanoseconds, with the fixed client offset
    // already applied.
    uint32_t sync_rtp = 0;
    uint64_t sync_time = 0;
    int64_t video_arrival_offset = 0;
    // Resend requests go to the source of the first control datagram; until
    // one arrives, to the client's address and the control port from SETUP.
    struct sockaddr_storage resend_saddr = {};
    socklen_t resend_saddr_len = 0;
    bool resend_from_control = false;
    // Sequence field of resend requests; it wraps at 65536.
    uint16_t resend_counter = 0;

    // Guards running, joined and the hand-off.
    std::mutex mutex;
    bool running = false;
    bool joined = true;
    handoff pending;
    dropped_covers dropped;
    std::thread thread;

    int csock = -1;
    int dsock = -1;
    // Owns dsock once created; close_sockets closes dsock through it.
    kernel_timestamp_session_t *session = nullptr;
    unsigned short control_lport = 0;
    unsigned short data_lport = 0;
};

namespace {

const char *format_name(unsigned char ct) {
    switch (ct) {
    case RAOP_CT_ALAC: return "ALAC";
    case RAOP_CT_AAC_ELD: return "AAC_ELD";
    default: return "TYPE=?";
    }
}

// Whether a datagram comes from the client's address (any port): the sockets
// are open to anyone who can reach them, and only the client that set up the
// stream may feed audio or move its clock.
bool from_client(const raop_rtp_t *rtp, const struct sockaddr_storage *from) {
    int len_a = 0, len_b = 0;
    unsigned int zone = 0;
    const unsigned char *a = netutils_get_address(const_cast<sockaddr_storage *>(from), &len_a, &zone, nullptr);
    const unsigned char *b =
        netutils_get_address(const_cast<sockaddr_storage *>(&rtp->remote_saddr), &len_b, &zone, nullptr);
    return a && b && len_a == len_b && memcmp(a, b, static_cast<size_t>(len_a)) == 0;
}

// The caller holds the mutex. The covers dropped in a burst that has ended,
// or in any burst once the thread ends; none stay counted.
dropped_covers take_ended_burst(raop_rtp_t *rtp, bool thread_ends) {
    // A burst has ended once no cover has come for COVER_BURST_QUIET. The counters are reset as
    // they are taken, so each drop is logged once.
    if (!rtp->dropped.any()) return {};
    if (!thread_ends && std::chrono::steady_clock::now() - rtp->dropped.last_cover < COVER_BURST_QUIET) return {};
    return std::exchange(rtp->dropped, dropped_covers{});
}

// Zero counts log nothing.
void log_dropped_covers(logger_t *logger, const dropped_covers &dropped) {
    if (dropped.replaced > 0) {
        logger_log(logger, LOGGER_WARNING,
                   "cover art not shown: %d covers replaced by newer ones before they were handed on; the newest one "
                   "is shown",
                   dropped.replaced);
    }
    if (dropped.empty > 0) {
        logger_log(logger, LOGGER_WARNING,
                   "cover art not shown: %d cover messages without a picture; the cover shown stays", dropped.empty);
    }
}

void set_port(struct sockaddr_storage *addr, unsigned short port) {
    if (addr->ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = htons(port);
    } else {
        reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = htons(port);
    }
}

// Clears the sync point, so payloads wait in the buffer until the next sync. Resends go to the
// client's address at control_rport; with a port of 0 the address length is 0, and resends are
// never requested then.
void prepare_stream(raop_rtp_t *rtp, unsigned short control_rport, unsigned char ct, unsigned int sr) {
    rtp->ct = ct;
    // Whole nanoseconds by integer division: 44100 Hz gives 22675 (exactly 22675.7). A rate of 0
    // gives 0.
    rtp->ns_per_sample = sr ? static_cast<double>(1000000000U / sr) : 0.0;
    rtp->control_rport = control_rport;
    rtp->synced = false;
    rtp->sync_rtp = 0;
    rtp->sync_time = 0;
    rtp->video_arrival_offset = 0;
    rtp->resend_from_control = false;
    rtp->resend_saddr = rtp->remote_saddr;
    rtp->resend_saddr_len = control_rport ? rtp->remote_saddr_len : 0;
    set_port(&rtp->resend_saddr, control_rport);
}

// Builds the 8-byte request: 0x80, type 0xD5, then the counter, the first missing sequence number
// and the count, each as 16 bits big-endian. For example, seqnum 1000 and count 3 give bytes 4–7 =
// 03 E8 00 03. It is sent from the control socket, and a failure is only logged.
int resend_callback(void *opaque, unsigned short seqnum, unsigned short count) {
    auto *rtp = static_cast<raop_rtp_t *>(opaque);
    logger_log(rtp->logger, LOGGER_DEBUG, "raop_rtp got resend request %d %d", seqnum, count);
    unsigned char request[8] = {0x80, 0xD5};
    uint16_t counter = rtp->resend_counter++;
    request[2] = static_cast<unsigned char>(counter >> 8);
    request[3] = static_cast<unsigned char>(counter);
    request[4] = static_cast<unsigned char>(seqnum >> 8);
    request[5] = static_cast<unsigned char>(seqnum);
    request[6] = static_cast<unsigned char>(count >> 8);
    request[7] = static_cast<unsigned char>(count);
    if (sendto(rtp->csock, request, sizeof request, MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr *>(&rtp->resend_saddr), rtp->resend_saddr_len) < 0) {
        logger_log(rtp->logger, LOGGER_WARNING, "raop_rtp resend failed: %d", compat_last_socket_error());
    }
    return 0;
}

// Hands every payload the buffer releases in order to audio_process.
void deliver(raop_rtp_t *rtp) {
    // Passed to the buffer so that it does not wait for resends when none can be asked for.
    int no_resend = rtp->control_rport == 0;
    for (;;) {
        int len = 0;
        uint32_t rtp_time = 0;
        unsigned short seqnum = 0;
        std::unique_ptr<unsigned char, free_deleter> payload(
            raop_buffer_dequeue(rtp->buffer, &len, &rtp_time, &seqnum, no_resend));
        if (!payload) return;
        // Placeholders for header-only packets are consumed here and never reach audio_process.
        if (len == sizeof RAOP_EMPTY_PACKET_MARKER &&
            memcmp(payload.get(), RAOP_EMPTY_PACKET_MARKER, sizeof RAOP_EMPTY_PACKET_MARKER) == 0) {
            continue;
        }
        // The distance from the sync point is computed in floating point and
        // added to the sync time as an integer: a double near 2^60 ns would
        // round every time to 256 ns.
        auto distance = static_cast<int64_t>(static_cast<int32_t>(rtp_time - rtp->sync_rtp) * rtp->ns_per_sample);
        uint64_t remote = distance < 0 && static_cast<uint64_t>(-distance) > rtp->sync_time
                              ? 0
                              : rtp->sync_time + static_cast<uint64_t>(distance);
        // The local time is 0 while raop_ntp reports the remote clock unusable.
        uint64_t local = raop_ntp_convert_remote_time(rtp->ntp, remote);
        if (rtp->log_level > LOGGER_DEBUG) {
            double now = static_cast<double>(raop_ntp_get_local_time()) / 1e9;
            double ntp = static_cast<double>(remote) / 1e9;
            logger_log(rtp->logger, LOGGER_DEBUG_DATA,
                       "raop_rtp audio: now = %8.6f, ntp = %8.6f, latency = %9.6f, ts = %8.6f, rtp_time=%u seqnum = "
                       "%5u %s %d",
                       now, ntp, ntp - now, static_cast<double>(rtp->sync_time) / 1e9, rtp_time, seqnum,
                       format_name(rtp->ct), len);
        }
        audio_frame_info frame = {payload.get(), rtp->ct, len, local, remote, rtp_time, seqnum};
        rtp->callbacks.audio_process(rtp->callbacks.cls, rtp->ntp, &frame);
    }
}

// The sync point takes the RTP time at byte 4 and the NTP time at byte 8, shifted by the fixed
// client offset and converted to nanoseconds. previous and current are the time implied for RTP 0
// before and after the update; only their difference is logged.
void handle_sync(raop_rtp_t *rtp, const unsigned char *packet, long len) {
    if (!rtp->synced) {
        logger_log(rtp->logger, LOGGER_DEBUG, "first audio rtp sync");
        rtp->synced = true;
    }
    double previous = static_cast<double>(rtp->sync_time) - rtp->sync_rtp * rtp->ns_per_sample;
    rtp->sync_rtp = byteutils_get_int_be(packet, 4);
    uint64_t ntp_ts = byteutils_get_long_be(packet, 8);
    rtp->sync_time =
        raop_ntp_timestamp_to_nano_seconds(rtp->ntp, raop_ntp_adjust_remote_timestamp_offset(rtp->ntp, ntp_ts, false));
    if (rtp->log_level >= LOGGER_DEBUG) {
        double current = static_cast<double>(rtp->sync_time) - rtp->sync_rtp * rtp->ns_per_sample;
        logger_log(rtp->logger, LOGGER_DEBUG,
                   "raop_rtp sync: ntp = %8.6f, ntp_start_time %8.6f\nts_client = %8.6f sync_rtp=%u offset change = "
                   "%8.6f\n%s",
                   static_cast<double>(raop_ntp_get_local_time()) / 1e9, static_cast<double>(rtp->start_time) / 1e9,
                   static_cast<double>(rtp->sync_time) / 1e9, rtp->sync_rtp, (current - previous) / 1e9,
                   utils_data_dump(packet, static_cast<size_t>(len)).c_str());
    }
}

// Reads one datagram of at most RAOP_PACKET_LEN bytes into buf (which has
// room for one byte more, so that a longer one shows and is dropped rather
// than handled cut short). Returns its length, or -1.
long checked_length(raop_rtp_t *rtp, long n, const char *socket_name) {
    // Only checks the length: a datagram above RAOP_PACKET_LEN filled the extra byte of packet_
    // and is dropped with a warning.
    if (n > RAOP_PACKET_LEN) {
        logger_log(rtp->logger, LOGGER_WARNING, "raop_rtp dropped a %s datagram longer than %d bytes", socket_name,
                   RAOP_PACKET_LEN);
        return -1;
    }
    return n;
}

// The receive loop of one audio receiver.
class audio_thread {
public:
    explicit audio_thread(raop_rtp_t *rtp) : rtp_(rtp) {}

    // Each round takes the handoff, passes it on, then polls once. The loop ends when running is
    // cleared or poll fails. The thread then clears running itself, so raop_rtp_is_running reports
    // 0 while raop_rtp_stop still joins it.
    void run() {
        rtp_->log_level = logger_get_level(rtp_->logger);
        rtp_->start_time = raop_ntp_get_local_time();
        logger_log(rtp_->logger, LOGGER_DEBUG, "raop_rtp start_time = %8.6f (raop_rtp audio)",
                   static_cast<double>(rtp_->start_time) / 1e9);
        while (take_handoff()) {
            pass_on_handoff();
            if (!pass()) break;
        }
        dropped_covers last_burst;
        {
            std::lock_guard lock(rtp_->mutex);
            rtp_->running = false;
            // At exit, covers dropped in the current burst are logged without waiting for the
            // quiet second.
            last_burst = take_ended_burst(rtp_, true);
        }
        log_dropped_covers(rtp_->logger, last_burst);
        logger_log(rtp_->logger, LOGGER_DEBUG, "raop_rtp exiting thread");
    }

private:
    raop_rtp_t *rtp_;
    handoff taken_;
    dropped_covers ended_burst_;
    unsigned char packet_[RAOP_PACKET_LEN + 1] = {};

    // Takes over and resets the hand-off; false when the thread must end.
    bool take_handoff() {
        std::lock_guard lock(rtp_->mutex);
        if (!rtp_->running) return false;
        taken_ = std::exchange(rtp_->pending, handoff{});
        // Taken under the same lock as the handoff, so the warning matches the covers just taken.
        ended_burst_ = take_ended_burst(rtp_, false);
        return true;
    }

    // Callbacks run on the audio thread without mutex held, so the setters never wait on a
    // callback. The order is volume, flush, metadata, cover, dropped-cover warning, remote-control
    // ids, progress. A value whose callback is missing is still consumed.
    void pass_on_handoff() {
        const raop_callback_set &cb = rtp_->callbacks;
        if (taken_.volume && cb.audio_set_volume) cb.audio_set_volume(cb.cls, *taken_.volume);
        if (taken_.flush != NO_FLUSH && cb.audio_flush) cb.audio_flush(cb.cls);
        if (taken_.metadata && cb.audio_set_metadata) {
            cb.audio_set_metadata(cb.cls, taken_.metadata->data(), static_cast<int>(taken_.metadata->size()));
        }
        if (taken_.coverart && cb.audio_set_coverart) {
            cb.audio_set_coverart(cb.cls, taken_.coverart->data(), static_cast<int>(taken_.coverart->size()));
        }
        log_dropped_covers(rtp_->logger, std::exchange(ended_burst_, dropped_covers{}));
        if (taken_.remote_control_id && cb.audio_remote_control_id) {
            cb.audio_remote_control_id(cb.cls, taken_.remote_control_id->first.c_str(),
                                       taken_.remote_control_id->second.c_str());
        }
        if (taken_.progress && cb.audio_set_progress) {
            auto &p = *taken_.progress;
            cb.audio_set_progress(cb.cls, &p[0], &p[1], &p[2]);
        }
        taken_ = handoff{};
    }

    // Waits up to 5 ms and handles what arrived. false when the thread must end.
    bool pass() {
        // POLLERR is also handled, so a pending socket error is read out and logged by the
        // receive.
        struct pollfd fds[2] = {{rtp_->csock, POLLIN, 0}, {rtp_->dsock, POLLIN, 0}};
        int ready = poll(fds, 2, POLL_TIMEOUT_MS);
        if (ready < 0) {
            int err = errno;
            if (err == EINTR) return true;
            logger_log(rtp_->logger, LOGGER_ERR, "raop_rtp error in select %d %s", err, compat_socket_strerror(err));
            return false;
        }
        if (fds[0].revents & (POLLIN | POLLERR)) receive_control();
        if (fds[1].revents & (POLLIN | POLLERR)) receive_data();
        return true;
    }

    void receive_control() {
        struct sockaddr_storage from = {};
        socklen_t from_len = sizeof from;
        // Plain receive without kernel timestamps; packet_ has one spare byte so an oversized
        // datagram can be spotted.
        ssize_t n = recvfrom(rtp_->csock, packet_, sizeof packet_, 0, reinterpret_cast<struct sockaddr *>(&from),
                             &from_len);
        if (n < 0) {
            int err = compat_last_socket_error();
            logger_log(rtp_->logger, LOGGER_ERR, "raop_rtp error in recvfrom  %d %s", err,
                       compat_socket_strerror(err));
            return;
        }
        long len = checked_length(rtp_, static_cast<long>(n), "control");
        if (len >= 0) raop_rtp_handle_control_packet(rtp_, packet_, len, &from, from_len);
    }

    void receive_data() {
        struct sockaddr_storage from = {};
        unsigned int from_len = sizeof from;
        uint64_t kernel_time = 0, recv_time = 0;
        long n = kernel_timestamp_session_recv(rtp_->session, packet_, sizeof packet_, &from, &from_len, &kernel_time,
                                               &recv_time);
        if (n < 0) {
            logger_log(rtp_->logger, LOGGER_DEBUG, "Received short type_d = 0x%2x  packet with length %ld:\n%s", 0, n,
                       "");
            return;
        }
        if (checked_length(rtp_, n, "data") >= 0) raop_rtp_handle_data_packet(rtp_, packet_, n, &from);
    }
};

// dsock belongs to the session once created, so it is closed through the session, or directly if
// no session was made. All fields are reset, so a second call does nothing.
void close_sockets(raop_rtp_t *rtp) {
    if (rtp->csock >= 0) close(rtp->csock);
    rtp->csock = -1;
    if (rtp->session) {
        kernel_timestamp_session_destroy(rtp->session);
    } else if (rtp->dsock >= 0) {
        close(rtp->dsock);
    }
    rtp->session = nullptr;
    rtp->dsock = -1;
}

}  // namespace

// Only address lengths of 4 or 16 are accepted. A parse failure or a failed buffer setup both
// return null. The key and IV go to the buffer; sockets come only with raop_rtp_start_audio.
raop_rtp_t *raop_rtp_init(logger_t *logger, const raop_callback_set *callbacks, raop_ntp_t *ntp, const char *remote,
                          int remote_addr_len, const unsigned char *aeskey, const unsigned char *aesiv) {
    if (remote_addr_len != 4 && remote_addr_len != 16) return nullptr;
    auto *rtp = new (std::nothrow) raop_rtp_s();
    if (!rtp) return nullptr;
    rtp->logger = logger;
    rtp->callbacks = *callbacks;
    rtp->ntp = ntp;
    logger_log(logger, LOGGER_DEBUG, "raop_rtp parse remote ip = %s", remote);
    int family = remote_addr_len == 16 ? AF_INET6 : AF_INET;
    int len = netutils_parse_address(family, remote, &rtp->remote_saddr, sizeof rtp->remote_saddr);
    rtp->buffer = len < 0 ? nullptr : raop_buffer_init(logger, aeskey, aesiv);
    if (!rtp->buffer) {
        delete rtp;
        return nullptr;
    }
    rtp->remote_saddr_len = static_cast<socklen_t>(len);
    return rtp;
}

// Sets up the stream as start does but opens no sockets, for callers that feed packets to the
// handle functions themselves.
void raop_rtp_set_stream(raop_rtp_t *raop_rtp, unsigned short control_rport, unsigned char ct, unsigned int sr) {
    prepare_stream(raop_rtp, control_rport, ct, sr);
    raop_rtp->log_level = logger_get_level(raop_rtp->logger);
}

bool raop_rtp_start_audio(raop_rtp_t *raop_rtp, const unsigned short *control_rport, unsigned short *control_lport,
                          unsigned short *data_lport, const unsigned char *ct, const unsigned int *sr) {
    raop_rtp_t *rtp = raop_rtp;
    logger_log(rtp->logger, LOGGER_INFO, "raop_rtp starting audio");
    std::lock_guard lock(rtp->mutex);
    // Returns the current state without changes while a thread runs or an earlier one is not yet
    // joined. If the control socket fails, the data socket is not tried. The ports are written
    // back only after both sockets and the session exist, and any failure closes whatever was
    // opened.
    if (rtp->running || !rtp->joined) return rtp->running;
    prepare_stream(rtp, *control_rport, *ct, *sr);
    bool ipv6 = rtp->remote_saddr.ss_family == AF_INET6;
    unsigned short cport = *control_lport, dport = *data_lport;
    rtp->csock = netutils_init_socket(&cport, ipv6, 1);
    rtp->dsock = rtp->csock < 0 ? -1 : netutils_init_socket(&dport, ipv6, 1);
    if (rtp->dsock >= 0) {
        rtp->session = kernel_timestamp_session_create(rtp->ntp, rtp->dsock);
        if (!rtp->session) {
            logger_log(rtp->logger, LOGGER_ERR, "raop_rtp: Failed to allocate high-precision session context (dsock)");
        }
    }
    if (!rtp->session) {
        logger_log(rtp->logger, LOGGER_ERR, "raop_rtp initializing sockets failed");
        close_sockets(rtp);
        return false;
    }
    rtp->control_lport = cport;
    rtp->data_lport = dport;
    logger_log(rtp->logger, LOGGER_DEBUG, "raop_rtp local control port socket %d port UDP %d", rtp->csock, cport);
    logger_log(rtp->logger, LOGGER_DEBUG, "raop_rtp local data port    socket %d port UDP %d", rtp->dsock, dport);
    *control_lport = cport;
    *data_lport = dport;
    rtp->running = true;
    rtp->joined = false;
    // The thread uses rtp until raop_rtp_stop joins it.
    rtp->thread = std::thread([rtp] { audio_thread(rtp).run(); });
    return true;
}

void raop_rtp_set_volume(raop_rtp_t *raop_rtp, float volume) {
    // Values outside −144 to 0 are pulled to the nearest end.
    volume = std::clamp(volume, -144.0f, 0.0f);
    std::lock_guard lock(raop_rtp->mutex);
    raop_rtp->pending.volume = volume;
}

void raop_rtp_set_metadata(raop_rtp_t *raop_rtp, const char *data, int datalen) {
    // An empty or negative length leaves any pending metadata as it is. The bytes are copied, so
    // the caller's buffer may go at once.
    if (datalen <= 0) return;
    std::vector<char> copy(data, data + datalen);
    std::lock_guard lock(raop_rtp->mutex);
    raop_rtp->pending.metadata = std::move(copy);
}

void raop_rtp_set_coverart(raop_rtp_t *raop_rtp, const char *data, int datalen) {
    // Where covers are not shown there is nothing to hand on or to warn of.
    if (!raop_rtp->callbacks.audio_set_coverart) return;
    std::optional<std::vector<char>> copy;
    // The copy is made before locking, to keep the lock short. An empty message does not clear a
    // cover still pending.
    if (datalen > 0) copy.emplace(data, data + datalen);
    std::lock_guard lock(raop_rtp->mutex);
    dropped_covers &dropped = raop_rtp->dropped;
    dropped.last_cover = std::chrono::steady_clock::now();
    if (!copy) {
        // It leaves the cover shown as it is.
        dropped.empty++;
        return;
    }
    // Covers sent faster than the thread takes them: only the newest goes on.
    if (raop_rtp->pending.coverart) dropped.replaced++;
    raop_rtp->pending.coverart = std::move(copy);
}

void raop_rtp_remote_control_id(raop_rtp_t *raop_rtp, const char *dacp_id, const char *active_remote_header) {
    // Ignored if either id is null; both strings are copied.
    if (!dacp_id || !active_remote_header) return;
    std::pair<std::string, std::string> ids(dacp_id, active_remote_header);
    std::lock_guard lock(raop_rtp->mutex);
    raop_rtp->pending.remote_control_id = std::move(ids);
}

void raop_rtp_set_progress(raop_rtp_t *raop_rtp, uint32_t start, uint32_t curr, uint32_t end) {
    std::lock_guard lock(raop_rtp->mutex);
    // Handed to the callback later as pointers into the thread's own copy.
    raop_rtp->pending.progress = std::array<uint32_t, 3>{start, curr, end};
}

void raop_rtp_flush(raop_rtp_t *raop_rtp, int next_seq) {
    std::lock_guard lock(raop_rtp->mutex);
    // Only the latest request survives until the thread takes it.
    raop_rtp->pending.flush = next_seq;
}

int raop_rtp_is_running(raop_rtp_t *raop_rtp) {
    std::lock_guard lock(raop_rtp->mutex);
    return raop_rtp->running;
}

void raop_rtp_stop(raop_rtp_t *raop_rtp) {
    {
        std::lock_guard lock(raop_rtp->mutex);
        // A thread that ended by itself (a failed wait) is joined here too, so
        // that it is released and a later start can open the sockets again.
        if (raop_rtp->joined) return;
        raop_rtp->running = false;
    }
    // The thread can take up to the 5 ms poll to notice. The sockets are closed only after the
    // join, since the thread reads from them.
    if (raop_rtp->thread.joinable()) raop_rtp->thread.join();
    std::lock_guard lock(raop_rtp->mutex);
    close_sockets(raop_rtp);
    raop_buffer_flush(raop_rtp->buffer, -1);
    raop_rtp->joined = true;
}

void raop_rtp_destroy(raop_rtp_t *raop_rtp) {
    if (!raop_rtp) return;
    // Stop comes first, so the thread no longer uses the buffer when it is destroyed.
    raop_rtp_stop(raop_rtp);
    raop_buffer_destroy(raop_rtp->buffer);
    delete raop_rtp;
}

void raop_rtp_handle_control_packet(raop_rtp_t *raop_rtp, const unsigned char *packet, long len,
                                    const struct sockaddr_storage *from, socklen_t fromlen) {
    raop_rtp_t *rtp = raop_rtp;
    if (!from_client(rtp, from)) {
        logger_log(rtp->logger, LOGGER_DEBUG, "raop_rtp ignoring a control datagram that did not come from the client");
        return;
    }
    // The first non-empty control datagram from the client sets the resend target, port included,
    // once per stream; prepare_stream clears the choice. A source address too large for the field
    // is not taken.
    if (len > 0 && !rtp->resend_from_control && fromlen <= sizeof rtp->resend_saddr) {
        memcpy(&rtp->resend_saddr, from, fromlen);
        rtp->resend_saddr_len = fromlen;
        rtp->resend_from_control = true;
    }
    unsigned char type = len >= 2 ? packet[1] & 0x7f : 0;
    logger_log(rtp->logger, LOGGER_DEBUG, "\nraop_rtp type_c 0x%02x, packetlen = %ld", type, len);
    // The seqnum is read only for logging. The remainder must hold at least a full RTP header to
    // be queued; a packet that fills the awaited gap lets the delivery go on.
    if (type == TYPE_RESENT && len >= RESENT_MIN_LEN) {
        const unsigned char *resent = packet + RESENT_HEADER_LEN;
        long resent_len = len - RESENT_HEADER_LEN;
        unsigned seqnum = byteutils_get_short_be(packet, 6);
        if (resent_len >= RAOP_RTP_HEADER_SIZE) {
            logger_log(rtp->logger, LOGGER_DEBUG, "raop_rtp resent audio packet: seqnum=%u", seqnum);
            raop_buffer_enqueue(rtp->buffer, resent, static_cast<size_t>(resent_len), 1);
            // The packet may close the gap the buffer waits at.
            if (rtp->synced) deliver(rtp);
        } else {
            logger_log(rtp->logger, LOGGER_DEBUG, "Received empty resent audio packet length %ld, seqnum=%u:\n%s", len,
                       seqnum, utils_data_dump(packet, static_cast<size_t>(len)).c_str());
        }
    } else if (type == TYPE_SYNC && len >= SYNC_PACKET_LEN) {
        handle_sync(rtp, packet, len);
    } else if (rtp->log_level >= LOGGER_DEBUG) {
        logger_log(rtp->logger, LOGGER_DEBUG, "raop_rtp unknown udp control packet\n%s", utils_data_dump(packet, static_cast<size_t>(len)).c_str());
    }
}

void raop_rtp_handle_data_packet(raop_rtp_t *raop_rtp, const unsigned char *packet, long len,
                                 const struct sockaddr_storage *from) {
    raop_rtp_t *rtp = raop_rtp;
    if (!from_client(rtp, from)) {
        logger_log(rtp->logger, LOGGER_DEBUG, "raop_rtp ignoring a data datagram that did not come from the client");
        return;
    }
    // Fetched until sync or until a non-zero value arrives, so a value set by the video side after
    // the first packets is still picked up.
    if (!rtp->synced && rtp->video_arrival_offset == 0) {
        rtp->video_arrival_offset = raop_ntp_get_video_arrival_offset(rtp->ntp);
    }
    if (len < RAOP_RTP_HEADER_SIZE) {
        if (rtp->log_level >= LOGGER_DEBUG) {
            logger_log(rtp->logger, LOGGER_DEBUG, "Received short type_d = 0x%2x  packet with length %ld:\n%s",
                       len >= 2 ? packet[1] & 0x7f : 0, len, utils_data_dump(packet, static_cast<size_t>(len)).c_str());
        }
        return;
    }
    // AAC-ELD without sync packets gets a sync point from this packet: now, minus the video
    // arrival offset, plus 200 ms. With an offset of 50 ms, this packet's time is 150 ms from now.
    if (!rtp->synced && rtp->ct == RAOP_CT_AAC_ELD && rtp->video_arrival_offset != 0) {
        rtp->sync_time = raop_ntp_get_local_time() - static_cast<uint64_t>(rtp->video_arrival_offset) +
                         ELD_START_DELAY_NS;
        rtp->sync_rtp = byteutils_get_int_be(packet, 4);
        rtp->synced = true;
    }
    if (len == RAOP_RTP_HEADER_SIZE) {
        // No payload: the sequence number counts as received, so no resend is asked for.
        unsigned char marked[RAOP_RTP_HEADER_SIZE + sizeof RAOP_EMPTY_PACKET_MARKER];
        memcpy(marked, packet, RAOP_RTP_HEADER_SIZE);
        memcpy(marked + RAOP_RTP_HEADER_SIZE, RAOP_EMPTY_PACKET_MARKER, sizeof RAOP_EMPTY_PACKET_MARKER);
        raop_buffer_enqueue(rtp->buffer, marked, sizeof marked, 1);
    } else if (!(rtp->ct == RAOP_CT_ALAC && len == ALAC_NON_AUDIO_LEN)) {
        raop_buffer_enqueue(rtp->buffer, packet, static_cast<size_t>(len), 1);
    }
    // Packets that arrive before the first sync point stay in the buffer. Resends are asked for
    // only when a control port was given.
    if (rtp->synced) deliver(rtp);
    if (rtp->control_rport) raop_buffer_handle_resends(rtp->buffer, resend_callback, rtp);
}
