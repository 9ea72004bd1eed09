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
// "hlsgiveup(N,late-play)" also orders the give-up as a busy machine can:
// the program's main thread handles the demuxer's first buffering message up
// to the player's position query, the demuxer's error is posted while it is
// held there, and the demuxer's output waits until the player or the
// demuxer changed state after the error. A state change the program decides
// on in that handling so comes after the error, decided before it.
//
// Each hold is bounded (hold_limit): a video the demuxer can not download
// whole without its output (one of several segments) plays late rather than
// never.
#include "test_tracer.h"

#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <map>

namespace {

constexpr auto hold_limit = std::chrono::seconds(10);

// A demuxer to give up whose output's hold has not ended.
struct chosen_demuxer {
    bool posting_error = false; // its error is being posted
    bool errored = false;       // its error's post has ended
    // Late play: the player its first buffering message went to, and that
    // message's place on the player's bus; whether the main thread is held
    // in that message's handling; whether the player changed state, or the
    // demuxer began to, since the error.
    const void *player = nullptr;
    guint buffering_place = 0;
    bool main_held = false;
    bool moved = false;
};

std::mutex lock;
std::condition_variable changed;
int give_ups_left = 0;
bool late_play = false;
// By demuxer; the demuxers and players are only compared, never dereferenced.
std::map<const void *, chosen_demuxer> chosen;

// Late play: the posts to a bus are made one at a time, each message marked
// with its place, so that the places give the bus's order.
std::recursive_mutex posting;
guint places = 0;
GQuark place_quark = 0;

chosen_demuxer *chosen_one(const void *demuxer) {
    auto found = chosen.find(demuxer);
    return found == chosen.end() ? nullptr : &found->second;
}

bool is_hls_demuxer(GstElement *element) {
    GstElementFactory *factory = gst_element_get_factory(element);
    return factory && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "hlsdemux2") == 0;
}

void on_element_new(GObject *, GstClockTime, GstElement *element) {
    if (!is_hls_demuxer(element)) return;
    std::lock_guard guard(lock);
    if (give_ups_left > 0) {
        give_ups_left--;
        chosen.emplace(element, chosen_demuxer{});
    }
}

// The output thread's start; the task's loop and data are set by now.
void hold_output(GstTask *task, GThread *, gpointer) {
    const void *demuxer = task->user_data;
    std::unique_lock guard(lock);
    if (!chosen.count(demuxer)) return;
    changed.wait_for(guard, hold_limit, [demuxer] {
        const chosen_demuxer &held = chosen[demuxer];
        return held.errored && (!late_play || held.moved);
    });
    chosen.erase(demuxer);
}

// Every task gets the hold at its start (the demuxer's task has its loop and
// data only after it is made); a task that sets an enter callback of its own
// replaces it.
void on_object_created(GObject *, GstClockTime, GstObject *object) {
    if (GST_IS_TASK(object)) gst_task_set_enter_callback(GST_TASK(object), hold_output, nullptr, nullptr);
}

// A message an element without a parent posts goes to its bus; the posting
// lock is held until the post has ended (on_message_posted).
void place_on_bus(GstElement *element, GstMessage *message) {
    posting.lock();
    gst_mini_object_set_qdata(GST_MINI_OBJECT(message), place_quark, GUINT_TO_POINTER(++places), nullptr);
    std::lock_guard guard(lock);
    chosen_demuxer *demuxer = chosen_one(GST_MESSAGE_SRC(message));
    if (demuxer && !demuxer->player && GST_MESSAGE_TYPE(message) == GST_MESSAGE_BUFFERING) {
        demuxer->player = element;
        demuxer->buffering_place = places;
    }
}

void on_post_message(GObject *, GstClockTime, GstElement *element, GstMessage *message) {
    if (late_play && !GST_ELEMENT_PARENT(element)) place_on_bus(element, message);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || GST_MESSAGE_SRC(message) != GST_OBJECT(element)) return;
    std::unique_lock guard(lock);
    chosen_demuxer *demuxer = chosen_one(element);
    if (!demuxer) return;
    // Late play: not before the main thread is held in the buffering's handling.
    if (late_play) {
        changed.wait_for(guard, hold_limit, [element] {
            chosen_demuxer *held = chosen_one(element);
            return !held || held->main_held;
        });
    }
    if ((demuxer = chosen_one(element))) demuxer->posting_error = true;
}

