#include "hls_player_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

struct hls_player_work {
    GstElement *player = nullptr; // the worker's reference, until the player went down
    std::function<bool()> failed;
    std::optional<GstState> state;
    std::function<void(GstElement *)> seek;
    std::optional<GstState> final_state; // asked, not yet made
    std::optional<GstState> finishing;   // the final state last asked, made or not
    bool begun = false; // the worker made something of it
    bool down = false;  // its final null was made, or it was dropped
};

namespace {

using work_ref = std::shared_ptr<hls_player_work>;

std::atomic<logger_t *> worker_logger{nullptr};

// Made once and never freed: the thread waits on it to the process's end.
struct worker_state {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<work_ref> players; // in the order added, until each went down
};

worker_state &worker() {
    static worker_state *const state = new worker_state;
    return *state;
}

bool has_asks(const hls_player_work &work) {
    return !work.down && (work.final_state || work.state || work.seek);
}

// One step of the first player that has something asked; none when no
// player has. A player going down has its null asked until it is down, so
// nothing of a later player is made before. Taken under the lock.
struct step {
    work_ref work;
    std::optional<GstState> state;
    std::function<void(GstElement *)> seek;
    bool final = false;
};

std::optional<step> next_step(worker_state &w) {
    auto found = std::find_if(w.players.begin(), w.players.end(), [](const work_ref &p) { return has_asks(*p); });
    if (found == w.players.end()) return std::nullopt;
    hls_player_work &work = **found;
    work.begun = true;
    step next{*found, {}, {}, false};
    if (work.final_state) {
        next.state = std::exchange(work.final_state, std::nullopt);
        next.final = true;
    } else if (work.seek) {
        next.seek = std::exchange(work.seek, nullptr);
    } else {
        next.state = std::exchange(work.state, std::nullopt);
    }
    return next;
}

void make(const step &next) {
    GstElement *player = next.work->player;
    // Set going again after its failure, a player may rebuild what failed
    // (playbin3 run on after its demuxer's error aborts the program).
    if (!next.final && next.work->failed()) return;
    if (next.seek) {
        next.seek(player);
        return;
    }
    GstStateChangeReturn ret = gst_element_set_state(player, *next.state);
    logger_log(worker_logger.load(), LOGGER_DEBUG, "HLS player %s to %s: %s", GST_ELEMENT_NAME(player),
               gst_element_state_get_name(*next.state), gst_element_state_change_return_get_name(ret));
}

[[noreturn]] void run(worker_state &w) {
    for (;;) {
        std::optional<step> next;
        {
            std::unique_lock guard(w.lock);
            w.changed.wait(guard, [&] { return (next = next_step(w)).has_value(); });
        }
        make(*next);
        GstElement *gone = nullptr;
        {
            std::lock_guard guard(w.lock);
            hls_player_work &work = *next->work;
            if (next->final && *next->state == GST_STATE_NULL) {
                work.down = true;
                gone = std::exchange(work.player, nullptr);
                std::erase(w.players, next->work);
            }
        }
        // The player may be freed here, outside the lock.
        if (gone) gst_object_unref(gone);
        w.changed.notify_all();
    }
}

// Takes the lock, applies the ask unless the player is finishing, and wakes the worker.
template <typename F>
void ask(hls_player_work &work, F apply) {
    worker_state &w = worker();
    {
        std::lock_guard guard(w.lock);
        if (work.down || work.finishing) return;
        apply(work);
    }
    w.changed.notify_all();
}

} // namespace

void hls_player_worker_start() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread([] { run(worker()); }).detach(); });
}

std::shared_ptr<hls_player_work> hls_player_worker_add(GstElement *player, std::function<bool()> failed) {
    hls_player_worker_start();
    worker_state &w = worker();
    auto work = std::make_shared<hls_player_work>();
    work->player = GST_ELEMENT(gst_object_ref(player));
    work->failed = std::move(failed);
    std::lock_guard guard(w.lock);
    w.players.push_back(work);
    return work;
}

void hls_player_worker_set_state(hls_player_work &work, GstState target) {
    ask(work, [target](hls_player_work &p) { p.state = target; });
}

void hls_player_worker_seek(hls_player_work &work, std::function<void(GstElement *)> seek) {
    ask(work, [&seek](hls_player_work &p) { p.seek = std::move(seek); });
}

void hls_player_worker_finish(hls_player_work &work, GstState final) {
    worker_state &w = worker();
    {
        std::lock_guard guard(w.lock);
        // Null may follow ready for good (the player goes), nothing else.
        if (work.down || work.finishing == GST_STATE_NULL || work.finishing == final) return;
        work.finishing = final;
        work.final_state = final;
        work.state.reset();
        work.seek = nullptr;
    }
    w.changed.notify_all();
}

bool hls_player_worker_finishing(const hls_player_work &work) {
    std::lock_guard guard(worker().lock);
    return work.finishing.has_value();
}

bool hls_player_worker_drop_unstarted(hls_player_work &work) {
    worker_state &w = worker();
    GstElement *player = nullptr;
    {
        std::lock_guard guard(w.lock);
        if (work.begun || work.down) return false;
        work.down = true;
        player = std::exchange(work.player, nullptr);
        std::erase_if(w.players, [&work](const work_ref &p) { return p.get() == &work; });
    }
    gst_object_unref(player);
    w.changed.notify_all();
    return true;
}

bool hls_player_worker_wait_all_down(std::chrono::milliseconds bound) {
    worker_state &w = worker();
    std::unique_lock guard(w.lock);
    return w.changed.wait_for(guard, bound, [&w] { return w.players.empty(); });
}

void hls_player_worker_log_to(logger_t *logger) { worker_logger = logger; }
