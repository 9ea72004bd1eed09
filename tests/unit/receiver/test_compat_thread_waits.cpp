#include "compat.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The address the thread sleeps on once it does, 0 if it never did within 5 s.
std::uintptr_t sleeps_on(long id) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::uintptr_t address = compat_thread_state_of(id).sleeps_on) return address;
        std::this_thread::sleep_for(2ms);
    }
    return 0;
}

// A thread in one wait on a GLib condition that nobody signals (the wait
// without a look at what it waits for, as a lost signal leaves it) is told
// to sleep there, and a wake of that address ends its wait.
TEST(CompatThreadWaits, a_wait_on_a_condition_is_told_and_woken) {
    if (!compat_thread_state_of(compat_current_thread_id()).wait_known)
        GTEST_SKIP() << "the system keeps what threads wait in to itself";
    GMutex mutex;
    GCond cond;
    g_mutex_init(&mutex);
    g_cond_init(&cond);
    std::atomic<long> id{0};
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        g_mutex_lock(&mutex);
        id = compat_current_thread_id();
        g_cond_wait(&cond, &mutex);
        woken = true;
        g_mutex_unlock(&mutex);
    });
    while (!id) std::this_thread::yield();
    std::uintptr_t address = sleeps_on(id);
    ASSERT_NE(address, 0u);
    EXPECT_FALSE(woken);
    compat_wake_sleepers(address);
    waiter.join();
    EXPECT_TRUE(woken);
    g_cond_clear(&cond);
    g_mutex_clear(&mutex);
}

// A thread that sleeps otherwise, and one that runs, sleep on no address;
// a wake of no address or of one nobody sleeps on does nothing.
TEST(CompatThreadWaits, other_waits_sleep_on_no_address) {
    std::atomic<long> id{0};
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
        id = compat_current_thread_id();
        while (!stop) std::this_thread::sleep_for(50ms);
    });
    while (!id) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(compat_thread_state_of(id).sleeps_on, 0u);
    EXPECT_EQ(compat_thread_state_of(compat_current_thread_id()).sleeps_on, 0u);
    int unused = 0;
    compat_wake_sleepers(0);
    compat_wake_sleepers(reinterpret_cast<std::uintptr_t>(&unused));
    stop = true;
    sleeper.join();
}

} // namespace