// The post has ended: for the demuxer's error, the player and its bins marked
// their state change failed, and the program's bus heard of it.
void on_message_posted(GObject *, GstClockTime, GstElement *element, gboolean) {
    if (late_play && !GST_ELEMENT_PARENT(element)) posting.unlock();
    std::lock_guard guard(lock);
    chosen_demuxer *demuxer = chosen_one(element);
    if (!demuxer || !demuxer->posting_error) return;
    demuxer->errored = true;
    changed.notify_all();
}

// The message the main thread handles has left the bus: nothing is left on
// it, or what is came after the place.
bool handled_past(GstElement *player, guint place) {
    GstBus *bus = gst_element_get_bus(player);
    if (!bus) return false;
    GstMessage *next = gst_bus_peek(bus);
    gst_object_unref(bus);
    if (!next) return true;
    guint next_place = GPOINTER_TO_UINT(gst_mini_object_get_qdata(GST_MINI_OBJECT(next), place_quark));
    gst_message_unref(next);
    return next_place > place;
}

// The main thread asks the player its position while it handles each of its
// messages; held in the handling of the demuxer's first buffering message
// until the demuxer's error is posted.
void on_query(GObject *, GstClockTime, GstElement *element, GstQuery *query) {
    if (!late_play || GST_QUERY_TYPE(query) != GST_QUERY_POSITION ||
        !g_main_context_is_owner(g_main_context_default())) {
        return;
    }
    std::unique_lock guard(lock);
    for (auto &[demuxer, held] : chosen) {
        if (held.player != element || held.main_held || held.errored) continue;
        if (!handled_past(element, held.buffering_place)) return;
        held.main_held = true;
        changed.notify_all();
        g_printerr("hlsgiveup: the buffering's handling waits for the demuxer's error\n");
        const void *id = demuxer;
        changed.wait_for(guard, hold_limit, [id] {
            chosen_demuxer *waiting = chosen_one(id);
            return !waiting || waiting->errored;
        });
        return;
    }
}

void note_moved(const void *element, bool player) {
    std::lock_guard guard(lock);
    for (auto &[demuxer, held] : chosen) {
        if (held.errored && (player ? held.player == element : demuxer == element)) held.moved = true;
    }
    changed.notify_all();
}

// The player's change has run (playbin3's start among it); the demuxer's
// begins (its output is stopped and joined in it).
void on_change_state_post(GObject *, GstClockTime, GstElement *element, GstStateChange, GstStateChangeReturn) {
    note_moved(element, true);
}

void on_change_state_pre(GObject *, GstClockTime, GstElement *element, GstStateChange) { note_moved(element, false); }

void setup(GstTracer *tracer, const char *params) {
    {
        std::lock_guard guard(lock);
        give_ups_left = *params ? atoi(params) : 1;
        late_play = strstr(params, ",late-play") != nullptr;
    }
    place_quark = g_quark_from_static_string("hlsgiveup-place");
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(on_element_new));
    gst_tracing_register_hook(tracer, "object-created", G_CALLBACK(on_object_created));
    gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(on_post_message));
    gst_tracing_register_hook(tracer, "element-post-message-post", G_CALLBACK(on_message_posted));
    gst_tracing_register_hook(tracer, "element-query-pre", G_CALLBACK(on_query));
    gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(on_change_state_pre));
    gst_tracing_register_hook(tracer, "element-change-state-post", G_CALLBACK(on_change_state_post));
}

gboolean plugin_init(GstPlugin *plugin) {
    return test_tracer::register_tracer(plugin, "hlsgiveup", "HlsGiveUpTracer", setup);
}

} // namespace

#define PACKAGE "vantorel-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, hlsgiveup, "HLS demuxer give-up on demand for the tests",
                  plugin_init, "1.0", "LGPL", PACKAGE, "https://example.invalid/")
