#include "hls_demuxer_give_up.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *demuxer_category = "adaptivedemux2";
constexpr const char *give_up_function = "gst_adaptive_demux2_stream_end_of_manifest";

// The demuxer that just logged the line on this thread; only compared, never
// dereferenced: the error follows at once on the same thread.
thread_local const void *gave_up_demuxer = nullptr;

void watch_line(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *function, gint,
                GObject *object, GstDebugMessage *message, gpointer) {
    if (level != GST_LEVEL_ERROR || !function || strcmp(function, give_up_function) != 0 ||
        strcmp(gst_debug_category_get_name(category), demuxer_category) != 0) {
        return;
    }
    const gchar *text = gst_debug_message_get(message);
    if (text && strstr(text, "non-exposed pad")) gave_up_demuxer = object;
}

bool is_demuxer(GstObject *source) {
    if (!GST_IS_ELEMENT(source)) return false;
    GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(source));
    return factory && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "hlsdemux2") == 0;
}

} // namespace

void hls_demuxer_give_up_watch_start() {
    const char *levels = getenv("GST_DEBUG");
    if (!levels || !*levels) gst_debug_set_threshold_for_name(demuxer_category, GST_LEVEL_ERROR);
    gst_debug_add_log_function(watch_line, nullptr, nullptr);
}

bool hls_demuxer_gave_up(GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return false;
    GstObject *source = GST_MESSAGE_SRC(message);
    if (!source || static_cast<const void *>(source) != gave_up_demuxer || !is_demuxer(source)) return false;
    gave_up_demuxer = nullptr;
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    bool gave_up = error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_FOUND;
    g_clear_error(&error);
    return gave_up;
}
