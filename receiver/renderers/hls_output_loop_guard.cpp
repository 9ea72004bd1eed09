#include "hls_output_loop_guard.h"

#include "compat.h"
#include "process_tracer.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

std::atomic<logger_t *> guard_logger{nullptr};

constexpr const char *demuxer_base_type = "GstAdaptiveDemux2";
// Kept on the demuxer: the id of its output thread (no allocation, so that a
// later post replaces it without freeing what another thread reads), and
// the waking of its change down.
constexpr const char *output_thread_key = "vantorel-output-thread";
constexpr const char *waking_key = "vantorel-output-waking";

bool is_adaptive_demuxer(GstElement *element) { return element_is_a(element, demuxer_base_type); }

// The demuxer's output thread as noted by now (0: none yet). The demuxer
// outlives the change that the waking is part of.
long output_thread_of(GstElement *demuxer) {
    return static_cast<long>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(demuxer), output_thread_key)));
}

// Wakes the output thread where it sleeps until the change is done or the
// bound has passed. The thread may post its streams-selected (and be noted)
// after the change began.
class output_waking {
public:
    explicit output_waking(GstElement *demuxer) : thread_([this, demuxer] { run(demuxer); }) {}

    ~output_waking() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void run(GstElement *demuxer) {
        const auto deadline = std::chrono::steady_clock::now() + wake_bound;
        std::unique_lock lock(mutex_);
        while (!changed_.wait_for(lock, wake_interval, [this] { return done_; })) {
            if (std::chrono::steady_clock::now() >= deadline) {
                logger_log(guard_logger.load(), LOGGER_ERR,
                           "HLS video: the output of %s has not ended within %d s of its change down; the change "
                           "may never return",
                           GST_ELEMENT_NAME(demuxer), static_cast<int>(wake_bound.count()));
                return;
            }
            long output = output_thread_of(demuxer);
            if (!output) continue;
            compat_thread_state state = compat_thread_state_of(output);
            if (state.gone) continue; // a later post may note another
            if (!state.wait_known) return;
            compat_wake_sleepers(state.sleeps_on);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_; // last: it runs on the members above
};

// The output thread alone posts streams-selected.
void demuxer_post_pre(GObject *, GstClockTime, GstElement *element, GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAMS_SELECTED || !is_adaptive_demuxer(element)) return;
    g_object_set_data(G_OBJECT(element), output_thread_key, GSIZE_TO_POINTER(compat_current_thread_id()));
}

// A thread the system refuses leaves the change as it was without the guard.
void demuxer_state_pre(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (transition != GST_STATE_CHANGE_PAUSED_TO_READY || !is_adaptive_demuxer(element)) return;
    try {
        g_object_set_data_full(G_OBJECT(element), waking_key, new output_waking(element),
                               [](gpointer waking) { delete static_cast<output_waking *>(waking); });
    } catch (const std::system_error &) {
        logger_log(guard_logger.load(), LOGGER_ERR, "HLS video: no thread to wake the output of %s as it goes down",
                   GST_ELEMENT_NAME(element));
    }
}

void demuxer_state_post(GObject *, GstClockTime, GstElement *element, GstStateChange transition,
                        GstStateChangeReturn) {
    if (transition != GST_STATE_CHANGE_PAUSED_TO_READY || !is_adaptive_demuxer(element)) return;
    delete static_cast<output_waking *>(g_object_steal_data(G_OBJECT(element), waking_key));
}

} // namespace

void hls_output_loop_guard_start() {
    process_tracer_hook("element-post-message-pre", G_CALLBACK(demuxer_post_pre));
    process_tracer_hook("element-change-state-pre", G_CALLBACK(demuxer_state_pre));
    process_tracer_hook("element-change-state-post", G_CALLBACK(demuxer_state_post));
}

void hls_output_loop_guard_log_to(logger_t *logger) { guard_logger = logger; }
