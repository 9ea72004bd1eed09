/*
 * Tests the logger through a Sink whose static callback records each delivered line with its level
 * under a mutex. Each test builds a logger, sets a threshold and a callback, logs with
 * printf-style formats and inspects the recorded lines. Together they pin down truncation to 4095
 * characters with a notice line after it, filtering by level, and dropping of messages logged
 * before any callback is set. They also check that concurrent callers never enter the callback at
 * the same time.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Lets unique_ptr release the logger with logger_destroy when a test returns, including after a
// failed ASSERT.
struct LoggerDeleter {
    void operator()(logger_t *logger) const { logger_destroy(logger); }
};
using Logger = std::unique_ptr<logger_t, LoggerDeleter>;

// Records every callback call; flags a call that starts while another runs.
struct Sink {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    static void callback(void *cls, int level, const char *msg) {
        auto *sink = static_cast<Sink *>(cls);
        // fetch_add returns the count before this call, so a nonzero value means another call is
        // still inside. The yield widens that window, making an overlap more likely to be seen.
        if (sink->inside.fetch_add(1) != 0) sink->overlapped = true;
        std::this_thread::yield();
        {
            // The lock keeps the vector consistent even if calls did overlap, so the overlapped
            // flag reports it rather than a corrupted vector.
            std::lock_guard guard(sink->lock);
            sink->lines.emplace_back(level, msg);
        }
        sink->inside.fetch_sub(1);
    }
};

Logger make_logger(Sink &sink, int level) {
    Logger logger(logger_init());
    logger_set_level(logger.get(), level);
    logger_set_callback(logger.get(), Sink::callback, &sink);
    return logger;
}

TEST(Logger, LongMessageIsCutWithTruncationLine) {
    Sink sink;
    Logger logger = make_logger(sink, LOGGER_INFO);
    std::string message(5000, 'm');
    // Cycling a to z makes the cut point checkable: the first line must equal exactly the first
    // 4095 characters.
    for (size_t i = 0; i < message.size(); i++) message[i] = static_cast<char>('a' + i % 26);
    logger_log(logger.get(), LOGGER_INFO, "%s", message.c_str());

    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], std::make_pair(LOGGER_INFO, message.substr(0, 4095)));
    // The notice arrives as a separate second line at the message's own level and states the full
    // and the kept length.
    EXPECT_EQ(sink.lines[1],
              std::make_pair(LOGGER_INFO, std::string("---logger message is truncated from 5000 to 4095 chars---\n")));
}

// At exactly 4095 characters there is one line and no notice.
TEST(Logger, MessageOfExactly4095CharsIsWhole) {
    Sink sink;
    Logger logger = make_logger(sink, LOGGER_INFO);
    std::string message(4095, 'x');
    logger_log(logger.get(), LOGGER_ERR, "%s", message.c_str());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], std::make_pair(LOGGER_ERR, message));
}

TEST(Logger, Threshold) {
    struct Case {
        int threshold;  // -1: the logger's initial threshold
        int level;
        bool delivered;
    } cases[] = {
        {LOGGER_INFO, LOGGER_DEBUG, false}, {LOGGER_INFO, LOGGER_INFO, true}, {LOGGER_INFO, LOGGER_ERR, true},
        {-1, LOGGER_WARNING, true},         {-1, LOGGER_INFO, false},         {LOGGER_DEBUG_DATA, LOGGER_DEBUG_DATA, true},
    };
    for (const auto &c : cases) {
        Sink sink;
        Logger logger(logger_init());
        // A negative threshold keeps the logger's initial one, which these cases show passes
        // WARNING and drops INFO.
        if (c.threshold >= 0) logger_set_level(logger.get(), c.threshold);
        logger_set_callback(logger.get(), Sink::callback, &sink);
        logger_log(logger.get(), c.level, "level %d", c.level);
        EXPECT_EQ(sink.lines.size(), c.delivered ? 1u : 0u) << "threshold " << c.threshold << " level " << c.level;
    }
}

TEST(Logger, WithoutCallbackMessagesAreDropped) {
    Sink sink;
    Logger logger(logger_init());
    logger_set_level(logger.get(), LOGGER_DEBUG);
    // Logged before any callback is set, and never replayed once one is.
    logger_log(logger.get(), LOGGER_ERR, "before the callback");
    logger_set_callback(logger.get(), Sink::callback, &sink);
    logger_log(logger.get(), LOGGER_ERR, "after the callback");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].second, "after the callback");
}

TEST(Logger, ThreadsDeliverWholeLinesInOrder) {
    Sink sink;
    Logger logger = make_logger(sink, LOGGER_INFO);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Every fourth message is over-long, so its truncation line must follow it directly.
            for (int i = 0; i < kPerThread; i++) {
                // A 4200-character body exceeds the limit while the 300-character ones stay whole,
                // so each thread sends 25 cut messages and 75 whole ones.
                std::string body(i % 4 == 0 ? 4200 : 300, static_cast<char>('A' + t));
                logger_log(logger.get(), LOGGER_INFO, "%d %d %s", t, i, body.c_str());
            }
        });
    }
    for (auto &thread : threads) thread.join();

    EXPECT_FALSE(sink.overlapped) << "callback entered by two threads at once";
    std::vector<int> next(kThreads, 0);
    const std::string cut_prefix = "---logger message is truncated from ";
    for (size_t n = 0; n < sink.lines.size(); n++) {
        const std::string &line = sink.lines[n].second;
        int t = -1, i = -1, offset = 0;
        // %n stores how many characters were consumed, so offset marks where the body starts,
        // after the two numbers and the space.
        ASSERT_EQ(sscanf(line.c_str(), "%d %d %n", &t, &i, &offset), 2) << "line " << n;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Messages of one thread must arrive in the order they were logged; different threads may
        // interleave.
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        std::string body = line.substr(static_cast<size_t>(offset));
        EXPECT_EQ(body.find_first_not_of(static_cast<char>('A' + t)), std::string::npos) << "mixed line " << n;
        if (i % 4 == 0) {
            // A cut line is 4095 characters in total, counting the thread and index prefix.
            EXPECT_EQ(line.size(), 4095u);
            ASSERT_LT(n + 1, sink.lines.size());
            // Advancing n past the notice keeps it from being parsed as a message on the next
            // pass.
            EXPECT_EQ(sink.lines[++n].second.rfind(cut_prefix, 0), 0u) << "truncation line not next to its message";
        } else {
            EXPECT_EQ(body.size(), 300u);
        }
    }
    // Every thread's count must reach 100, so no line was lost.
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kPerThread);
}

}  // namespace
