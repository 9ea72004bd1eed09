#include "hls_demuxer_give_up.h"

#include "process_tracer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr const char *demuxer_category = "adaptivedemux2";
constexpr const char *give_up_function = "gst_adaptive_demux2_stream_end_of_manifest";

// The demuxer that just logged the line on this thread; only compared, never
// dereferenced: the error follows at once on the same thread.
thread_local const void *gave_up_demuxer = nullptr;

// The level GST_DEBUG gives the demuxer's category; set before any pipeline
// is made, read on every thread that logs.
GstDebugLevel asked_level = GST_LEVEL_NONE;

void watch_line(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *function, gint,
                GObject *object, GstDebugMessage *message, gpointer) {
    if (level != GST_LEVEL_ERROR || !function || strcmp(function, give_up_function) != 0 ||
        strcmp(gst_debug_category_get_name(category), demuxer_category) != 0) {
        return;
    }
    const gchar *text = gst_debug_message_get(message);
    if (text && strstr(text, "non-exposed pad")) gave_up_demuxer = object;
}

// GStreamer's own output of its lines (its default log function), but for the
// demuxer's lines the user's levels do not ask for.
void print_asked(GstDebugCategory *category, GstDebugLevel level, const gchar *file, const gchar *function,
                 gint line, GObject *object, GstDebugMessage *message, gpointer output) {
    if (level > asked_level && strcmp(gst_debug_category_get_name(category), demuxer_category) == 0) return;
    gst_debug_log_default(category, level, file, function, line, object, message, output);
}

// Where GStreamer's default log function writes: standard error, or standard
// output for GST_DEBUG_FILE "-"; null for a file it opened, which only it
// holds.
FILE *default_output() {
    const char *file = getenv("GST_DEBUG_FILE");
    if (!file || !*file) return stderr;
    return strcmp(file, "-") == 0 ? stdout : nullptr;
}

// Whether the last download of the stream the demuxer posted the error for
// succeeded, as its error's details say; a download that failed last (a 404
// of the one segment) leads to the same line.
bool last_download_succeeded(GstMessage *message) {
    const GstStructure *details = nullptr;
    gst_message_parse_error_details(message, &details);
    guint status = 0;
    return details && gst_structure_get_uint(details, "http-status-code", &status) && status / 100 == 2;
}

bool is_demuxer(GstObject *source) { return GST_IS_ELEMENT(source) && element_made_by(GST_ELEMENT(source), "hlsdemux2"); }

} // namespace

void hls_demuxer_give_up_watch_start() {
    // The category as GST_DEBUG (a pattern or the default level) sets it; the
    // demuxer's plugin takes this one when it loads.
    asked_level = gst_debug_category_get_threshold(_gst_debug_category_new(demuxer_category, 0, nullptr));
    if (asked_level < GST_LEVEL_ERROR) {
        // The newest pattern wins: the raised level holds whatever GST_DEBUG said.
        gst_debug_set_threshold_for_name(demuxer_category, GST_LEVEL_ERROR);
        FILE *output = default_output();
        if (output && gst_debug_remove_log_function(gst_debug_log_default) > 0) {
            gst_debug_add_log_function(print_asked, output, nullptr);
        }
    }
    gst_debug_add_log_function(watch_line, nullptr, nullptr);
}

bool hls_demuxer_gave_up(GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return false;
    // Taken by any error: a line left by a demuxer that posted none must not
    // mark a later one made at the same address.
    const void *marked = std::exchange(gave_up_demuxer, nullptr);
    GstObject *source = GST_MESSAGE_SRC(message);
    if (!source || static_cast<const void *>(source) != marked || !is_demuxer(source) ||
        !last_download_succeeded(message)) {
        return false;
    }
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    bool gave_up = error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND;
    g_clear_error(&error);
    return gave_up;
}
