/*
 * Runs the work on a detached thread and waits on a condition variable for at most the bound. The
 * shared outcome lets that thread report even after the caller has stopped waiting and returned.
 */
#include "bounded_run.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

bool bounded_run(std::function<void()> work, std::chrono::milliseconds bound) {
    struct outcome {
        std::mutex lock;
        std::condition_variable changed;
        bool returned = false;
    };
    auto done = std::make_shared<outcome>();
    auto run = [work = std::move(work), done]() mutable {
        work();
        work = nullptr; // what it holds goes now, before the caller hears of it
        {
            std::lock_guard guard(done->lock);
            done->returned = true;
        }
        done->changed.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error &) {
        // When the work runs inline, the flag is already set, so the wait returns true at once.
        run();
    }
    std::unique_lock guard(done->lock);
    return done->changed.wait_for(guard, bound, [&] { return done->returned; });
}
