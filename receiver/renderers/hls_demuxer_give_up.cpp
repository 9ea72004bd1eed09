#include "hls_demuxer_give_up.h"

#include "hls_demuxer_lines.h"
#include "process_tracer.h"

#include <cstring>
#include <utility>

namespace {

constexpr const char *give_up_function = "gst_adaptive_demux2_stream_end_of_manifest";

// The demuxer that just logged the line on this thread; only compared, never
// dereferenced: the error follows at once on the same thread.
thread_local const void *gave_up_demuxer = nullptr;

void watch_line(const gchar *function, GObject *object, const gchar *text) {
    if (strcmp(function, give_up_function) == 0 && strstr(text, "non-exposed pad")) gave_up_demuxer = object;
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

void hls_demuxer_give_up_watch_start() { hls_demuxer_lines_watch(watch_line); }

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
