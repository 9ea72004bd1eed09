#include "hls_empty_streams.h"

#include "process_tracer.h"

#include <gst/gst.h>

#include <atomic>

namespace {

constexpr const char *demuxer_factory = "hlsdemux2";

// Whether a stream carried a buffer or a gap since it started or was last
// flushed; set and read by whichever thread pushes on its pad.
struct stream_watch {
    std::atomic<bool> carried{false};
};

// A gap at the stream's segment's start, handed to what follows the pad
// before the end it is pushing: no time segment, no gap.
void send_gap(GstPad *pad) {
    GstEvent *segment_event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!segment_event) return;
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(segment_event, &segment);
    GstClockTime start = segment->format == GST_FORMAT_TIME ? segment->start : GST_CLOCK_TIME_NONE;
    gst_event_unref(segment_event);
    GstPad *peer = gst_pad_get_peer(pad);
    if (!peer) return;
    if (GST_CLOCK_TIME_IS_VALID(start)) gst_pad_send_event(peer, gst_event_new_gap(start, GST_CLOCK_TIME_NONE));
    gst_object_unref(peer);
}

// Whether the demuxer is to play on: it also ends each stream it lets go of
// as it goes down.
bool plays_on(GstElement *demuxer) {
    GST_OBJECT_LOCK(demuxer);
    bool on = GST_STATE_TARGET(demuxer) >= GST_STATE_PAUSED;
    GST_OBJECT_UNLOCK(demuxer);
    return on;
}

// The stream is ending with nothing carried.
void stream_ends_empty(GstPad *pad) {
    GstElement *demuxer = gst_pad_get_parent_element(pad);
    if (!demuxer) return;
    bool on = plays_on(demuxer);
    if (on && gst_pad_has_current_caps(pad)) {
        send_gap(pad);
    } else if (on) {
        GST_ELEMENT_ERROR(demuxer, STREAM, FAILED,
                          ("a stream of the HLS video ended before any of its data came; the video is stopped"),
                          ("its download was cut short; the player would wait for the stream for good"));
    }
    gst_object_unref(demuxer);
}

GstPadProbeReturn watch_stream(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
    auto &stream = *static_cast<stream_watch *>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
        stream.carried = true;
        return GST_PAD_PROBE_OK;
    }
    switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
    case GST_EVENT_GAP: stream.carried = true; break;
    case GST_EVENT_STREAM_START:
    case GST_EVENT_FLUSH_STOP: stream.carried = false; break;
    case GST_EVENT_EOS:
        if (!stream.carried) stream_ends_empty(pad);
        break;
    default: break;
    }
    return GST_PAD_PROBE_OK;
}

void stream_added(GObject *, GstClockTime, GstElement *element, GstPad *pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || !element_made_by(element, demuxer_factory)) return;
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                   GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      watch_stream, new stream_watch,
                      [](gpointer watch) { delete static_cast<stream_watch *>(watch); });
}

} // namespace

void hls_empty_streams_start() { process_tracer_hook("element-add-pad", G_CALLBACK(stream_added)); }
