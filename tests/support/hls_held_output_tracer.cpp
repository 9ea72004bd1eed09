// A GStreamer tracer that holds the output thread of playbin3's HLS demuxer
// (hlsdemux2 of GStreamer 1.22) right after it posted "streams-selected",
// until the demuxer is being set down and the thread that sets it down has
// sat waiting for that output to end: the demuxer's output takes its lock
// again after the post and waits for data without looking whether it was
// stopped meanwhile, as a busy machine orders it now and then when a player
// is set down while its demuxer selects streams (a give-up's hand-over, a
// /stop at a video's start). The HLS tests load it into a receiver with
// GST_TRACERS="hlsheldoutput(N)" and a plugin path and registry of their own
// (support/hls_video.py): the first N demuxers to select streams are held.
// Nothing of it is in the receiver.
//
// Each hold is bounded (hold_limit): a demuxer never set down plays late.
#include "test_tracer.h"

#include <gst/gst.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr auto hold_limit = std::chrono::seconds(20);
// How long the thread setting the demuxer down sits in one wait before the
// output goes on: the join of the output; its other waits are short.
constexpr auto joined_for = std::chrono::milliseconds(300);
constexpr auto poll_interval = std::chrono::milliseconds(10);

std::mutex lock;
std::condition_variable changed;
int holds_left = 0;
// The thread setting each demuxer down, once it began (which may be before
// the demuxer's post); the demuxers are only compared, never dereferenced.
std::map<const void *, long> setting_down;

// The demuxer whose streams-selected this thread posts, to hold after the post.
thread_local const void *posting_selection = nullptr;

bool is_hls_demuxer(GstElement *element) {
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "hlsdemux2") == 0;
}

long thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

// What the thread waits in now, as the system tells it (its system call and
// arguments; "running" while it runs).
std::string wait_of(long id) {
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
    std::string text;
    std::getline(file, text);
    return text;
}

// Until the thread has sat in one futex wait for joined_for, or the deadline.
void wait_joined(long id, std::chrono::steady_clock::time_point deadline) {
    std::string same;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::string now = wait_of(id);
        if (now != same || now.rfind(std::to_string(SYS_futex) + " ", 0) != 0) {
            same = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= joined_for) {
            return;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

void on_post_message(GObject *, GstClockTime, GstElement *element, GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAMS_SELECTED || GST_MESSAGE_SRC(message) != GST_OBJECT(element) ||
        !is_hls_demuxer(element)) {
        return;
    }
    std::lock_guard guard(lock);
    if (holds_left <= 0) return;
    holds_left--;
    posting_selection = element;
}

void on_message_posted(GObject *, GstClockTime, GstElement *element, gboolean) {
    if (posting_selection != element) return;
    posting_selection = nullptr;
    g_printerr("hlsheldoutput: the demuxer's output is held after its streams-selected\n");
    const auto deadline = std::chrono::steady_clock::now() + hold_limit;
    long setter = 0;
    {
        std::unique_lock guard(lock);
        changed.wait_until(guard, deadline, [element] { return setting_down.count(element) != 0; });
        if (setting_down.count(element)) setter = setting_down[element];
    }
    if (setter) wait_joined(setter, deadline);
    g_printerr("hlsheldoutput: the demuxer's output goes on\n");
}

// A new demuxer at the address of one gone has not been set down.
void on_element_new(GObject *, GstClockTime, GstElement *element) {
    if (!is_hls_demuxer(element)) return;
    std::lock_guard guard(lock);
    setting_down.erase(element);
}

void on_change_state_pre(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (transition != GST_STATE_CHANGE_PAUSED_TO_READY || !is_hls_demuxer(element)) return;
    std::lock_guard guard(lock);
    setting_down.emplace(element, thread_id());
    changed.notify_all();
}

void setup(GstTracer *tracer, const char *params) {
    {
        std::lock_guard guard(lock);
        holds_left = *params ? atoi(params) : 1;
    }
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(on_element_new));
    gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(on_post_message));
    gst_tracing_register_hook(tracer, "element-post-message-post", G_CALLBACK(on_message_posted));
    gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(on_change_state_pre));
}

gboolean plugin_init(GstPlugin *plugin) {
    return test_tracer::register_tracer(plugin, "hlsheldoutput", "HlsHeldOutputTracer", setup);
}

} // namespace

#define PACKAGE "vantorel-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, hlsheldoutput,
                  "Holds the HLS demuxer's output after its streams-selected, for the tests", plugin_init, "1.0", "LGPL",
                  PACKAGE, "https://example.invalid/")
