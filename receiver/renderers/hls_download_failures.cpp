#include "hls_download_failures.h"

#include "utils.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// What is written of an address in the line.
constexpr size_t address_shown = 200;

// One address's failures in a row.
struct failing_run {
    std::string address;
    unsigned failures = 0;
    steady::time_point first; // its first failure
    uint64_t reloads = 0;    // playlist reloads answered before its first failure
    bool after_reload = false; // the answer just before its first failure was a reload
};

// What is counted for the player in use. Made once and never freed: the
// sessions' threads may count answers to the process's end.
struct failure_counts {
    std::mutex lock; // guards what follows; held for no more than a look-up
    std::vector<failing_run> failing;  // oldest first
    std::vector<std::string> answered; // addresses answered once, oldest first
    std::vector<std::string> reloaded; // addresses answered again (playlists), oldest first
    uint64_t reloads = 0;              // answers to an address answered before
    bool last_was_reload = false;      // the latest answer that was no failure was a reload
    bool guard_reloads = false;        // the player in use is playbin3
    bool end_asked = false;            // for the player in use
    guint end_pending = 0;             // the main loop's source that ends it, until it ran
};

failure_counts &counts() {
    static failure_counts *const made = new failure_counts;
    return *made;
}

hls_download_failures_end end_video = nullptr;

gboolean end_now(gpointer data) {
    {
        failure_counts &c = counts();
        std::lock_guard lock(c.lock);
        c.end_pending = 0;
    }
    // Players are made on this thread too: still the one in use.
    end_video(*static_cast<const std::string *>(data));
    return G_SOURCE_REMOVE;
}

// A property of the object, when it has one of that name and type.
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

std::string end_line(const failing_run &run, unsigned status) {
    return "HLS video stopped: its download of " +
           utils_log_text(std::string_view(run.address).substr(0, address_shown)) + " failed " +
           std::to_string(run.failures) + " times in a row (HTTP " + std::to_string(status) + ")";
}

// Takes note of an answer that was no failure: a second one to an address
// is a reload of a playlist.
void note_answer(failure_counts &c, const std::string &address) {
    auto once = std::ranges::find(c.answered, address);
    c.last_was_reload = once != c.answered.end() || std::ranges::find(c.reloaded, address) != c.reloaded.end();
    if (!c.last_was_reload) {
        if (c.answered.size() == hls_download_failures_addresses) c.answered.erase(c.answered.begin());
        c.answered.push_back(address);
        return;
    }
    c.reloads++;
    if (once == c.answered.end()) return;
    c.answered.erase(once);
    if (c.reloaded.size() == hls_download_failures_addresses) c.reloaded.erase(c.reloaded.begin());
    c.reloaded.push_back(address);
}

// Whether the run's latest failure ends the video.
bool run_ends_video(const failure_counts &c, const failing_run &run, steady::time_point now) {
    if (c.guard_reloads && c.reloads > 0) {
        // A live playlist: a reload since the run began may have listed a
        // later segment, and the next reload may meet a retry.
        if (c.reloads > run.reloads) return true;
        // Not the segment the last reload listed at the live edge: it may
        // have later ones listed already.
        if (!run.after_reload) return run.failures >= hls_download_failures_max;
    }
    return run.failures >= hls_download_failures_max && now - run.first >= hls_download_failures_span;
}

// Counts the answer to one request; a failure that ends the video asks the
// main loop to end it.
void count_answer(std::string address, unsigned status) {
    bool failed = status / 100 == 4 || status / 100 == 5;
    auto now = steady::now();
    failure_counts &c = counts();
    std::lock_guard lock(c.lock);
    auto run = std::ranges::find(c.failing, address, &failing_run::address);
    if (!failed) {
        if (run != c.failing.end()) c.failing.erase(run);
        note_answer(c, address);
        return;
    }
    if (run == c.failing.end()) {
        if (c.failing.size() == hls_download_failures_addresses) c.failing.erase(c.failing.begin());
        run = c.failing.insert(c.failing.end(), {std::move(address), 0, now, c.reloads, c.last_was_reload});
    }
    run->failures++;
    if (c.end_asked || !run_ends_video(c, *run, now)) return;
    c.end_asked = true;
    c.end_pending = g_idle_add_full(G_PRIORITY_DEFAULT, end_now, new std::string(end_line(*run, status)),
                                    [](gpointer data) { delete static_cast<std::string *>(data); });
}

// "request-unqueued" (session, message), on the session's thread.
gboolean request_unqueued(GSignalInvocationHint *, guint count, const GValue *values, gpointer) {
    if (count < 2 || !G_VALUE_HOLDS_OBJECT(&values[1])) return TRUE;
    auto *message = static_cast<GObject *>(g_value_get_object(&values[1]));
    if (!message || !has_property(message, "status-code", G_TYPE_UINT)) return TRUE;
    guint status = 0;
    g_object_get(message, "status-code", &status, nullptr);
    // Cancelled, or cut off by the network: no answer.
    if (status == 0) return TRUE;
    count_answer(message_address(message), status);
    return TRUE;
}

} // namespace

void hls_download_failures_start(hls_download_failures_end end, GType soup_session) {
    end_video = end;
    if (!soup_session) return;
    if (guint signal = g_signal_lookup("request-unqueued", soup_session)) {
        g_signal_add_emission_hook(signal, 0, request_unqueued, nullptr, nullptr);
    }
}

void hls_download_failures_reset(bool playbin3) {
    failure_counts &c = counts();
    std::lock_guard lock(c.lock);
    c.failing.clear();
    c.answered.clear();
    c.reloaded.clear();
    c.reloads = 0;
    c.last_was_reload = false;
    c.guard_reloads = playbin3;
    c.end_asked = false;
    if (c.end_pending) g_source_remove(std::exchange(c.end_pending, 0));
}
