#include "hls_demuxer_lines.h"

#include <cstdio>
#include <initializer_list>

namespace {

constexpr const char *category_name = "adaptivedemux2";

// The demuxer's category, made here before its plugin loads; the plugin takes
// this one, as GStreamer keeps one category a name. Both are set before any
// pipeline is made and read on every thread that logs.
GstDebugCategory *demuxer_category = nullptr;
GstDebugLevel asked_level = GST_LEVEL_NONE;

// GStreamer's own output of its lines to the stream (its default log
// function), but for the demuxer's lines GST_DEBUG did not ask for.
void print_asked(GstDebugCategory *category, GstDebugLevel level, const gchar *file, const gchar *function,
                 gint line, GObject *object, GstDebugMessage *message, gpointer stream) {
    if (category == demuxer_category && level > asked_level) return;
    gst_debug_log_default(category, level, file, function, line, object, message, stream);
}

void hold_level() {
    demuxer_category = _gst_debug_category_new(category_name, 0, nullptr);
    asked_level = gst_debug_category_get_threshold(demuxer_category);
    if (asked_level >= GST_LEVEL_ERROR) return;
    // The newest pattern wins: the raised level holds whatever GST_DEBUG said.
    gst_debug_set_threshold_for_name(category_name, GST_LEVEL_ERROR);
    // GStreamer's default log function is known by the stream it was given
    // (a file it could not open leaves it on standard error), not guessed
    // from GST_DEBUG_FILE; one given a file is left as it is. Removed by its
    // data: gst_debug_remove_log_function is a macro whose conditional is not
    // bracketed, so any expression around it becomes part of its condition.
    for (FILE *stream : {stderr, stdout}) {
        if (gst_debug_remove_log_function_by_data(stream) > 0) {
            gst_debug_add_log_function(print_asked, stream, nullptr);
        }
    }
}

void hand_over(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *function, gint,
               GObject *object, GstDebugMessage *message, gpointer watch) {
    if (category != demuxer_category || level != GST_LEVEL_ERROR || !function) return;
    if (const gchar *text = gst_debug_message_get(message)) {
        reinterpret_cast<hls_demuxer_line_watch>(watch)(function, object, text);
    }
}

} // namespace

void hls_demuxer_lines_watch(hls_demuxer_line_watch watch) {
    if (!demuxer_category) hold_level();
    gst_debug_add_log_function(hand_over, reinterpret_cast<gpointer>(watch), nullptr);
}
