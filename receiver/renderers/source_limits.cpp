#include "source_limits.h"

#include <gst/app/gstappsrc.h>

#include <atomic>

namespace {

// What the callbacks of one source share; owned by the source.
struct source_watch {
    logger_t *logger;
    const char *stream;
    std::atomic<bool> dropping{false};
};

// With a leaky source, "enough data" means that the push is dropping the
// oldest buffer to make room.
void source_full(GstAppSrc *, gpointer data) {
    auto *watch = static_cast<source_watch *>(data);
    if (watch->dropping.exchange(true)) return;
    logger_log(watch->logger, LOGGER_WARNING, "GStreamer %s source full: dropping its oldest frames", watch->stream);
}

// The source ran empty: the next overflow is reported again.
void source_empty(GstAppSrc *, guint, gpointer data) {
    static_cast<source_watch *>(data)->dropping.store(false, std::memory_order_relaxed);
}

void free_watch(gpointer data) { delete static_cast<source_watch *>(data); }

} // namespace

void source_limits_apply(GstElement *source, logger_t *logger, const char *stream) {
    // Bytes alone do not bound memory: each buffer costs its own record too.
    g_object_set(source, "max-buffers", source_max_buffers, "max-bytes", source_max_bytes, "leaky-type",
                 GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = source_empty;
    callbacks.enough_data = source_full;
    gst_app_src_set_callbacks(GST_APP_SRC(source), &callbacks, new source_watch{logger, stream}, free_watch);
}
