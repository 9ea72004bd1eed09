#include "hls_download_watch.h"

#include "process_tracer.h"

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace {

std::mutex waiting_mutex;
// The sources whose download waits for its response; only compared, never
// dereferenced: a source leaves the set when it stops, before it can go.
std::unordered_set<const void *> waiting;
std::function<void()> on_response_taken;

bool is_web_download(GstElement *element) {
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "souphttpsrc") == 0;
}

// The download no longer waits: its response was taken, or it stopped.
void response_done(const void *source) {
    bool last = false;
    {
        std::lock_guard lock(waiting_mutex);
        last = waiting.erase(source) > 0 && waiting.empty();
    }
    if (last && on_response_taken) on_response_taken();
}

// souphttpsrc sends its request as it starts (ready to paused), for each
// download of a demuxer that sets it going again with a new address.
void source_state(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (transition != GST_STATE_CHANGE_READY_TO_PAUSED && transition != GST_STATE_CHANGE_PAUSED_TO_READY) return;
    if (!is_web_download(element)) return;
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        response_done(element);
        return;
    }
    std::lock_guard lock(waiting_mutex);
    waiting.insert(element);
}

// Posted by souphttpsrc once it holds the response, on libsoup's thread.
void source_message(GObject *, GstClockTime, GstElement *element, GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT || !is_web_download(element)) return;
    const GstStructure *structure = gst_message_get_structure(message);
    if (structure && gst_structure_has_name(structure, "http-headers")) response_done(element);
}

} // namespace

void hls_download_watch_start(std::function<void()> response_taken) {
    on_response_taken = std::move(response_taken);
    process_tracer_hook("element-change-state-pre", G_CALLBACK(source_state));
    process_tracer_hook("element-post-message-pre", G_CALLBACK(source_message));
}

bool hls_download_awaits_response() {
    std::lock_guard lock(waiting_mutex);
    return !waiting.empty();
}
