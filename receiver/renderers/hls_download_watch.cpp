#include "hls_download_watch.h"

#include "process_tracer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace {

std::mutex waiting_mutex;
// The sources whose download waits for its response; only compared, never
// dereferenced: a source leaves the set when it stops, before it can go.
std::unordered_set<const void *> waiting;
std::function<void()> on_response_taken;
// A seek is being made and no demuxer has begun to flush for it yet; the
// thread making it, which is never held.
bool seek_coming = false;
std::thread::id seeker;
std::condition_variable seek_flushing;
constexpr auto seek_hold_bound = std::chrono::seconds(1);

bool is_web_download(GstElement *element) { return element_made_by(element, "souphttpsrc"); }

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
    std::unique_lock lock(waiting_mutex);
    if (std::this_thread::get_id() != seeker) {
        seek_flushing.wait_for(lock, seek_hold_bound, [] { return !seek_coming; });
    }
    waiting.insert(element);
}

void seek_reached() {
    {
        std::lock_guard lock(waiting_mutex);
        seek_coming = false;
    }
    seek_flushing.notify_all();
}

// The legacy HLS demuxer flushes its outputs before it cancels its download.
void demuxer_event(GObject *, GstClockTime, GstPad *pad, GstEvent *event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_START) return;
    GstElement *element = gst_pad_get_parent_element(pad);
    if (!element) return;
    bool demuxer = element_made_by(element, "hlsdemux");
    gst_object_unref(element);
    if (demuxer) seek_reached();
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
    process_tracer_hook("pad-push-event-pre", G_CALLBACK(demuxer_event));
}

bool hls_download_awaits_response() {
    std::lock_guard lock(waiting_mutex);
    return !waiting.empty();
}

bool hls_download_watch_seek(const std::function<void()> &seek, bool regardless) {
    {
        std::lock_guard lock(waiting_mutex);
        if (!waiting.empty() && !regardless) return false;
        seek_coming = true;
        seeker = std::this_thread::get_id();
    }
    seek();
    seek_reached();
    return true;
}
