#include "hls_download_watch.h"

#include "process_tracer.h"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

std::atomic<logger_t *> watch_logger{nullptr};

struct context_deleter {
    void operator()(GMainContext *context) const { g_main_context_unref(context); }
};
using context_ref = std::unique_ptr<GMainContext, context_deleter>;

// The sources set going and not yet stopped, each with the main context of
// the session its last request was queued in (none before its first).
// Made once and never freed: the sessions' threads may use it to the
// process's end. The keys are only compared, never dereferenced.
struct watched_sources {
    std::mutex lock;
    std::unordered_map<const void *, context_ref> session_of;
};

watched_sources &sources() {
    static watched_sources *const watched = new watched_sources;
    return *watched;
}

bool is_web_download(GstElement *element) { return element_made_by(element, "souphttpsrc"); }

// "request-queued" (session, message), on the session's thread.
gboolean request_queued(GSignalInvocationHint *, guint count, const GValue *values, gpointer) {
    if (count < 2 || !G_VALUE_HOLDS_OBJECT(&values[1])) return TRUE;
    gpointer message = g_value_get_object(&values[1]);
    if (!message) return TRUE;
    context_ref replaced;
    watched_sources &w = sources();
    std::lock_guard lock(w.lock);
    for (auto &[source, session] : w.session_of) {
        if (!g_signal_handler_find(message, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, const_cast<void *>(source))) {
            continue;
        }
        replaced = std::exchange(session, context_ref(g_main_context_ref_thread_default()));
        break;
    }
    return TRUE;
}

// The cancel of one stop, shared by the stop that waits for it and the idle
// that makes it.
struct session_cancel {
    explicit session_cancel(GstElement *element) : source(GST_BASE_SRC(gst_object_ref(element))) {}
    ~session_cancel() { gst_object_unref(source); }
    session_cancel(const session_cancel &) = delete;
    session_cancel &operator=(const session_cancel &) = delete;

    GstBaseSrc *source;
    std::mutex lock;
    std::condition_variable made_cv;
    bool made = false;
    bool given_up = false; // the stop went on without it: it is not made
};

// souphttpsrc's unlock cancels its download.
void cancel_download(GstBaseSrc *source) {
    GstBaseSrcClass *source_class = GST_BASE_SRC_GET_CLASS(source);
    if (source_class->unlock) source_class->unlock(source);
}

gboolean cancel_on_session_thread(gpointer data) {
    session_cancel &cancel = **static_cast<std::shared_ptr<session_cancel> *>(data);
    {
        std::lock_guard lock(cancel.lock);
        if (!cancel.given_up) cancel_download(cancel.source);
        cancel.made = true;
    }
    cancel.made_cv.notify_all();
    return G_SOURCE_REMOVE;
}

void cancel_before_stop(GstElement *element, context_ref session) {
    // A session whose loop no longer runs handles no response.
    if (g_main_context_acquire(session.get())) {
        g_main_context_release(session.get());
        return;
    }
    auto cancel = std::make_shared<session_cancel>(element);
    GSource *idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_LOW);
    g_source_set_callback(idle, cancel_on_session_thread, new std::shared_ptr<session_cancel>(cancel),
                          [](gpointer data) { delete static_cast<std::shared_ptr<session_cancel> *>(data); });
    g_source_attach(idle, session.get());
    g_source_unref(idle);
    std::unique_lock lock(cancel->lock);
    if (cancel->made_cv.wait_for(lock, cancel_bound, [&cancel] { return cancel->made; })) return;
    cancel->given_up = true;
    logger_log(watch_logger.load(), LOGGER_ERR,
               "HLS video: the download session of %s did not cancel its download within %d s; it is stopped all "
               "the same",
               GST_ELEMENT_NAME(element), static_cast<int>(cancel_bound.count()));
}

void source_state(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (!is_web_download(element)) return;
    watched_sources &w = sources();
    context_ref session;
    {
        std::lock_guard lock(w.lock);
        switch (transition) {
        case GST_STATE_CHANGE_READY_TO_PAUSED: w.session_of.try_emplace(element); return;
        case GST_STATE_CHANGE_PAUSED_TO_READY:
        // One whose start failed never stopped: it leaves as it goes.
        case GST_STATE_CHANGE_READY_TO_NULL: {
            auto found = w.session_of.find(element);
            if (found == w.session_of.end()) return;
            session = std::move(found->second);
            w.session_of.erase(found);
            break;
        }
        default: return;
        }
    }
    if (session && transition == GST_STATE_CHANGE_PAUSED_TO_READY) cancel_before_stop(element, std::move(session));
}

} // namespace

void hls_download_watch_start(GType soup_session) {
    if (!soup_session) return;
    process_tracer_hook("element-change-state-pre", G_CALLBACK(source_state));
    if (guint signal = g_signal_lookup("request-queued", soup_session)) {
        g_signal_add_emission_hook(signal, 0, request_queued, nullptr, nullptr);
    }
}

void hls_download_watch_log_to(logger_t *logger) { watch_logger = logger; }
