/*
 * Refuses any address that GStreamer sources or playbin3's HLS demuxer fetch when it is not a web
 * one, by logging a refusal line and, where needed, an element error. A process tracer hook judges
 * each source-type address handler as it is set going. A demuxer line watch turns the failed
 * fragment download line into an error. An error the player posts is scanned only for the
 * refusal's line. All three use the logger named last, which starts out null.
 */
#include "hls_source_guard.h"

#include "hls_address.h"
#include "hls_demuxer_lines.h"
#include "process_tracer.h"

#include <gst/gst.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::atomic<logger_t *> guard_logger{nullptr};

// A source of this process set going: one holding an address that is not a
// web one is refused before it starts.
void judge_source(GObject *, GstClockTime, GstElement *element, GstStateChange transition) {
    if (transition != GST_STATE_CHANGE_NULL_TO_READY && transition != GST_STATE_CHANGE_READY_TO_PAUSED) return;
    // Only elements that fetch an address (source-type handlers) are judged.
    if (!GST_IS_URI_HANDLER(element) || gst_uri_handler_get_uri_type(GST_URI_HANDLER(element)) != GST_URI_SRC) return;
    gchar *address = gst_uri_handler_get_uri(GST_URI_HANDLER(element));
    // A source with no address yet passes; its error ends the download it was made for.
    if (address && !hls_address_is_web(address)) {
        logger_log(guard_logger.load(), LOGGER_ERR, "%s", hls_address_refusal(address).c_str());
        GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("the address is not a web address"), (nullptr));
    }
    g_free(address);
}

constexpr const char *fragment_function = "gst_adaptive_demux2_stream_load_a_fragment";

void watch_line(const gchar *function, GObject *object, const gchar *text) {
    // Every other demuxer line passes, as does one not tied to an element.
    if (strcmp(function, fragment_function) != 0 || !GST_IS_ELEMENT(object) ||
        !strstr(text, "Failed to begin fragment download")) {
        return;
    }
    logger_log(guard_logger.load(), LOGGER_ERR,
               "HLS video refused: it names a segment or init section that playbin3's demuxer cannot fetch (an "
               "address that is not a web one); the video is stopped");
    GST_ELEMENT_ERROR(GST_ELEMENT(object), RESOURCE, OPEN_READ, ("an address is not a web address"), (nullptr));
}

} // namespace

void hls_source_guard_start() {
    process_tracer_hook("element-change-state-pre", G_CALLBACK(judge_source));
    hls_demuxer_lines_watch(watch_line);
}

void hls_source_guard_judge_error(GstMessage *error) {
    constexpr std::string_view mark = "Could not parse download URI ";
    GError *parsed = nullptr;
    gchar *detail = nullptr;
    gst_message_parse_error(error, &parsed, &detail);
    // Only an address-domain error whose detail carries the mark is read.
    const char *at = parsed && parsed->domain == GST_URI_ERROR && detail ? strstr(detail, mark.data()) : nullptr;
    if (at) {
        // The address is the rest of the detail after the mark.
        std::string_view address(at + mark.size());
        // No error is posted here: the player's own error already ends the video.
        if (!hls_address_is_web(address)) {
            logger_log(guard_logger.load(), LOGGER_ERR, "%s", hls_address_refusal(address).c_str());
        }
    }
    g_clear_error(&parsed);
    g_free(detail);
}

void hls_source_guard_log_to(logger_t *logger) { guard_logger = logger; }
