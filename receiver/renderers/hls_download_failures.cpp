#include "hls_download_failures.h"

#include "process_tracer.h"
#include "utils.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// What is written of an address in the line.
constexpr size_t address_shown = 200;

struct failing_address {
    std::string address;
    unsigned failures = 0;
};

// Guards the counts and the video's number; held for no more than a look-up.
std::mutex counts_mutex;
std::vector<failing_address> failing; // oldest first
uint64_t current_video = 0;
bool end_asked = false; // for the current video
hls_download_failures_end end_video = nullptr;

struct video_end {
    uint64_t video;
    std::string line;
};

gboolean end_if_current(gpointer data) {
    const auto &end = *static_cast<const video_end *>(data);
    bool current = false;
    {
        std::lock_guard lock(counts_mutex);
        current = end.video == current_video;
    }
    // New videos are made on this thread too: still current when it ends.
    if (current) end_video(end.line);
    return G_SOURCE_REMOVE;
}

// A property of the message, when it has one of that name and type.
bool has_property(GObject *object, const char *name, GType type) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    return spec && spec->value_type == type;
}

// The address the message was sent to (libsoup 3 keeps it as a GUri), its
// password left out.
std::string message_address(GObject *message) {
    if (!has_property(message, "uri", G_TYPE_URI)) return {};
    GUri *uri = nullptr;
    g_object_get(message, "uri", &uri, nullptr);
    if (!uri) return {};
    gchar *text = g_uri_to_string_partial(uri, G_URI_HIDE_PASSWORD);
    std::string address(text ? text : "");
    g_free(text);
    g_uri_unref(uri);
    return address;
}

std::string end_line(const std::string &address, unsigned status) {
    return "HLS video stopped: its download of " +
           utils_log_text(std::string_view(address).substr(0, address_shown)) + " failed " +
           std::to_string(hls_download_failures_max) + " times in a row (HTTP " + std::to_string(status) + ")";
}

// Counts the answer to one request; the last failure allowed asks the main
// loop to end the video.
void count_answer(std::string address, unsigned status) {
    bool failed = status / 100 == 4 || status / 100 == 5;
    std::lock_guard lock(counts_mutex);
    auto held = std::ranges::find(failing, address, &failing_address::address);
    if (!failed) {
        if (held != failing.end()) failing.erase(held);
        return;
    }
    if (held == failing.end()) {
        if (failing.size() == hls_download_failures_addresses) failing.erase(failing.begin());
        held = failing.insert(failing.end(), {std::move(address), 0});
    }
    if (++held->failures < hls_download_failures_max || end_asked) return;
    end_asked = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, end_if_current, new video_end{current_video, end_line(held->address, status)},
                    [](gpointer data) { delete static_cast<video_end *>(data); });
}

// "request-unqueued" (session, message), on the session's thread.
gboolean request_unqueued(GSignalInvocationHint *, guint count, const GValue *values, gpointer) {
    if (count < 2 || !G_VALUE_HOLDS_OBJECT(&values[1])) return TRUE;
    auto *message = static_cast<GObject *>(g_value_get_object(&values[1]));
    if (!message || !has_property(message, "status-code", G_TYPE_UINT)) return TRUE;
    guint status = 0;
    g_object_get(message, "status-code", &status, nullptr);
    count_answer(message_address(message), status);
    return TRUE;
}

std::mutex hook_mutex;
std::atomic<bool> hooked{false};

// libsoup registers its session type as it makes its first session (a web
// source as it starts, playbin3's demuxer as it is made): the hook is added
// at the first element made after that.
void element_made(GObject *, GstClockTime, GstElement *) {
    if (hooked.load(std::memory_order_acquire)) return;
    GType session = g_type_from_name("SoupSession");
    if (!session) return;
    std::lock_guard lock(hook_mutex);
    if (hooked.load(std::memory_order_relaxed)) return;
    // Its signals exist once its class is made, maybe on another thread
    // right now; the reference is kept, as libsoup is never unloaded.
    g_type_class_ref(session);
    if (guint signal = g_signal_lookup("request-unqueued", session)) {
        g_signal_add_emission_hook(signal, 0, request_unqueued, nullptr, nullptr);
    }
    hooked.store(true, std::memory_order_release);
}

} // namespace

void hls_download_failures_start(hls_download_failures_end end) {
    end_video = end;
    process_tracer_hook("element-new", G_CALLBACK(element_made));
}

void hls_download_failures_reset() {
    std::lock_guard lock(counts_mutex);
    failing.clear();
    current_video++;
    end_asked = false;
}
