// A GStreamer tracer that makes playbin3's HLS demuxer (hlsdemux2 of
// GStreamer 1.22) give up on a one-segment video on demand, as it does now and
// then on a busy machine: the demuxer's output thread is held at its start
// until the demuxer posted an error, so the demuxer downloads the whole
// segment before any of its streams is exposed, logs "Can't push EOS on
// non-exposed pad" and posts "Couldn't download fragments" itself. The HLS
// tests load it into a receiver with GST_TRACERS="hlsgiveup(N)" and a plugin
// path and registry of their own (support/hls_video.py): the first N demuxers
// the receiver makes give up. Nothing of it is in the receiver.
//
// The hold is bounded (hold_limit): a video the demuxer can not download whole
// without its output (one of several segments) plays late rather than never.
#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <map>

namespace {

constexpr auto hold_limit = std::chrono::seconds(10);

struct give_up_tracer {
    GstTracer tracer;
};

struct give_up_tracer_class {
    GstTracerClass tracer_class;
};

std::mutex lock;
std::condition_variable errored;
int give_ups_left = 0;
// The demuxers to give up whose hold has not ended: whether each posted an
// error. Only compared, never dereferenced.
std::map<const void *, bool> chosen;
GObjectClass *parent_class = nullptr;

bool is_hls_demuxer(GstElement *element) {
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "hlsdemux2") == 0;
}

void on_element_new(GObject *, GstClockTime, GstElement *element) {
    if (!is_hls_demuxer(element)) return;
    std::lock_guard guard(lock);
    if (give_ups_left > 0) {
        give_ups_left--;
        chosen.emplace(element, false);
    }
}

// The output thread's start; the task's loop and data are set by now.
void hold_output(GstTask *task, GThread *, gpointer) {
    const void *demuxer = task->user_data;
    std::unique_lock guard(lock);
    if (!chosen.count(demuxer)) return;
    errored.wait_for(guard, hold_limit, [demuxer] { return chosen[demuxer]; });
    chosen.erase(demuxer);
}

// Every task gets the hold at its start (the demuxer's task has its loop and
// data only after it is made); a task that sets an enter callback of its own
// replaces it.
void on_object_created(GObject *, GstClockTime, GstObject *object) {
    if (GST_IS_TASK(object)) gst_task_set_enter_callback(GST_TASK(object), hold_output, nullptr, nullptr);
}

void on_post_message(GObject *, GstClockTime, GstElement *element, GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
    std::lock_guard guard(lock);
    auto demuxer = chosen.find(element);
    if (demuxer == chosen.end()) return;
    demuxer->second = true;
    errored.notify_all();
}

void tracer_constructed(GObject *object) {
    parent_class->constructed(object);
    gchar *params = nullptr;
    g_object_get(object, "params", &params, nullptr);
    {
        std::lock_guard guard(lock);
        give_ups_left = params ? atoi(params) : 1;
    }
    g_free(params);
    auto *tracer = GST_TRACER(object);
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(on_element_new));
    gst_tracing_register_hook(tracer, "object-created", G_CALLBACK(on_object_created));
    gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(on_post_message));
}

void tracer_class_init(gpointer klass, gpointer) {
    parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->constructed = tracer_constructed;
}

GType tracer_type() {
    GTypeInfo info{};
    info.class_size = sizeof(give_up_tracer_class);
    info.class_init = tracer_class_init;
    info.instance_size = sizeof(give_up_tracer);
    return g_type_register_static(GST_TYPE_TRACER, "HlsGiveUpTracer", &info, GTypeFlags{});
}

gboolean plugin_init(GstPlugin *plugin) { return gst_tracer_register(plugin, "hlsgiveup", tracer_type()); }

} // namespace

#define PACKAGE "vantorel-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, hlsgiveup, "HLS demuxer give-up on demand for the tests",
                  plugin_init, "1.0", "LGPL", PACKAGE, "https://example.invalid/")
