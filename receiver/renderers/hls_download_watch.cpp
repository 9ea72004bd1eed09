#include "hls_download_watch.h"

#include "process_tracer.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace {

std::mutex waiting_mutex;
std::condition_variable response_taken;
// The sources whose download waits for its response; only compared, never
// dereferenced: a source leaves the set as it stops, before it can go.
std::unordered_set<const void *> waiting;

bool is_web_download(GstElement *element) { return element_made_by(element, "souphttpsrc"); }

void release(GstElement *source) {
    {
        std::lock_guard lock(waiting_mutex);
        if (!waiting.erase(source)) return;
    }
    response_taken.notify_all();
}

void source_state(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (!is_web_download(element)) return;
    std::unique_lock lock(waiting_mutex);
    switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED: waiting.insert(element); break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        response_taken.wait(lock, [element] { return !waiting.contains(element); });
        break;
    // One whose start failed never stopped: it leaves the set as it goes.
    case GST_STATE_CHANGE_READY_TO_NULL: waiting.erase(element); break;
    default: break;
    }
}

// Posted by souphttpsrc once it holds the response (on libsoup's thread), or
// when its download failed.
void source_message(GObject *, GstClockTime, GstElement *element, GstMessage *message) {
    GstMessageType type = GST_MESSAGE_TYPE(message);
    if ((type != GST_MESSAGE_ELEMENT && type != GST_MESSAGE_ERROR) || !is_web_download(element)) return;
    const GstStructure *structure = gst_message_get_structure(message);
    if (type == GST_MESSAGE_ELEMENT && !(structure && gst_structure_has_name(structure, "http-headers"))) return;
    release(element);
}

// A source whose range is empty ends its stream without a request.
void source_event(GObject *, GstClockTime, GstPad *pad, GstEvent *event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_EOS) return;
    GstObject *parent = GST_OBJECT_PARENT(pad);
    if (parent && GST_IS_ELEMENT(parent) && is_web_download(GST_ELEMENT(parent))) release(GST_ELEMENT(parent));
}

} // namespace

void hls_download_watch_start() {
    process_tracer_hook("element-change-state-pre", G_CALLBACK(source_state));
    process_tracer_hook("element-post-message-pre", G_CALLBACK(source_message));
    process_tracer_hook("pad-push-event-pre", G_CALLBACK(source_event));
}
