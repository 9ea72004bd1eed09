#include "hls_download_loop_guard.h"

#include "compat.h"
#include "process_tracer.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<logger_t *> guard_logger{nullptr};

// GStreamer 1.22's adaptive demuxers share this base type; its download
// helper's thread is "adaptive-download-task", of which the system keeps
// the first 15 characters.
constexpr const char *demuxer_base_type = "GstAdaptiveDemux2";
constexpr const char *download_thread_name = "adaptive-downlo";
constexpr auto poll_interval = std::chrono::milliseconds(2);

// The threads that were there before a demuxer went to paused, and then the
// ones it started meanwhile, kept on the demuxer.
constexpr const char *before_key = "vantorel-threads-before-paused";
constexpr const char *started_key = "vantorel-threads-started-paused";

// The threads a demuxer started as it went to paused, and the name of the
// thread that made that change, which a started thread bears until it names
// itself.
struct started_threads {
    std::vector<long> ids;
    std::string maker_name;
};
using thread_list = std::vector<long>;

bool is_adaptive_demuxer(GstElement *element) { return element_is_a(element, demuxer_base_type); }

template <class T>
void keep(GstElement *element, const char *key, T value) {
    g_object_set_data_full(G_OBJECT(element), key, new T(std::move(value)),
                           [](gpointer data) { delete static_cast<T *>(data); });
}

template <class T>
T take(GstElement *element, const char *key) {
    std::unique_ptr<T> kept(static_cast<T *>(g_object_steal_data(G_OBJECT(element), key)));
    return kept ? std::move(*kept) : T{};
}

thread_list sorted_thread_ids() {
    thread_list ids = compat_thread_ids();
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Whether the download thread among the started ones runs its loop: it
// waits in a poll there, as nothing before its loop does, or it ended
// (nothing waits for it then). GLib 2.74 fails to name it
// ("adaptive-download-task" is longer than the system keeps), so it bears
// its maker's name, as a thread not yet run does; a later GLib names it.
// Every started thread of those names counts. Where the system does not
// tell what a thread waits in, nothing is waited for: the wait could only
// run to its bound.
bool download_loop_runs(const started_threads &started) {
    return std::all_of(started.ids.begin(), started.ids.end(), [&started](long id) {
        compat_thread_state state = compat_thread_state_of(id);
        bool may_be_it = state.name == download_thread_name || state.name == started.maker_name;
        return state.gone || !may_be_it || !state.wait_known || state.polling;
    });
}

void wait_for_download_loop(GstElement *demuxer, const started_threads &started) {
    const auto deadline = std::chrono::steady_clock::now() + loop_start_bound;
    while (!download_loop_runs(started)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            logger_log(guard_logger.load(), LOGGER_ERR,
                       "HLS video: the download thread of %s has not come to its loop within %d s; it is set down "
                       "all the same, and may never end",
                       GST_ELEMENT_NAME(demuxer), static_cast<int>(loop_start_bound.count()));
            return;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

void demuxer_state_pre(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (transition != GST_STATE_CHANGE_READY_TO_PAUSED && transition != GST_STATE_CHANGE_PAUSED_TO_READY) return;
    if (!is_adaptive_demuxer(element)) return;
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        keep(element, before_key, sorted_thread_ids());
        return;
    }
    auto started = take<started_threads>(element, started_key);
    if (!started.ids.empty()) wait_for_download_loop(element, started);
}

// The demuxer starts its download thread as it goes to paused, whatever
// the change returns.
void demuxer_state_post(GObject *, GstClockTime, GstElement *element, GstStateChange transition,
                        GstStateChangeReturn) {
    if (transition != GST_STATE_CHANGE_READY_TO_PAUSED || !is_adaptive_demuxer(element)) return;
    auto before = take<thread_list>(element, before_key);
    thread_list now = sorted_thread_ids();
    started_threads started{{}, compat_thread_state_of(compat_current_thread_id()).name};
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(started.ids));
    keep(element, started_key, std::move(started));
}

} // namespace

void hls_download_loop_guard_start() {
    process_tracer_hook("element-change-state-pre", G_CALLBACK(demuxer_state_pre));
    process_tracer_hook("element-change-state-post", G_CALLBACK(demuxer_state_post));
}

void hls_download_loop_guard_log_to(logger_t *logger) { guard_logger = logger; }
