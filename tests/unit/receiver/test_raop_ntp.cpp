// The timing client against a sender's timing responder on loopback.
#include "raop_ntp.h"

#include "byteutils.h"
#include "logger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t ERA = 2208988800ULL;

uint64_t be64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

// A sender's timing port: answers each request with its own clock shifted by
// `skew_seconds`, records every request and when it came.
class timing_responder {
public:
    explicit timing_responder(int64_t skew_seconds) : skew_(skew_seconds) {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(sock_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        stranger_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        thread_ = std::thread([this] { run(); });
    }
    ~timing_responder() {
        stop_ = true;
        thread_.join();
        close(sock_);
        close(stranger_);
    }
    unsigned short port() const { return port_; }

    struct request {
        clock_type::time_point when;
        std::vector<unsigned char> bytes;
    };
    std::vector<request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // What to do with the next replies: send a copy twice, or send only 20 bytes.
    std::atomic<bool> duplicate_replies{false};
    std::atomic<bool> truncate_replies{false};
    // Replies come from another port of the same host, as a forger's would.
    std::atomic<bool> reply_from_stranger{false};

private:
    void run() {
        while (!stop_) {
            pollfd pfd{sock_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            unsigned char buf[128];
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            ssize_t n = recvfrom(sock_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n != 32) continue;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({clock_type::now(), std::vector<unsigned char>(buf, buf + n)});
            }
            unsigned char reply[32] = {0x80, 0xd3, 0x00, 0x07};
            memcpy(reply + 8, buf + 24, 8);  // originate = the request's transmit time
            uint64_t now = raop_ntp_get_local_time() + static_cast<uint64_t>(skew_ * 1000000000LL);
            byteutils_put_ntp_timestamp(reply, 16, now);
            byteutils_put_ntp_timestamp(reply, 24, now + 20000);
            size_t len = truncate_replies ? 20 : sizeof(reply);
            int out = reply_from_stranger ? stranger_ : sock_;
            sendto(out, reply, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
            if (duplicate_replies) sendto(sock_, reply, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }

    int64_t skew_;
    int sock_ = -1;
    int stranger_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<request> requests_;
};

struct captured_log {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool contains(const std::string &text) {
        std::lock_guard lock(mutex);
        for (const auto &l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

void capture(void *cls, int, const char *msg) {
    auto *log = static_cast<captured_log *>(cls);
    std::lock_guard lock(log->mutex);
    log->lines.emplace_back(msg);
}

class TimingClient : public ::testing::Test {
protected:
    void SetUp() override {
        logger = logger_init();
        logger_set_level(logger, LOGGER_INFO);
        logger_set_callback(logger, capture, &log);
    }
    void TearDown() override {
        raop_ntp_destroy(ntp);
        logger_destroy(logger);
    }
    void start(timing_responder &responder, int protocol = NTP_PROTOCOL) {
        raop_callback_set callbacks{};
        ntp = raop_ntp_init(logger, &callbacks, "127.0.0.1", 4, responder.port(), &protocol);
        ASSERT_NE(ntp, nullptr);
        unsigned short port = 0;
        raop_ntp_start(ntp, &port);
        ASSERT_NE(port, 0);
        EXPECT_EQ(raop_ntp_get_port(ntp), port);
    }
    logger_t *logger = nullptr;
    captured_log log;
    raop_ntp_t *ntp = nullptr;
};

}  // namespace

TEST_F(TimingClient, RequestsFollowTheCadenceAndCarryTheLastReply) {
    timing_responder responder(5);
    start(responder);
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (responder.requests().size() < 10 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto requests = responder.requests();
    // Nine requests a quarter second apart, then one every three seconds.
    ASSERT_GE(requests.size(), 10u);
    auto gap_ms = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].when - requests[i - 1].when).count();
    };
    for (size_t i = 1; i < 9; i++) {
        EXPECT_GE(gap_ms(i), 240);
        EXPECT_LT(gap_ms(i), 1500);
    }
    EXPECT_GE(gap_ms(9), 2900);
    const auto &first = requests[0].bytes;
    EXPECT_EQ(std::vector<unsigned char>(first.begin(), first.begin() + 4), (std::vector<unsigned char>{0x80, 0xd2, 0x00, 0x07}));
    EXPECT_EQ(be64(first.data() + 8), 0u);
    EXPECT_EQ(be64(first.data() + 16), 0u);
    // Later requests echo the fraction of the previous reply's transmit time
    // and the local receive time of that reply.
    const auto &later = requests[3].bytes;
    EXPECT_EQ(be64(later.data() + 8) >> 32, 0u);
    EXPECT_NE(be64(later.data() + 8), 0u);
    uint64_t t4_seconds = be64(later.data() + 16) >> 32;
    uint64_t t1_seconds = be64(later.data() + 24) >> 32;
    EXPECT_LE(t1_seconds - t4_seconds, 1u);

    // The sender's clock is re-based onto ours, so the filtered offset is the
    // small remainder, and with replies on loopback the clock is synchronised.
    int64_t offset = 0;
    double delay = 0;
    raop_ntp_get_sync_params(ntp, &offset, &delay);
    EXPECT_LT(std::llabs(offset), 50000000LL);
    EXPECT_GE(delay, 0.001);
    EXPECT_LT(delay, 0.1);

    // A stop in the middle of the three-second wait returns without waiting it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto before = clock_type::now();
    raop_ntp_stop(ntp);
    EXPECT_LT(clock_type::now() - before, std::chrono::milliseconds(2000));
}

TEST_F(TimingClient, RepeatedAndTruncatedRepliesMakeNoSample) {
    timing_responder responder(0);
    responder.truncate_replies = true;
    start(responder);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(log.contains("raop_ntp received truncated response"));
    int64_t offset = 1;
    double delay = 1;
    raop_ntp_get_sync_params(ntp, &offset, &delay);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(delay, 0);

    responder.truncate_replies = false;
    responder.duplicate_replies = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The copy arrives before the next request and is drained, or is
    // recognised by its repeated transmit time; either way it makes no sample.
    raop_ntp_get_sync_params(ntp, &offset, &delay);
    EXPECT_GE(delay, 0.001);
    EXPECT_FALSE(log.contains("invalid server ref"));
}

TEST_F(TimingClient, RepliesFromAnotherAddressAreIgnored) {
    timing_responder responder(0);
    responder.reply_from_stranger = true;
    start(responder);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_GE(responder.requests().size(), 2u);
    int64_t offset = 1;
    double delay = 1;
    raop_ntp_get_sync_params(ntp, &offset, &delay);
    EXPECT_EQ(delay, 0);
    EXPECT_FALSE(log.contains("invalid server ref"));
}

TEST(TimingConversions, NtpTimestampsToNanoseconds) {
    raop_callback_set callbacks{};
    struct {
        int protocol;
        uint64_t ts;
        uint64_t expected;
    } cases[] = {
        {NTP_PROTOCOL, (ERA + 10) << 32 | 0x80000000u, 10500000000ULL},
        {NTP_UNSPECIFIED, 10ULL << 32 | 0x40000000u, 10250000000ULL},
        {NTP_NONE, 1ULL << 32 | 1u, 1000000000ULL},
    };
    for (const auto &c : cases) {
        raop_ntp_t *ntp = raop_ntp_init(nullptr, &callbacks, "127.0.0.1", 4, 7000, &c.protocol);
        ASSERT_NE(ntp, nullptr);
        EXPECT_EQ(raop_ntp_timestamp_to_nano_seconds(ntp, c.ts), c.expected) << c.protocol;
        // The sender's clock is not usable, so conversions report "unknown".
        EXPECT_EQ(raop_ntp_convert_remote_time(ntp, 123), 0u);
        EXPECT_EQ(raop_ntp_get_remote_time(ntp), 0u);
        raop_ntp_destroy(ntp);
    }
    int protocol = NTP_PROTOCOL;
    EXPECT_EQ(raop_ntp_init(nullptr, &callbacks, "127.0.0.1", 6, 7000, &protocol), nullptr);
    EXPECT_EQ(raop_ntp_init(nullptr, &callbacks, "not an address", 4, 7000, &protocol), nullptr);
}

TEST(TimingConversions, FixedOffsetIsTakenOnceFromTheFirstTimestamp) {
    raop_callback_set callbacks{};
    int protocol = NTP_PROTOCOL;
    raop_ntp_t *ntp = raop_ntp_init(nullptr, &callbacks, "::1", 16, 7000, &protocol);
    ASSERT_NE(ntp, nullptr);
    uint64_t first = 100ULL << 32;
    uint64_t rebased = raop_ntp_adjust_remote_timestamp_offset(ntp, first, false);
    uint64_t now_seconds = raop_ntp_get_local_time() / 1000000000ULL + ERA;
    EXPECT_LE((rebased >> 32) - (now_seconds & 0xffffffffULL) + 1, 2u);
    // Later timestamps keep their distance to the first one.
    EXPECT_EQ(raop_ntp_adjust_remote_timestamp_offset(ntp, first + (5ULL << 32), false), rebased + (5ULL << 32));
    // With the era flag the seconds are moved from 1970 to 1900 first.
    EXPECT_EQ(raop_ntp_adjust_remote_timestamp_offset(ntp, first, true), rebased + (ERA << 32));
    int64_t arrival = -42;
    raop_ntp_set_video_arrival_offset(ntp, &arrival);
    EXPECT_EQ(raop_ntp_get_video_arrival_offset(ntp), -42);
    raop_ntp_destroy(ntp);
}

TEST(TimingConversions, DifferencesAndSampleOrder) {
    EXPECT_DOUBLE_EQ(ntp_diff_to_seconds(3ULL << 32, 1ULL << 32), 2.0);
    EXPECT_DOUBLE_EQ(ntp_diff_to_seconds(1ULL << 32, 3ULL << 31), -0.5);
}
