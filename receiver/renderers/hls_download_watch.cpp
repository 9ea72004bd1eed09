#include "hls_download_watch.h"

#include "process_tracer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace {

std::mutex waiting_mutex;
std::condition_variable response_taken;
// The sources whose download waits for its response; only compared, never
// dereferenced: a source leaves the set as it stops, before it can go.
std::unordered_set<const void *> waiting;
constexpr auto stop_hold_bound = std::chrono::seconds(1);

bool is_web_download(GstElement *element) { return element_made_by(element, "souphttpsrc"); }

void source_state(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (transition != GST_STATE_CHANGE_READY_TO_PAUSED && transition != GST_STATE_CHANGE_PAUSED_TO_READY) return;
    if (!is_web_download(element)) return;
    std::unique_lock lock(waiting_mutex);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        waiting.insert(element);
        return;
    }
    response_taken.wait_for(lock, stop_hold_bound, [element] { return !waiting.contains(element); });
    waiting.erase(element);
}

// Posted by souphttpsrc once it holds the response (on libsoup's thread), or
// when its download failed.
void source_message(GObject *, GstClockTime, GstElement *element, GstMessage *message) {
    GstMessageType type = GST_MESSAGE_TYPE(message);
    if ((type != GST_MESSAGE_ELEMENT && type != GST_MESSAGE_ERROR) || !is_web_download(element)) return;
    const GstStructure *structure = gst_message_get_structure(message);
    if (type == GST_MESSAGE_ELEMENT && !(structure && gst_structure_has_name(structure, "http-headers"))) return;
    {
        std::lock_guard lock(waiting_mutex);
        if (!waiting.erase(element)) return;
    }
    response_taken.notify_all();
}

} // namespace

void hls_download_watch_start() {
    process_tracer_hook("element-change-state-pre", G_CALLBACK(source_state));
    process_tracer_hook("element-post-message-pre", G_CALLBACK(source_message));
}
