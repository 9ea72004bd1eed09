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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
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

void put_be64(unsigned char *p, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

// How the sender answers one timing request: its clock runs `skew` seconds
// ahead of ours, and it stamps its transmit time (t3) `processing` seconds
// after its receive time (t2).
struct reply_plan {
    bool answer = true;
    // Echoes the transmit time of the request this many requests back.
    size_t originate_of = 0;
    double skew = 0;
    double processing = 0.00002;
    // Sends the t3 of that earlier reply again instead of a new one.
    int repeat_t3_of = -1;
};

// A sender's timing port: answers each request as its plan says (or, without
// one, with its own clock shifted by `skew_seconds`), records every request
// and when it came.
class timing_responder {
public:
    explicit timing_responder(int64_t skew_seconds) : timing_responder({}, static_cast<double>(skew_seconds)) {}
    // Answers request i as plan[i] says and leaves the requests after the
    // plan unanswered.
    explicit timing_responder(std::vector<reply_plan> plan) : timing_responder(std::move(plan), 0) {}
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
    // Waits until `count` requests came.
    bool wait_requests(size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = clock_type::now() + limit;
        while (requests().size() < count) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // What to do with the next replies: send a copy twice, or send only 20 bytes.
    std::atomic<bool> duplicate_replies{false};
    std::atomic<bool> truncate_replies{false};
    // Replies come from another port of the same host, as a forger's would.
    std::atomic<bool> reply_from_stranger{false};

private:
    timing_responder(std::vector<reply_plan> plan, double skew) : plan_(std::move(plan)), skew_(skew) {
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

    void run() {
        std::vector<uint64_t> sent_t1, sent_t3;  // per request; t3 0 when unanswered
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
            sent_t1.push_back(be64(buf + 24));
            size_t index = sent_t1.size() - 1;
            reply_plan step;
            step.skew = skew_;
            if (!plan_.empty()) step = index < plan_.size() ? plan_[index] : reply_plan{false};
            sent_t3.push_back(0);
            if (!step.answer) continue;
            unsigned char reply[32] = {0x80, 0xd3, 0x00, 0x07};
            put_be64(reply + 8, sent_t1[index - step.originate_of]);  // originate
            uint64_t now = raop_ntp_get_local_time() + static_cast<uint64_t>(llround(step.skew * 1e9));
            byteutils_put_ntp_timestamp(reply, 16, now);
            byteutils_put_ntp_timestamp(reply, 24, now + static_cast<uint64_t>(llround(step.processing * 1e9)));
            if (step.repeat_t3_of >= 0) put_be64(reply + 24, sent_t3[static_cast<size_t>(step.repeat_t3_of)]);
            sent_t3.back() = be64(reply + 24);
            size_t len = truncate_replies ? 20 : sizeof(reply);
            int out = reply_from_stranger ? stranger_ : sock_;
            sendto(out, reply, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
            if (duplicate_replies) sendto(sock_, reply, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }

    std::vector<reply_plan> plan_;
    double skew_;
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
    std::vector<std::string> starting(const std::string &prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto &l : lines) {
            if (l.rfind(prefix, 0) == 0) found.push_back(l);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
    }
};

// One slot of the register as the client logs it after each new sample.
struct slot_row {
    bool taken = false;  // the slot that took the new sample
    uint64_t t4 = 0;
    double offset = 0, delay = 0, dispersion = 0;
};

const char REGISTER_HEADING[] = "      T4 (NTP Q32:32)      offset     delay   dispersion\n";

// The register after each sample, in order.
std::vector<std::vector<slot_row>> registers(captured_log &log) {
    std::vector<std::vector<slot_row>> all;
    for (const auto &message : log.starting(REGISTER_HEADING)) {
        std::vector<slot_row> rows;
        const char *at = message.c_str() + strlen(REGISTER_HEADING);
        int slot = 0, used = 0;
        char mark = 0;
        unsigned long long t4 = 0;
        slot_row row;
        while (sscanf(at, "%d%c %llu %lf %lf %lf %n", &slot, &mark, &t4, &row.offset, &row.delay, &row.dispersion,
                      &used) == 6) {
            row.taken = mark == '*';
            row.t4 = t4;
            rows.push_back(row);
            at += used;
        }
        all.push_back(rows);
    }
    return all;
}

// The clock filter's result after each sample.
struct estimate {
    double offset = 0, root_distance = 0;
    bool synced = false;
};

std::vector<estimate> estimates(captured_log &log) {
    std::vector<estimate> found;
    for (const auto &message : log.starting("current client NTP offset")) {
        estimate e;
        char synced[8] = {};
        if (sscanf(message.c_str(), "current client NTP offset (secs) = %lf, root_distance (secs) = %lf, is_synced = %7s",
                   &e.offset, &e.root_distance, synced) == 3) {
            e.synced = strcmp(synced, "TRUE") == 0;
            found.push_back(e);
        }
    }
    return found;
}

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
    // A fresh client, logging at debug level, against a responder that
    // follows the plan, until the request after the plan shows that the last
    // reply was processed; the client is stopped then. Returns the requests.
    std::vector<timing_responder::request> run_plan(std::vector<reply_plan> plan) {
        raop_ntp_destroy(ntp);
        ntp = nullptr;
        log.clear();
        logger_set_level(logger, LOGGER_DEBUG);
        size_t steps = plan.size();
        timing_responder responder(std::move(plan));
        start(responder);
        if (HasFatalFailure()) return {};
        EXPECT_TRUE(responder.wait_requests(steps + 1));
        raop_ntp_stop(ntp);
        return responder.requests();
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

TEST_F(TimingClient, OnlyMatchedRepliesWithANewTransmitTimeMakeSamples) {
    struct filter_case {
        const char *name;
        std::vector<reply_plan> plan;
        std::vector<size_t> taken;  // the slot of each sample, in order
        const char *refused;        // the line of the refused reply, or none
        std::optional<double> delay;
    };
    reply_plan withheld;
    withheld.answer = false;
    reply_plan late;
    late.originate_of = 1;
    reply_plan repeated;
    repeated.repeat_t3_of = 0;
    reply_plan slow_server;
    slow_server.processing = 0.5;
    const filter_case cases[] = {
        // An unanswered request's slot sends the next request too, so a late
        // reply to the older request matches nothing outstanding; the slot
        // takes the next matched reply.
        {"late reply to an older request", {withheld, late, {}}, {0}, "invalid server ref", {}},
        // A transmit time seen before makes no sample and keeps the slot.
        {"repeated t3", {{}, {}, repeated, {}}, {0, 1, 2}, "duplicate t3", {}},
        // The sender's own processing took longer than the round trip.
        {"delay floor", {slow_server, slow_server}, {0, 1}, nullptr, 0.001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_plan(c.plan);
        std::vector<size_t> taken;
        for (const auto &rows : registers(log)) {
            for (size_t slot = 0; slot < rows.size(); slot++) {
                if (rows[slot].taken) taken.push_back(slot);
            }
        }
        EXPECT_EQ(taken, c.taken);
        for (const char *line : {"invalid server ref", "duplicate t3"}) {
            EXPECT_EQ(log.contains(line), c.refused && strcmp(c.refused, line) == 0) << line;
        }
        if (c.delay) {
            double delay = 0;
            raop_ntp_get_sync_params(ntp, nullptr, &delay);
            EXPECT_EQ(delay, *c.delay);
        }
    }
}

TEST_F(TimingClient, OffsetIsSmoothedOnlyWithinTheRootDistanceLimit) {
    struct sync_case {
        const char *name;
        double processing;  // negative: lengthens the delay, and the root distance is about half of it
        bool synced;
    };
    const sync_case cases[] = {
        {"short delay", -0.2, true},
        {"root distance under 1.5 s", -2.8, true},
        {"root distance over 1.5 s", -3.2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Three replies, then one from a clock a second ahead whose shorter
        // delay makes it the best sample.
        reply_plan usual;
        usual.processing = c.processing;
        reply_plan ahead;
        ahead.processing = c.processing + 0.1;
        ahead.skew = 1.0;
        run_plan({usual, usual, usual, ahead});
        auto all = registers(log);
        auto found = estimates(log);
        ASSERT_EQ(all.size(), 4u);
        ASSERT_EQ(found.size(), 4u);
        const slot_row &best = all[3][3];
        ASSERT_TRUE(best.taken);
        for (size_t slot = 0; slot < 3; slot++) ASSERT_LT(best.delay, all[3][slot].delay);
        // The new sample's dispersion has not grown yet; the filter takes half of it.
        EXPECT_NEAR(found[3].root_distance, best.delay / 2 + best.dispersion / 2, 2e-6);
        EXPECT_EQ(found[3].synced, c.synced);
        double expected = c.synced ? best.offset * 0.05 + found[2].offset * 0.95 : best.offset;
        EXPECT_NEAR(found[3].offset, expected, 3e-6);
        int64_t offset = 0;
        raop_ntp_get_sync_params(ntp, &offset, nullptr);
        EXPECT_NEAR(static_cast<double>(offset) / 1e9, found[3].offset, 1e-6);
    }
}

TEST_F(TimingClient, EverySampleAddsEachSlotsWholeAgeToItsDispersion) {
    auto requests = run_plan({{}, {}, {}, {}});
    auto all = registers(log);
    ASSERT_EQ(all.size(), 4u);
    // A new sample's dispersion: 15 ppm of its round trip plus 2 ms.
    uint64_t t1 = be64(requests[0].bytes.data() + 24);
    EXPECT_NEAR(all[0][0].dispersion, ntp_diff_to_seconds(all[0][0].t4, t1) * 0.000015 + 0.002, 2e-9);
    // The filter after a sample adds 15 ppm of each slot's age, measured to
    // the new sample, on top of what the earlier samples added.
    for (size_t pass = 1; pass < all.size(); pass++) {
        uint64_t newest = all[pass - 1][pass - 1].t4;
        for (size_t slot = 0; slot < pass; slot++) {
            SCOPED_TRACE("slot " + std::to_string(slot) + " after sample " + std::to_string(pass - 1));
            double growth = all[pass][slot].dispersion - all[pass - 1][slot].dispersion;
            EXPECT_NEAR(growth, ntp_diff_to_seconds(newest, all[pass - 1][slot].t4) * 0.000015, 2e-9);
        }
    }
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
