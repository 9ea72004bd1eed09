#include "video_renderer.h"

#include "hls_demuxer_give_up.h"
#include "hls_download_failures.h"
#include "hls_download_loop_guard.h"
#include "hls_output_loop_guard.h"
#include "hls_download_watch.h"
#include "hls_empty_streams.h"
#include "hls_picture_cap.h"
#include "hls_player_worker.h"
#include "hls_source_guard.h"
#include "picture_size.h"
#include "player_registry.h"
#include "soup_session_type.h"
#include "source_limits.h"
#include "vantorel_status.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct gst_object_deleter {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <class T> using gst_ref = std::unique_ptr<T, gst_object_deleter>;

struct sample_deleter {
    void operator()(GstSample *sample) const { gst_sample_unref(sample); }
};
using sample_ref = std::unique_ptr<GstSample, sample_deleter>;

// What marks a pipeline failed, on the threads that find it: shared between
// the record, the bus sync handler, which GstBus keeps while a call of it is
// in flight, and the HLS players' own thread, so that a player still going
// down there once its record went marks nothing freed.
struct bus_marks {
    // Set on the streaming thread that posts the pipeline's error, before the
    // bus watch hears of it: from then on nothing more reaches its decoder,
    // which may have failed in a state where the next access unit crashes it.
    // The HLS player's video ends with it.
    std::atomic<bool> failed{false};
    // HLS player: its first error is playbin3's demuxer giving up on a video
    // it downloaded whole before exposing its streams (hls_demuxer_give_up.h).
    std::atomic<bool> demuxer_gave_up{false};
    bool hls = false;
    // HLS player: its picture cap, which posts an error when it refuses the video.
    std::shared_ptr<hls_picture_watch> picture_watch;

    // True once the HLS player posted an error, a refusal of its picture cap
    // among them (marked as it refuses, before its error is posted): its
    // video has ended. Nothing may set the player going again: it would build
    // its decoders anew, and playbin3, run on after an error of its demuxer,
    // aborts the program (GStreamer 1.22.0).
    bool video_failed() const { return failed || (picture_watch && picture_watch->refused); }
};

// One prepared pipeline; the HLS player has no application source.
struct video_pipeline {
    gst_ref<GstElement> appsrc;
    gst_ref<GstElement> pipeline;
    gst_ref<GstElement> overlay;
    gst_ref<GstElement> sink; // identified from the bus
    gst_ref<GstBus> bus;
    std::string type;
    int id = 0;
    std::string uri;             // HLS player: the address it plays
    int buffering = 0;           // HLS player: last buffering percentage
    bool buffering_seen = false; // HLS player: a buffering message came
    bool prerolled = false;      // HLS player: it reached paused once
    bool reached_end = false;    // HLS player: its end of stream came
    bool sender_stopped = false; // HLS player: the sender's /stop came
    hls_end reported = hls_end::none; // HLS player: the end the end of stream watch told
    std::shared_ptr<bus_marks> marks = std::make_shared<bus_marks>();
    // HLS player: its state changes and seeks, made on the players' own
    // thread, which also knows whether it was stopped for good.
    std::shared_ptr<hls_player_work> work;
    std::atomic<bool> cover_decoded{false}; // cover art: a picture left the decoder since it started
    std::atomic<int> covers_queued{0};      // cover art: pushed since it started, not yet out of the decoder
};

bool hls_failed(const video_pipeline &record) { return record.marks->video_failed(); }

// True once the HLS player was stopped for good (the sender's /stop, its end,
// its failure) or set to go down.
bool hls_stopped(const video_pipeline &record) { return hls_player_worker_finishing(*record.work); }

constexpr int max_video_renderers = 3;

// Guards the pipelines, the selection and the timing state: the mirror thread
// selects and renders, the reset paths stop and destroy from the server, mirror
// or main thread, and the bus watches read the records on the main thread.
// Streaming threads never take it (the frame probe and the bus sync handler),
// so a state change made under it cannot wait on a thread that waits for it.
// The HLS player's state changes and seeks are never made under it: they
// are asked of the players' own thread, which waits on the player's threads.
std::mutex renderer_mutex;
std::unique_ptr<video_pipeline> renderer_type[max_video_renderers];
int n_renderers = 0;
int type_264 = -1;
int type_265 = -1;
int type_jpeg = -1;
video_pipeline *renderer = nullptr;
bool sync_buffers = false; // buffers carry presentation times
// A bus error took the pipelines out of use; only a rebuild clears it.
bool pipeline_failed = false;
bool first_packet = false;
// Cover art: its pipeline restarts after a cover the decoder failed on, up to
// max_cover_restarts times in a row; a sink that cannot show, or a decoder
// that keeps failing, turns the cover display off until the next rebuild.
// Each restart opens the sink's output anew: without a bound a sink that
// cannot open it fails and restarts without end.
constexpr int max_cover_restarts = 3;
int cover_restarts_in_a_row = 0;
bool cover_display_off = false;
// The mirror stream's parameter sets decide what the decoder allocates; while
// the last ones were refused (above the cap, or unreadable) as
// refused_picture says, no frame is pushed.
unsigned picture_side_cap = picture_min_cap;
picture_size_reader picture_reader;
std::optional<picture_check> refused_picture;
uint64_t gst_video_pipeline_base_time = GST_CLOCK_TIME_NONE;
logger_t *logger = nullptr;
bool logger_debug = false;

std::atomic<guintptr> external_window_handle{0};

// The HLS player's state: the bus watch writes it on the main thread, the
// controls read it on the server thread.
bool hls_video = false;
std::atomic<int64_t> hls_duration{-1};
std::atomic<int64_t> hls_requested_start_position{0};
// A scrub (seconds) that came while the player could not tell its duration;
// done once it can. Negative: none.
std::atomic<float> hls_pending_scrub{-1.0f};
std::atomic<int> hls_seek_enabled{0};
std::atomic<int64_t> hls_seek_start{-1};
std::atomic<int64_t> hls_seek_end{-1};
std::atomic<int> hls_buffer_empty{0};
std::atomic<int> hls_buffer_full{0};
std::atomic<double> hls_volume_level{1.0};
// The rate the sender last asked for (1 plays, 0 pauses): a full buffer, a
// scrub and the start once prerolled give the player that state, so that its
// buffering does not undo a pause. A new video starts at 1
// (video_renderer_set_start, at its hand-over); a pause that comes before its
// player is built is kept for it.
std::atomic<float> hls_requested_rate{1.0f};

// playbin3's HLS demuxer before GStreamer 1.22.7 can abort the program when a
// flushing seek meets a download it has queued but not yet started; its seeks
// are paced: one at a time, the next 3 s after the last one completed (its
// ASYNC_DONE), the newest scrub held meanwhile in hls_pending_scrub. After a
// seek the demuxer downloads up to 30 s ahead, a request every 0.1 to 0.3 s
// on a loaded machine, for seconds; a second's spacing still met that in
// half the loaded runs, 3 s in none. A seek into segments that are never
// delivered never completes: the bound ends it as a completion would, so
// that later scrubs are made (segments that fail end the video). The bound is
// well above the time a seek takes to download its first segment. A seek
// counts as made once it is asked of the players' own thread. Guarded by
// renderer_mutex: the controls ask for seeks on the server thread, the bus
// watch and the timers run on the main thread.
constexpr gint64 seek_spacing_us = 3 * G_USEC_PER_SEC;
constexpr guint seek_bound_s = 6;
struct seek_pacing {
    bool active = false;    // the player is playbin3
    bool in_flight = false; // a seek was made and has not completed
    gint64 done_at = 0;     // monotonic time of the last seek's completion, µs
    guint timer = 0;        // main-loop timer that makes the held scrub
    guint bound = 0;        // main-loop timer that ends a seek in flight
};
seek_pacing pacing;

std::mutex vantorel_sample_mutex;
sample_ref vantorel_last_sample;
int vantorel_width = 0;
int vantorel_height = 0;

constexpr GstClockTime ready_wait = 100 * GST_MSECOND;

const char *state_name(GstState state) { return gst_element_state_get_name(state); }

GstState current_state(GstElement *element, GstClockTime wait, GstState *pending = nullptr) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &state, pending, wait);
    return state;
}

// The orientation word of the flip and rotation options, or none.
const char *orientation(int32_t flip, int32_t rotation) {
    static const char *const table[4][3] = {
        {nullptr, "90L", "90R"},
        {"180", "90R", "90L"},
        {"VERT", "UR_LL", "UL_LR"},
        {"HORIZ", "UL_LR", "UR_LL"},
    };
    int row = (flip >= 3 && flip <= 5) ? flip - 2 : 0;
    int column = (rotation == 1 || rotation == 2) ? rotation : 0;
    return table[row][column];
}

std::string flip_element(const int32_t videoflip[2]) {
    const char *word = orientation(videoflip[0], videoflip[1]);
    if (!word) return {};
    return std::string("videoflip video-direction=GST_VIDEO_ORIENTATION_") + word + " ! ";
}

void replace_all(std::string &text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

struct pipeline_texts {
    std::string parser, rtp_pipeline, decoder, converter, sink, sink_options, flip;
    bool video_sync;
};

// The launch line of one kind; sets the sync flag the way the line's sink does.
std::string launch_line(const std::string &type, const pipeline_texts &t) {
    std::string line = "appsrc name=video_source ! ";
    if (type == "jpeg") {
        // The still picture's buffers carry no sender times; the sink still
        // syncs, so that imagefreeze repeats the picture at its frame rate
        // rather than as fast as the sink takes it.
        line += "jpegdec ";
        line += " ! " + t.flip + t.converter + " ! " + "videoscale ! " +
                " imagefreeze allow-replace=TRUE ! textoverlay name=metadata_overlay ! " + t.sink +
                " name=" + t.sink + "_jpeg" + t.sink_options + " sync=true";
        sync_buffers = false;
        return line;
    }
    line += "queue ! " + t.parser + " ! ";
    if (!t.rtp_pipeline.empty()) {
        line += "rtph264pay " + t.rtp_pipeline;
    } else {
        line += t.decoder + " ! " + t.flip + t.converter + " ! " + "videoscale ! " + t.sink + " name=" + t.sink +
                "_" + type + t.sink_options + (t.video_sync ? " sync=true" : " sync=false");
        sync_buffers = t.video_sync;
    }
    if (type == "h264") replace_all(line, "h265", "h264");
    else replace_all(line, "h264", "h265");
    return line;
}

GstCaps *appsrc_caps(const std::string &type) {
    if (type == "jpeg") return gst_caps_from_string("image/jpeg");
    std::string caps = "video/x-" + type + ",stream-format=(string)byte-stream,alignment=(string)au";
    return gst_caps_from_string(caps.c_str());
}

GstBusSyncReply pipeline_bus_sync_handler(GstBus *, GstMessage *message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        bus_marks &marks = **static_cast<std::shared_ptr<bus_marks> *>(data);
        // Only as its first error: the demuxer ends a one-segment video whose
        // segment is no media with the give-up's error too, right after its
        // own ("Could not determine type of stream").
        if (hls_demuxer_gave_up(message) && !marks.failed) marks.demuxer_gave_up = true;
        if (marks.hls) hls_source_guard_judge_error(message);
        marks.failed = true;
    }
    if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
    guintptr handle = external_window_handle.load();
    GstObject *source = GST_MESSAGE_SRC(message);
    if (handle && GST_IS_VIDEO_OVERLAY(source)) {
        GstVideoOverlay *overlay = GST_VIDEO_OVERLAY(source);
        gst_video_overlay_set_window_handle(overlay, handle);
        // The host window takes pointer and key input; the sink must not.
        gst_video_overlay_handle_events(overlay, FALSE);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

[[noreturn]] void fail_initialization(int number) {
    logger_log(logger, LOGGER_ERR, "Failed to initialize GStreamer video renderer %d", number);
    logger_log(logger, LOGGER_INFO,
               "\nPerhaps your GStreamer installation is missing some required plugins,\n"
               "or your choices of video options (-vs -vd -vc -fs etc.) are incompatible on\n"
               "this computer architecture.  (An example: kmssink with fullscreen option -fs\n"
               "may work on some systems, but fail on others)");
    exit(1);
}

GstPadProbeReturn drop_after_failure(GstPad *, GstPadProbeInfo *, gpointer data) {
    return static_cast<video_pipeline *>(data)->marks->failed ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn note_cover_decoded(GstPad *, GstPadProbeInfo *, gpointer data) {
    auto *record = static_cast<video_pipeline *>(data);
    record->cover_decoded = true;
    record->covers_queued--;
    return GST_PAD_PROBE_OK;
}

// A probe on the buffers that leave the element behind the source: the
// queue of a video line, the decoder of a cover-art line.
void probe_behind_source(video_pipeline &record, GstPadProbeCallback probe) {
    gst_ref<GstPad> source_pad(gst_element_get_static_pad(record.appsrc.get(), "src"));
    gst_ref<GstPad> peer(source_pad ? gst_pad_get_peer(source_pad.get()) : nullptr);
    gst_ref<GstElement> element(peer ? gst_pad_get_parent_element(peer.get()) : nullptr);
    gst_ref<GstPad> pad(element ? gst_element_get_static_pad(element.get(), "src") : nullptr);
    if (!pad) exit(1);
    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), probe,
                      &record, nullptr);
}

// decodebin's answers to autoplug-select (GstAutoplugSelectResult, which
// GStreamer's public headers do not hold).
constexpr gint autoplug_try = 0;
constexpr gint autoplug_skip = 2;

// decodebin tries each decoder that takes the stream's caps in turn: one
// that refuses them, or fails on them, hands the stream on to the next. The
// picture size reader judges the mirror stream as FFmpeg's decoders read it,
// so no other decoder may see it; other elements (parsers) are tried.
gint only_modelled_decoders(GstElement *, GstPad *, GstCaps *, GstElementFactory *factory, gpointer) {
    const char *klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (!klass || !strstr(klass, "Decoder")) return autoplug_try;
    std::string_view name = GST_OBJECT_NAME(factory);
    return name == "avdec_h264" || name == "avdec_h265" ? autoplug_try : autoplug_skip;
}

// Every decodebin of the line (the default decoder) plugs FFmpeg's decoders
// only. A decoder the options name (-avdec, -v4l2, -vd) is what they chose.
void restrict_decodebins(GstBin *pipeline) {
    GstIterator *elements = gst_bin_iterate_recurse(pipeline);
    gst_iterator_foreach(
        elements,
        [](const GValue *value, gpointer) {
            auto *element = GST_ELEMENT(g_value_get_object(value));
            GstElementFactory *factory = gst_element_get_factory(element);
            if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "decodebin") {
                g_signal_connect(element, "autoplug-select", G_CALLBACK(only_modelled_decoders), nullptr);
            }
        },
        nullptr);
    gst_iterator_free(elements);
}

std::unique_ptr<video_pipeline> build_pipeline(int id, const std::string &type, const pipeline_texts &texts) {
    std::string line = launch_line(type, texts);
    logger_log(logger, LOGGER_DEBUG, "GStreamer video pipeline %d:\n\"%s\"", id + 1, line.c_str());
    GError *error = nullptr;
    GstElement *parsed = gst_parse_launch(line.c_str(), &error);
    if (error) {
        logger_log(logger, LOGGER_ERR,
                   "GStreamer gst_parse_launch failed to create video pipeline %d\n"
                   "*** error message from gst_parse_launch was:\n%s\nlaunch string parsed was \n[%s]",
                   id + 1, error->message, line.c_str());
        if (strstr(error->message, "no element")) {
            logger_log(logger, LOGGER_ERR,
                       "This error usually means that a taviro option was mistyped\n"
                       "           or some requested part of GStreamer is not installed\n");
        }
        g_error_free(error);
        // What is left of a line with a missing element or property can
        // never show video; starting it would only fail at every session.
        if (parsed) gst_object_unref(gst_object_ref_sink(parsed));
        exit(1);
    }
    // A line that gives no pipeline, or one without the source, cannot carry video.
    if (!parsed) exit(1);
    auto record = std::make_unique<video_pipeline>();
    record->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
    record->type = type;
    record->id = id;
    if (!GST_IS_PIPELINE(parsed)) exit(1);
    record->appsrc.reset(gst_bin_get_by_name(GST_BIN(parsed), "video_source"));
    if (!record->appsrc) exit(1);
    restrict_decodebins(GST_BIN(parsed));

    // Buffer times are on the real-time clock, as the engine hands them over.
    GstClock *clock = gst_system_clock_obtain();
    g_object_set(clock, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr);
    gst_pipeline_use_clock(GST_PIPELINE(parsed), clock);
    gst_object_unref(clock);

    GstCaps *caps = appsrc_caps(type);
    g_object_set(record->appsrc.get(), "caps", caps, "stream-type", 0, "is-live", TRUE, "format", GST_FORMAT_TIME,
                 nullptr);
    gst_caps_unref(caps);
    // Behind a video line's queue, parser and decoder run on its thread: an
    // error the decoder posts is marked before the queue hands on the next unit.
    probe_behind_source(*record, type == "jpeg" ? note_cover_decoded : drop_after_failure);
    source_limits_apply(record->appsrc.get(), logger, "video");
    if (type == "jpeg") {
        record->overlay.reset(gst_bin_get_by_name(GST_BIN(parsed), "metadata_overlay"));
        if (record->overlay) {
            g_object_set(record->overlay.get(), "text", "", "shaded-background", TRUE, "font-desc", "Sans, 16",
                         nullptr);
        }
    }
    return record;
}

// The sink element "videosink" with the properties of the options text (up to
// its first "!"); none when there is no such element.
GstElement *make_video_sink(const char *name, const char *options) {
    GstElement *sink = gst_element_factory_make(name, "videosink");
    if (!sink) return nullptr;
    std::string_view text = options;
    text = text.substr(0, text.find('!'));
    while (!text.empty()) {
        size_t blank = text.find(' ');
        std::string token(text.substr(0, blank));
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        size_t equals = token.find('=');
        if (equals == std::string::npos) continue;
        std::string property = token.substr(0, equals);
        std::string value = token.substr(equals + 1);
        g_print("playbin_videosink property: \"%s\" \"%s\"\n", property.c_str(), value.c_str());
        gst_util_set_object_arg(G_OBJECT(sink), property.c_str(), value.c_str());
    }
    return sink;
}

// GStreamer's player element for an HLS address, with the sink the options
// name (the default sinks are left to the player).
std::unique_ptr<video_pipeline> build_player(unsigned int playbin_version, const char *uri, const char *videosink,
                                             const char *videosink_options) {
    const char *factory = playbin_version == 2 ? "playbin" : playbin_version == 3 ? "playbin3" : nullptr;
    if (!factory) {
        logger_log(logger, LOGGER_ERR, "video_renderer_init: invalid playbin version %u", playbin_version);
        fail_initialization(1);
    }
    logger_log(logger, LOGGER_INFO, "Will use GStreamer playbin version %u to play HLS streamed video",
               playbin_version);
    GstElement *player = gst_element_factory_make(factory, playbin_version == 2 ? "hls-playbin2" : "hls-playbin3");
    if (!player) fail_initialization(1);
    auto record = std::make_unique<video_pipeline>();
    record->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(player)));
    record->type = "hls";
    record->uri = uri;
    if (!video_sink_is_automatic(videosink)) {
        GstElement *sink = make_video_sink(videosink, videosink_options);
        if (sink) {
            logger_log(logger, LOGGER_DEBUG, "video_renderer_init: create playbin_videosink at %p",
                       static_cast<void *>(sink));
            g_object_set(player, "video-sink", sink, nullptr);
        } else {
            logger_log(logger, LOGGER_ERR, "video_renderer_init: failed to create playbin_videosink");
        }
    }
    record->marks->picture_watch = hls_picture_cap_attach(player, picture_side_cap, logger);
    record->work = hls_player_worker_add(player, [marks = record->marks] { return marks->video_failed(); });
    guint flags = 0;
    g_object_get(player, "flags", &flags, nullptr);
    // Download and buffering.
    g_object_set(player, "flags", flags | 0x180, "volume", hls_volume_level.load(), nullptr);
    return record;
}

void prepare_pipeline(video_pipeline &record, const std::string &sink) {
    record.bus.reset(gst_element_get_bus(record.pipeline.get()));
    if (vantorel_embedded() && !hls_video) {
        std::string sink_name = sink + "_" + record.type;
        gst_ref<GstElement> element(gst_bin_get_by_name(GST_BIN(record.pipeline.get()), sink_name.c_str()));
        if (element) vantorel_attach_probe(element.get());
    }
    record.marks->hls = record.type == "hls";
    gst_bus_set_sync_handler(record.bus.get(), pipeline_bus_sync_handler, new std::shared_ptr<bus_marks>(record.marks),
                             [](gpointer data) { delete static_cast<std::shared_ptr<bus_marks> *>(data); });
    gst_element_set_state(record.pipeline.get(), GST_STATE_READY);
    GstState state = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(record.pipeline.get(), &state, nullptr, ready_wait) == GST_STATE_CHANGE_FAILURE ||
        state != GST_STATE_READY) {
        fail_initialization(record.id + 1);
    }
    logger_log(logger, LOGGER_DEBUG, "Initialized GStreamer video renderer %d", record.id + 1);
}

// Ends the stream of a pipeline's application source; the HLS player has none.
void end_source_stream(video_pipeline *record) {
    if (record->appsrc) gst_app_src_end_of_stream(GST_APP_SRC(record->appsrc.get()));
}

// Takes a pipeline to null, at once, on the caller's thread.
void set_down_here(video_pipeline &record) {
    GstElement *pipeline = record.pipeline.get();
    end_source_stream(&record);
    GstStateChangeReturn ret = gst_element_set_state(pipeline, GST_STATE_NULL);
    logger_log(logger, LOGGER_DEBUG, "pipeline_state_change_return: %s", gst_element_state_change_return_get_name(ret));
    logger_log(logger, LOGGER_DEBUG, "pipeline state is %s", state_name(current_state(pipeline, GST_SECOND)));
}

void destroy_pipeline(std::unique_ptr<video_pipeline> &slot) {
    video_pipeline *record = slot.get();
    if (!record) return;
    logger_log(logger, LOGGER_DEBUG, "destroying renderer instance %p codec=%s ", static_cast<void *>(record),
               record->type.c_str());
    GstElement *pipeline = record->pipeline.get();
    if (record->work) {
        // The HLS player goes down on its own thread, unless it was never set
        // going; nothing on this thread waits for it. Nothing it posts
        // meanwhile is read.
        gst_bus_set_flushing(record->bus.get(), TRUE);
        if (hls_player_worker_drop_unstarted(*record->work)) {
            set_down_here(*record);
        } else {
            hls_player_worker_finish(*record->work, GST_STATE_NULL);
        }
    } else {
        GstState state = current_state(pipeline, ready_wait);
        logger_log(logger, LOGGER_DEBUG, "pipeline state is %s", state_name(state));
        if (state != GST_STATE_NULL) set_down_here(*record);
    }
    slot.reset();
    logger_log(logger, LOGGER_DEBUG, "renderer destroyed\n");
}

void forget_last_frame() {
    std::lock_guard lock(vantorel_sample_mutex);
    vantorel_last_sample.reset();
    vantorel_width = 0;
    vantorel_height = 0;
}

void stop_locked() {
    if (renderer) {
        logger_log(logger, LOGGER_DEBUG, "video_renderer_stop");
        end_source_stream(renderer);
        if (hls_video) {
            hls_player_worker_finish(*renderer->work, GST_STATE_NULL);
        } else {
            gst_element_set_state(renderer->pipeline.get(), GST_STATE_NULL);
        }
        renderer->covers_queued = 0; // emptied
    }
    forget_last_frame();
    if (vantorel_embedded()) vantorel_status_line("VANTOREL|IDLE\n");
}

bool same_refusal(const picture_check &a, const picture_check &b) {
    return a.verdict == b.verdict && a.size == b.size && a.reason == b.reason;
}

// The cover-art pipeline in use, emptied after a failure and playing again,
// ready for the next picture; the music session goes on. What its elements
// posted before it stopped is dropped: it tells of the failure handled here.
// So are the covers pushed behind the failed one before its failure was
// marked; they are counted in one line.
void restart_cover_pipeline() {
    logger_log(logger, LOGGER_WARNING, "cover art not shown: the decoder failed on it; the next cover is shown");
    // Its decoder stopped at the failed cover: nothing leaves it any more.
    if (int behind = renderer->covers_queued - 1; behind > 0) {
        logger_log(logger, LOGGER_WARNING,
                   "cover art not shown: %d covers queued behind the one the decoder failed on; the next cover is "
                   "shown",
                   behind);
    }
    stop_locked();
    gst_bus_set_flushing(renderer->bus.get(), TRUE);
    gst_bus_set_flushing(renderer->bus.get(), FALSE);
    renderer->marks->failed = false;
    renderer->cover_decoded = false;
    gst_element_set_state(renderer->pipeline.get(), GST_STATE_PLAYING);
}

bool is_sink(GstObject *source) {
    return GST_IS_ELEMENT(source) && GST_OBJECT_FLAG_IS_SET(source, GST_ELEMENT_FLAG_SINK);
}

// An error of the cover-art pipeline in use: the pipeline restarts for a
// cover that failed to decode; a sink that cannot show (no X output, a closed
// window), or a decoder that failed max_cover_restarts times in a row, turns
// the cover display off for the session. The session goes on either way.
void cover_pipeline_failed(GstObject *source, const char *text, bool window_closed) {
    if (cover_display_off) return; // what the pipeline posted before it went off
    if (renderer->cover_decoded) cover_restarts_in_a_row = 0;
    const char *name = GST_OBJECT_NAME(source) ? GST_OBJECT_NAME(source) : "";
    bool sink = window_closed || is_sink(source);
    if (!sink && cover_restarts_in_a_row < max_cover_restarts) {
        cover_restarts_in_a_row++;
        restart_cover_pipeline();
        return;
    }
    if (sink) {
        logger_log(logger, LOGGER_WARNING,
                   "cover art not shown: the video sink %s cannot show it (%s); covers are not shown for the rest "
                   "of this session",
                   name, text);
    } else {
        logger_log(logger, LOGGER_WARNING,
                   "cover art not shown: the decoder failed on %d covers in a row (%s: %s); covers are not shown "
                   "for the rest of this session",
                   max_cover_restarts + 1, name, text);
    }
    cover_display_off = true;
    stop_locked();
}

// Whether a mirror access unit may go to the decoder: not while the stream's
// parameter sets declare a picture above the cap, or one the reader cannot
// read as the decoder does. One error per refusal.
bool picture_allowed(const unsigned char *data, size_t length) {
    picture_check check = picture_reader.check({data, length}, renderer->type == "h265", picture_side_cap);
    switch (check.verdict) {
    case picture_check::above:
    case picture_check::unreadable:
        if (!refused_picture || !same_refusal(*refused_picture, check)) {
            const char *until = "its frames are not decoded until parameter sets within the limit arrive";
            if (check.verdict == picture_check::above) {
                logger_log(logger, LOGGER_ERR, "mirror picture of %u x %u refused: above the limit of %u x %u; %s",
                           check.size.width, check.size.height, picture_side_cap, picture_side_cap, until);
            } else {
                logger_log(logger, LOGGER_ERR, "mirror picture refused: %s; %s", check.reason, until);
            }
        }
        refused_picture = check;
        return false;
    case picture_check::within:
        if (refused_picture) {
            logger_log(logger, LOGGER_INFO, "mirror picture of %u x %u is within the limit: frames are decoded again",
                       check.size.width, check.size.height);
            refused_picture.reset();
        }
        return true;
    case picture_check::no_parameter_sets: break;
    }
    return !refused_picture;
}

void push_buffer(const void *data, size_t length, GstClockTime pts) {
    GstBuffer *buffer = gst_buffer_new_memdup(data, length);
    GST_BUFFER_PTS(buffer) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(renderer->appsrc.get()), buffer);
}

// Polls the pipeline's state until it reports the target, or is on its way
// there waiting for data: false after more than ten failed polls.
bool wait_for_state(GstElement *pipeline, GstState target) {
    int failures = 0;
    for (;;) {
        GstState state = GST_STATE_VOID_PENDING;
        GstState pending = GST_STATE_VOID_PENDING;
        GstStateChangeReturn ret = gst_element_get_state(pipeline, &state, &pending, GST_SECOND);
        if (ret == GST_STATE_CHANGE_ASYNC) {
            logger_log(logger, LOGGER_DEBUG, "state change to %s is asynchronous, waiting for completion ...",
                       state_name(target));
            // A live pipeline completes its change to playing only when the
            // next picture arrives; waiting for that would hold the main loop.
            if (pending == target) return true;
            if (++failures > 10) return false;
            continue;
        }
        if (ret != GST_STATE_CHANGE_FAILURE) {
            logger_log(logger, LOGGER_DEBUG, "current pipeline state is %s", state_name(state));
            if (pending != GST_STATE_VOID_PENDING) {
                logger_log(logger, LOGGER_DEBUG, "pending pipeline state is %s", state_name(pending));
            }
            if (state == target) return true;
            if (pending != GST_STATE_VOID_PENDING) continue;
        }
        logger_log(logger, LOGGER_ERR, "pipeline %s: state change to %s failed", GST_ELEMENT_NAME(pipeline),
                   state_name(target));
        if (++failures > 10) return false;
        gst_element_set_state(pipeline, target);
    }
}

// A time as h:mm:ss.nnnnnnnnn; an unknown (negative) time reads
// 99:99:99.999999999.
std::string time_text(int64_t ns) {
    if (ns < 0) return "99:99:99.999999999";
    auto t = static_cast<uint64_t>(ns);
    char text[48];
    snprintf(text, sizeof(text), "%u:%02u:%02u.%09u", static_cast<unsigned>(t / (3600 * GST_SECOND)),
             static_cast<unsigned>(t / (60 * GST_SECOND) % 60), static_cast<unsigned>(t / GST_SECOND % 60),
             static_cast<unsigned>(t % GST_SECOND));
    return text;
}

// Takes the player to the ready state, for good.
void hls_stop_for_good(const video_pipeline &record) { hls_player_worker_finish(*record.work, GST_STATE_READY); }

// Asks for the state the sender last asked for, paused while the player
// fills its buffer; a stopped player is left to its change to ready. The
// state asked for.
GstState hls_go_as_asked(const video_pipeline &record) {
    bool filling = record.buffering_seen && record.buffering < 100;
    GstState target = filling || hls_requested_rate.load() == 0.0f ? GST_STATE_PAUSED : GST_STATE_PLAYING;
    hls_player_worker_set_state(*record.work, target);
    return target;
}

gboolean hls_held_scrub_due(gpointer);

// True while paced seeks must wait: the last seek has not completed, or did
// less than the spacing ago; then a timer makes the held scrub once it may.
bool hls_seek_held() {
    if (!pacing.active) return false;
    if (pacing.in_flight) return true;
    gint64 wait_us = pacing.done_at + seek_spacing_us - g_get_monotonic_time();
    if (wait_us <= 0) return false;
    if (!pacing.timer) {
        pacing.timer = g_timeout_add(static_cast<guint>(wait_us / 1000 + 1), hls_held_scrub_due, nullptr);
    }
    return true;
}

gboolean hls_seek_overdue(gpointer);

void hls_seek_made() {
    if (!pacing.active) return;
    pacing.in_flight = true;
    if (pacing.bound) g_source_remove(pacing.bound);
    pacing.bound = g_timeout_add_seconds(seek_bound_s, hls_seek_overdue, nullptr);
}

// The seek in flight completed, failed or is overdue; the held scrub follows
// after the spacing.
void hls_seek_completed() {
    if (!pacing.in_flight) return;
    pacing.in_flight = false;
    if (pacing.bound) g_source_remove(pacing.bound);
    pacing.bound = 0;
    pacing.done_at = g_get_monotonic_time();
    if (hls_pending_scrub.load() >= 0.0f) hls_seek_held();
}

gboolean hls_seek_overdue(gpointer) {
    std::lock_guard lock(renderer_mutex);
    pacing.bound = 0;
    logger_log(logger, LOGGER_WARNING, "HLS seek not completed within %u s; later scrubs are made", seek_bound_s);
    hls_seek_completed();
    return G_SOURCE_REMOVE;
}

void hls_pacing_reset(bool active) {
    if (pacing.timer) g_source_remove(pacing.timer);
    if (pacing.bound) g_source_remove(pacing.bound);
    pacing = seek_pacing{};
    pacing.active = active;
}

// A seek the player refused completes at once for the pacing, while its
// player is the one in use.
void hls_seek_refused(const std::weak_ptr<hls_player_work> &work) {
    std::lock_guard lock(renderer_mutex);
    if (renderer && renderer->work == work.lock()) hls_seek_completed();
}

// A flushing, accurate seek of the player to the position, made on the
// player's own thread, where `done` runs with whether the player took it;
// the pacing counts it as made from now on. Under renderer_mutex.
template <typename F>
void hls_ask_seek(const video_pipeline &record, int64_t position, F done) {
    hls_seek_made();
    hls_player_worker_seek(*record.work, [position, done = std::move(done),
                                          work = std::weak_ptr<hls_player_work>(record.work)](GstElement *player) {
        bool taken = gst_element_seek_simple(
            player, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), position);
        done(taken);
        if (!taken) hls_seek_refused(work);
    });
}

// Seeks to the start position the client asked for, once it lies within the
// seekable range. Asked once: a seek the player refuses keeps the position
// for the next try.
void hls_video_seek_to_start_position(const video_pipeline &record) {
    int64_t position = hls_requested_start_position.load();
    if (!position || !hls_seek_enabled.load() || position < hls_seek_start.load() || position > hls_seek_end.load()) {
        return;
    }
    g_print("***************** seek to hls_requested_start_position %s\n", time_text(position).c_str());
    hls_requested_start_position = 0;
    hls_ask_seek(record, position, [position](bool taken) {
        if (taken) return;
        g_print("*** seek to requested_start_position failed\n");
        int64_t none = 0;
        hls_requested_start_position.compare_exchange_strong(none, position);
    });
}

// The duration: the one kept, else the player's answer, kept until the next
// duration-changed message (playbin posts one per segment); -1 unknown.
int64_t hls_known_duration(GstElement *player) {
    gint64 duration = hls_duration.load();
    if (duration == -1 && gst_element_query_duration(player, GST_FORMAT_TIME, &duration)) hls_duration = duration;
    return hls_duration.load();
}

// Seeks to the scrub's target within the duration and goes on in the state
// the sender asked for; a player that cannot tell its duration yet, or whose
// paced seeks must wait, keeps the newest scrub for later. A stopped player
// drops it.
void hls_scrub(video_pipeline &record, float seconds) {
    if (hls_failed(record)) return;
    GstElement *player = record.pipeline.get();
    if (hls_stopped(record)) {
        hls_pending_scrub = -1.0f;
        return;
    }
    int64_t duration = hls_known_duration(player);
    if (duration == -1 || hls_seek_held()) {
        hls_pending_scrub = std::max(seconds, 0.0f);
        return;
    }
    hls_pending_scrub = -1.0f;
    if (duration < 2000) return;
    auto target = std::max<int64_t>(static_cast<int64_t>(static_cast<double>(seconds) * GST_SECOND), 1000);
    if (target >= duration - 999) target = duration - 1000;
    g_print("SCRUB: seek to %f secs =  %s, duration = %s\n", static_cast<double>(seconds), time_text(target).c_str(),
            time_text(duration).c_str());
    hls_ask_seek(record, target, [](bool taken) { g_print(taken ? "seek succeeded\n" : "seek failed\n"); });
    hls_go_as_asked(record);
}

gboolean hls_held_scrub_due(gpointer) {
    std::lock_guard lock(renderer_mutex);
    pacing.timer = 0;
    float held = hls_pending_scrub.load();
    if (renderer && hls_video && held >= 0.0f) hls_scrub(*renderer, held);
    return G_SOURCE_REMOVE;
}

// What the HLS player reports on its bus besides the messages every pipeline gets.
void hls_bus_message(video_pipeline *record, GstBus *bus, GstMessage *message) {
    GstElement *player = record->pipeline.get();
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        gst_bus_set_flushing(bus, TRUE);
        hls_stop_for_good(*record);
        record->reached_end = true;
        break;
    case GST_MESSAGE_BUFFERING: {
        int percent = 0;
        gst_message_parse_buffering(message, &percent);
        record->buffering_seen = true;
        record->buffering = percent;
        hls_buffer_empty = 1;
        hls_buffer_full = 0;
        if (percent >= 1) {
            hls_buffer_empty = 0;
            logger_log(logger, LOGGER_DEBUG, "Buffering :%d percent done", percent);
        }
        if (percent > 99) hls_buffer_full = 1;
        // Not before the player prerolled: playbin3 set playing while its
        // demuxer gives up on a video before exposing its streams aborts
        // the program (GStreamer 1.22.0, "reconfigure_output: assertion
        // failed"); prerolled, it has its streams.
        if (record->prerolled) hls_go_as_asked(*record);
        break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        const char *source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "";
        if (!strstr(source, "hls-playbin")) break;
        GstState old_state, new_state;
        gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
        if (logger_debug) {
            g_print("****** hls_playbin: Element %s changed state from %s to %s.\n", source, state_name(old_state),
                    state_name(new_state));
        }
        if (new_state != GST_STATE_PLAYING) break;
        GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
        if (gst_element_query(player, query)) {
            gboolean seekable = FALSE;
            gint64 start = -1, end = -1;
            gst_query_parse_seeking(query, nullptr, &seekable, &start, &end);
            hls_seek_enabled = seekable ? 1 : 0;
            if (seekable) {
                hls_seek_start = start;
                hls_seek_end = end;
                g_print("Seeking is ENABLED from %s to %s\n", time_text(start).c_str(), time_text(end).c_str());
            } else {
                g_print("Seeking is DISABLED for this stream.\n");
            }
        } else {
            g_printerr("Seeking query failed.");
        }
        gst_query_unref(query);
        hls_video_seek_to_start_position(*record);
        break;
    }
    case GST_MESSAGE_ASYNC_DONE:
        // The player starts once prerolled, or paused while it still fills
        // its buffer; buffering messages start it after that.
        if (!record->prerolled) hls_go_as_asked(*record);
        record->prerolled = true;
        hls_seek_completed();
        break;
    case GST_MESSAGE_DURATION_CHANGED:
        hls_duration = -1;
        break;
    default:
        break;
    }
}

// Position, duration and the pending start seek, looked at on every message
// of the HLS player; prints the message with the position in debug mode.
void hls_track_position(video_pipeline *record, GstMessage *message, const char *source, const char *old_name,
                        const char *new_name) {
    GstElement *player = record->pipeline.get();
    gint64 position = -1;
    if (gst_element_query_position(player, GST_FORMAT_TIME, &position) && hls_requested_start_position.load() &&
        position >= hls_requested_start_position.load()) {
        hls_requested_start_position = 0;
    }
    if (logger_debug) {
        g_print("GStreamer %s  bus message %s %s %s %s; position: %s\n", record->type.c_str(), source,
                GST_MESSAGE_TYPE_NAME(message), old_name, new_name, time_text(position).c_str());
    }
    float pending = hls_pending_scrub.load();
    if (pending >= 0.0f) {
        hls_scrub(*record, pending);
    } else {
        hls_known_duration(player);
    }
    if (hls_requested_start_position.load() && hls_seek_enabled.load() && !hls_stopped(*record)) {
        hls_video_seek_to_start_position(*record);
    }
}

video_pipeline *pipeline_of_bus(GstBus *bus) {
    for (auto &slot : renderer_type) {
        if (slot && slot->bus.get() == bus) return slot.get();
    }
    return nullptr;
}

gboolean gstreamer_video_pipeline_bus_callback(GstBus *bus, GstMessage *message, gpointer loop) {
    std::lock_guard lock(renderer_mutex);
    const char *source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "";
    const char *old_name = "";
    const char *new_name = "";
    GstState old_state = GST_STATE_VOID_PENDING;
    GstState new_state = GST_STATE_VOID_PENDING;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED) {
        gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
        old_name = state_name(old_state);
        new_name = state_name(new_state);
    }
    video_pipeline *record = pipeline_of_bus(bus);
    if (!record) {
        if (logger_debug) {
            g_print("GStreamer(UNKNOWN, now destroyed?) bus message: %s %s %s %s\n", source,
                    GST_MESSAGE_TYPE_NAME(message), old_name, new_name);
        }
        return TRUE;
    }
    // A failed player only waits to be taken down.
    bool hls_player = hls_video && !hls_failed(*record);
    if (hls_player) {
        hls_track_position(record, message, source, old_name, new_name);
    } else if (logger_debug) {
        g_print("GStreamer %s bus message %s %s %s %s\n", record->type.c_str(), source,
                GST_MESSAGE_TYPE_NAME(message), old_name, new_name);
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        logger_log(logger, LOGGER_INFO, "GStreamer: End-Of-Stream (video)");
    }
    if (hls_player) hls_bus_message(record, bus, message);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const char *text = error && error->message ? error->message : "";
        logger_log(logger, LOGGER_INFO, "GStreamer error (video): %s %s", source, text);
        if (!hls_video && record->type != "jpeg" && strstr(text, "Internal data stream error")) {
            logger_log(logger, LOGGER_INFO,
                       "*** This is a generic GStreamer error that usually means that GStreamer\n"
                       "*** was unable to construct a working video pipeline.\n\n"
                       "*** If you are letting the default autovideosink select the videosink,\n"
                       "*** GStreamer may be trying to use non-functional hardware h264 video decoding.\n"
                       "*** Try using option -avdec to force software decoding or use -vs <videosink>\n"
                       "*** to select a videosink of your choice (see \"man taviro\").\n\n"
                       "*** Raspberry Pi models 4B and earlier using Video4Linux2 may need \"-bt709\" taviro option");
        }
        bool window_closed = strstr(text, "Output window was closed") != nullptr;
        // The main loop rebuilds the renderer once it has quit, and drops the
        // connections: a failed cover ends only its picture, and a failed
        // HLS player only its video, unless the window went.
        if (record->type == "jpeg" && record == renderer) {
            cover_pipeline_failed(GST_MESSAGE_SRC(message), text, window_closed);
            g_clear_error(&error);
            break;
        }
        g_clear_error(&error);
        end_source_stream(record);
        // Its video ends at once, before the player can act on its own
        // error; the end of stream watch tells the engine.
        if (hls_video) hls_stop_for_good(*record);
        if (!hls_video || window_closed) {
            gst_bus_set_flushing(bus, TRUE);
            gst_element_set_state(record->pipeline.get(), GST_STATE_READY);
            pipeline_failed = true;
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
        }
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
        if (!record->sink && new_state >= GST_STATE_READY && strstr(source, record->type.c_str()) &&
            strstr(source, "sink")) {
            record->sink.reset(GST_ELEMENT(gst_object_ref(GST_MESSAGE_SRC(message))));
            logger_log(logger, LOGGER_DEBUG, "videosink element (renderer %d: %s)  identified as: %s", record->id,
                       record->type.c_str(), source);
        }
        break;
    default:
        break;
    }
    return TRUE;
}

// Ends the HLS video in use for a download that keeps failing
// (hls_download_failures.h) as the player's own errors end it, its
// downloads stopped at once rather than once the bus watch reaches the error.
void end_failing_hls_video(const std::string &line) {
    std::lock_guard lock(renderer_mutex);
    if (!hls_video || !renderer || hls_stopped(*renderer) || hls_failed(*renderer)) return;
    logger_log(logger, LOGGER_ERR, "%s", line.c_str());
    GST_ELEMENT_ERROR(renderer->pipeline.get(), RESOURCE, READ, ("a download keeps failing"), (nullptr));
    hls_stop_for_good(*renderer);
}

} // namespace

bool gstreamer_init() {
    gst_init(nullptr, nullptr);
    struct required_plugin {
        const char *name;
        const char *package;
    };
    static const required_plugin plugins[] = {
        {"app", "plugins-base"},
        {"libav", "libav"},
        {"playback", "plugins-base"},
        {"autodetect", "plugins-good"},
        {"videoparsersbad", "plugins-bad"},
    };
    GstRegistry *registry = gst_registry_get();
    // DirectFB's sink, of marginal rank, is what the automatic sinks try
    // last; without a display its own thread crashes the process. Rank none
    // keeps it out of their choice, while "-vs dfbvideosink" still names it.
    if (GstPluginFeature *directfb = gst_registry_lookup_feature(registry, "dfbvideosink")) {
        player_registry_rank(directfb, GST_RANK_NONE);
        gst_object_unref(directfb);
    }
    player_registry_prepare();
    hls_demuxer_give_up_watch_start();
    hls_source_guard_start();
    GType soup_session = soup_session_type_load();
    hls_download_watch_start(soup_session);
    hls_download_loop_guard_start();
    hls_output_loop_guard_start();
    hls_empty_streams_start();
    hls_player_worker_start();
    hls_download_failures_start(end_failing_hls_video, soup_session);
    bool all_found = true;
    for (const auto &p : plugins) {
        GstPlugin *plugin = gst_registry_find_plugin(registry, p.name);
        if (!plugin) {
            g_print("Required gstreamer plugin '%s' not found\n"
                    "Missing plugin is contained in  '[GStreamer 1.x]-%s'\n",
                    p.name, p.package);
            all_found = false;
            continue;
        }
        gst_object_unref(plugin);
    }
    if (!all_found) {
        g_print("\nif the plugin is installed, but not found, your gstreamer registry may have been corrupted.\n"
                "to rebuild it when gstreamer next starts, clear your gstreamer cache with:\n"
                "\"rm -rf ~/.cache/gstreamer-1.0\"\n\n");
    }
    return all_found;
}

bool video_sink_is_automatic(const char *videosink) {
    return strstr(videosink, "autovideosink") || strstr(videosink, "fpsdisplaysink");
}

void video_renderer_init(logger_t *render_logger, const char *server_name, const int32_t videoflip[2],
                         const char *parser, const char *rtp_pipeline, const char *decoder,
                         const char *converter, const char *videosink, const char *videosink_options,
                         bool initial_fullscreen, bool video_sync, bool h265_support,
                         bool coverart_support, unsigned int playbin_version, const char *uri) {
    std::lock_guard lock(renderer_mutex);
    logger = render_logger;
    hls_source_guard_log_to(render_logger);
    hls_download_loop_guard_log_to(render_logger);
    hls_output_loop_guard_log_to(render_logger);
    hls_download_watch_log_to(render_logger);
    hls_player_worker_log_to(render_logger);
    logger_debug = logger_get_level(render_logger) > LOGGER_INFO;
    hls_video = uri != nullptr;
    pipeline_failed = false;
    cover_restarts_in_a_row = 0;
    cover_display_off = false;
    hls_seek_enabled = 0;
    hls_seek_start = -1;
    hls_seek_end = -1;
    hls_duration = -1;
    hls_pending_scrub = -1.0f;
    hls_buffer_empty = 0;
    hls_pacing_reset(hls_video && playbin_version == 3);
    type_264 = type_265 = type_jpeg = -1;
    const char *application = g_get_application_name();
    if (!application || strcmp(application, server_name) != 0) g_set_application_name(server_name);
    if (hls_video) {
        hls_download_failures_reset(playbin_version == 3);
        n_renderers = 1;
        renderer_type[0] = build_player(playbin_version, uri, videosink, videosink_options);
        prepare_pipeline(*renderer_type[0], videosink);
        renderer = renderer_type[0].get();
        return;
    }

    std::vector<std::string> kinds = {"h264"};
    if (h265_support) kinds.emplace_back("h265");
    if (coverart_support) kinds.emplace_back("jpeg");
    n_renderers = static_cast<int>(kinds.size());
    const pipeline_texts texts{parser,        rtp_pipeline,      decoder,
                               converter,     videosink,         videosink_options,
                               flip_element(videoflip), video_sync};
    for (int id = 0; id < n_renderers; id++) {
        renderer_type[id] = build_pipeline(id, kinds[id], texts);
        if (kinds[id] == "h264") type_264 = id;
        else if (kinds[id] == "h265") type_265 = id;
        else type_jpeg = id;
        prepare_pipeline(*renderer_type[id], videosink);
    }
    renderer = nullptr;
}

void video_renderer_start() {
    std::lock_guard lock(renderer_mutex);
    if (hls_video) {
        g_object_set(renderer->pipeline.get(), "uri", renderer->uri.c_str(), nullptr);
        hls_player_worker_set_state(*renderer->work, GST_STATE_PAUSED);
        logger_log(logger, LOGGER_DEBUG, "video renderer_start: state %s",
                   state_name(current_state(renderer->pipeline.get(), 0)));
        return;
    }
    renderer = nullptr;
    first_packet = true;
    refused_picture.reset();
}

void video_renderer_set_picture_cap(unsigned side) {
    std::lock_guard lock(renderer_mutex);
    picture_side_cap = side;
}

int video_renderer_choose_codec_and_size(bool video_is_jpeg, bool video_is_h265, int32_t width_source,
                                         int32_t height_source, int32_t x_offset, int32_t y_offset,
                                         int32_t width, int32_t height) {
    std::lock_guard lock(renderer_mutex);
    int index = type_jpeg;
    if (!video_is_jpeg) {
        logger_log(logger, LOGGER_INFO,
                   "*** codec is %s: geometry is (w,h)=(%d,%d) (source); (x,y)=(%d,%d); (w,h)=(%d,%d)\n",
                   video_is_h265 ? "h265" : "h264", width_source, height_source, x_offset, y_offset, width, height);
        index = video_is_h265 ? type_265 : type_264;
        if (video_is_h265 && index < 0) {
            logger_log(logger, LOGGER_ERR, "video is h265 but the -h265 option was not used");
            return -1;
        }
    }
    // No pipeline of that kind was prepared, or it was released when another was selected.
    if (index < 0) return -1;
    video_pipeline *chosen = renderer_type[index].get();
    if (chosen && chosen == renderer) return 0;
    if (renderer || !chosen) return -1;

    renderer = chosen;
    GstElement *pipeline = chosen->pipeline.get();
    GstStateChangeReturn ret = gst_element_set_state(pipeline, GST_STATE_PAUSED);
    if (ret != GST_STATE_CHANGE_FAILURE) ret = gst_element_get_state(pipeline, nullptr, nullptr, GST_SECOND);
    if (ret != GST_STATE_CHANGE_FAILURE) ret = gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    if (ret != GST_STATE_CHANGE_FAILURE) ret = gst_element_get_state(pipeline, &state, &pending, ready_wait);
    if (ret == GST_STATE_CHANGE_FAILURE) {
        logger_log(logger, LOGGER_ERR, "video pipeline failed to go into playing state");
        exit(1);
    }
    logger_log(logger, LOGGER_DEBUG, "video_pipeline state change from %s to %s\n", state_name(state),
               state_name(pending));
    gst_video_pipeline_base_time = gst_element_get_base_time(chosen->appsrc.get());
    for (auto &slot : renderer_type) {
        if (slot.get() != chosen) destroy_pipeline(slot);
    }
    return 0;
}

uint64_t video_renderer_render_buffer(unsigned char *data, int *data_len, int *nal_count, uint64_t *ntp_time) {
    // Every access unit begins with a start code; anything else was not decrypted.
    if (*data_len <= 0 || data[0] != 0) {
        logger_log(logger, LOGGER_ERR, "*** ERROR decryption of video packet failed ");
        return 0;
    }
    std::lock_guard lock(renderer_mutex);
    if (first_packet) {
        logger_log(logger, LOGGER_INFO, "Begin streaming to GStreamer video pipeline");
        first_packet = false;
    }
    // Without a mirror pipeline in use there is no base time to measure
    // against, and neither the cover-art pipeline nor the HLS player (which
    // has no source to push to) may be fed video.
    if (!renderer || renderer->type == "jpeg" || hls_video) {
        logger_log(logger, LOGGER_DEBUG, "*** no video renderer found");
        return 0;
    }
    // The main loop rebuilds a failed pipeline; until then it takes nothing.
    if (renderer->marks->failed) return 0;
    if (!picture_allowed(data, static_cast<size_t>(*data_len))) return 0;
    uint64_t time = *ntp_time;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (sync_buffers) {
        if (time < gst_video_pipeline_base_time) {
            logger_log(logger, LOGGER_DEBUG,
                       "*** invalid ntp_time < gst_video_pipeline_base_time\n%8.6f ntp_time\n%8.6f base_time",
                       static_cast<double>(time) / GST_SECOND,
                       static_cast<double>(gst_video_pipeline_base_time) / GST_SECOND);
            return gst_video_pipeline_base_time - time;
        }
        pts = time - gst_video_pipeline_base_time;
    }
    push_buffer(data, static_cast<size_t>(*data_len), pts);
    return 0;
}

void video_renderer_display_jpeg(const void *data, int *data_len) {
    std::lock_guard lock(renderer_mutex);
    if (type_jpeg < 0 || !renderer || renderer != renderer_type[type_jpeg].get() || *data_len <= 0) return;
    if (cover_display_off) return; // its one warning told that no cover follows
    if (renderer->marks->failed) {
        // The restart that follows empties the pipeline.
        logger_log(logger, LOGGER_WARNING, "cover art not shown: the cover before it failed; the next cover is shown");
        return;
    }
    renderer->covers_queued++;
    push_buffer(data, static_cast<size_t>(*data_len), GST_CLOCK_TIME_NONE);
}

void video_renderer_set_track_metadata(const char *title, const char *artist, const char *album) {
    std::lock_guard lock(renderer_mutex);
    if (!renderer || !renderer->overlay || (!artist && !title)) return;
    std::string text;
    if (artist) {
        text = artist;
        if (title) text += std::string(": \"") + title + "\"";
    } else {
        text = std::string("\"") + title + "\"";
    }
    // The overlay reads its text as markup; the sender's names are plain text.
    gchar *markup = g_markup_escape_text(text.c_str(), -1);
    g_object_set(renderer->overlay.get(), "text", markup, nullptr);
    g_free(markup);
}

void video_renderer_pause() {
    std::lock_guard lock(renderer_mutex);
    hls_requested_rate = 0.0f;
    if (!renderer || hls_failed(*renderer)) return;
    if (hls_video) {
        // Made on the player's own thread.
        logger_log(logger, LOGGER_DEBUG, "video renderer pause: %s asked", state_name(hls_go_as_asked(*renderer)));
        return;
    }
    GstStateChangeReturn ret = gst_element_set_state(renderer->pipeline.get(), GST_STATE_PAUSED);
    logger_log(logger, LOGGER_DEBUG, "video renderer pause: %s", gst_element_state_change_return_get_name(ret));
}

void video_renderer_resume() {
    std::lock_guard lock(renderer_mutex);
    hls_requested_rate = 1.0f;
    if (!renderer || hls_failed(*renderer)) return;
    if (hls_video) {
        hls_go_as_asked(*renderer);
    } else {
        gst_element_set_state(renderer->pipeline.get(), GST_STATE_PLAYING);
    }
    // The player's change is made on its own thread: nothing waits for it here.
    GstState state = current_state(renderer->pipeline.get(), hls_video ? 0 : ready_wait);
    logger_log(logger, LOGGER_DEBUG, "video renderer resumed: state %s", state_name(state));
    if (renderer->appsrc) gst_video_pipeline_base_time = gst_element_get_base_time(renderer->appsrc.get());
}

void video_renderer_stop() {
    std::lock_guard lock(renderer_mutex);
    stop_locked();
}

bool video_renderer_mirror_in_use() {
    std::lock_guard lock(renderer_mutex);
    return renderer && renderer->type != "jpeg" && current_state(renderer->pipeline.get(), 0) != GST_STATE_NULL;
}

bool video_renderer_failed() {
    std::lock_guard lock(renderer_mutex);
    return pipeline_failed;
}

int video_renderer_cycle() {
    std::lock_guard lock(renderer_mutex);
    if (!renderer || renderer->type != "jpeg") return -1;
    if (cover_display_off) return 0;
    GstElement *pipeline = renderer->pipeline.get();
    GstState state = current_state(pipeline, 0);
    logger_log(logger, LOGGER_DEBUG, "renderer_cycle renderer %p: initial pipeline state is %s",
               static_cast<void *>(renderer), state_name(state));
    if (state != GST_STATE_NULL) {
        stop_locked();
        if (!wait_for_state(pipeline, GST_STATE_NULL)) return -1;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    return wait_for_state(pipeline, GST_STATE_PLAYING) ? 0 : -1;
}

bool video_renderer_wait_players_down(std::chrono::milliseconds bound) {
    return hls_player_worker_wait_all_down(bound);
}

void video_renderer_destroy() {
    // Taken out of use under the lock, taken down without it: the player's
    // change to null waits for its streaming threads.
    std::vector<std::unique_ptr<video_pipeline>> going;
    {
        std::lock_guard lock(renderer_mutex);
        hls_pacing_reset(false);
        for (auto &slot : renderer_type) going.push_back(std::move(slot));
        renderer = nullptr;
    }
    for (auto &record : going) destroy_pipeline(record);
}

// The sinks take no part in flushing or in the sender's device model.
void video_renderer_flush() {}
void video_renderer_set_device_model(const char *, const char *) {}

guint video_renderer_listen(GMainLoop *loop, int id) {
    std::lock_guard lock(renderer_mutex);
    if (id < 0 || id >= n_renderers || !renderer_type[id]) return 0;
    return gst_bus_add_watch(renderer_type[id]->bus.get(), gstreamer_video_pipeline_bus_callback, loop);
}

void video_renderer_set_window_handle(guintptr handle) { external_window_handle.store(handle); }

GstPadProbeReturn vantorel_frame_probe(GstPad *pad, GstPadProbeInfo *info, gpointer) {
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps) return GST_PAD_PROBE_OK;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer) {
        sample_ref sample(gst_sample_new(buffer, caps, nullptr, nullptr));
        int width = 0;
        int height = 0;
        if (gst_caps_get_size(caps) > 0) {
            const GstStructure *format = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(format, "width", &width);
            gst_structure_get_int(format, "height", &height);
        }
        bool changed = false;
        {
            std::lock_guard lock(vantorel_sample_mutex);
            vantorel_last_sample = std::move(sample);
            if (width != vantorel_width || height != vantorel_height) {
                vantorel_width = width;
                vantorel_height = height;
                changed = true;
            }
        }
        if (changed && vantorel_embedded()) vantorel_status_line("VANTOREL|FRAME|%d|%d\n", width, height);
    }
    gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
}

void vantorel_attach_probe(GstElement *element) {
    if (!element || !vantorel_embedded()) return;
    GstPad *pad = gst_element_get_static_pad(element, "sink");
    if (!pad) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, vantorel_frame_probe, nullptr, nullptr);
    gst_object_unref(pad);
}

bool vantorel_display_size(int *numerator, int *denominator) {
    std::lock_guard lock(vantorel_sample_mutex);
    if (!vantorel_last_sample) return false;
    GstCaps *caps = gst_sample_get_caps(vantorel_last_sample.get());
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps)) return false;
    guint n = 0;
    guint d = 0;
    if (!gst_video_calculate_display_ratio(&n, &d, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                           GST_VIDEO_INFO_PAR_N(&info), GST_VIDEO_INFO_PAR_D(&info), 1, 1)) {
        return false;
    }
    *numerator = static_cast<int>(n);
    *denominator = static_cast<int>(d);
    return true;
}

namespace {

bool write_ppm(const char *path, const GstVideoFrame &frame) {
    FILE *file = fopen(path, "wbe");
    if (!file) return false;
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const auto *pixels = static_cast<const unsigned char *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const size_t row_bytes = 3 * static_cast<size_t>(width);
    bool ok = fprintf(file, "P6\n%d %d\n255\n", width, height) > 0;
    for (int row = 0; ok && row < height; row++) {
        ok = fwrite(pixels + static_cast<ptrdiff_t>(row) * stride, 1, row_bytes, file) == row_bytes;
    }
    return fclose(file) == 0 && ok;
}

} // namespace

bool vantorel_snapshot(const char *path) {
    sample_ref sample;
    {
        std::lock_guard lock(vantorel_sample_mutex);
        if (vantorel_last_sample) sample.reset(gst_sample_ref(vantorel_last_sample.get()));
    }
    if (!sample) return false;
    GstCaps *rgb = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", nullptr);
    GError *error = nullptr;
    sample_ref converted(gst_video_convert_sample(sample.get(), rgb, 2 * GST_SECOND, &error));
    gst_caps_unref(rgb);
    if (!converted) {
        fprintf(stderr, "Screenshot conversion failed: %s\n",
                error && error->message ? error->message : "unknown error");
        g_clear_error(&error);
        return false;
    }
    g_clear_error(&error);
    GstVideoInfo info;
    GstBuffer *buffer = gst_sample_get_buffer(converted.get());
    GstCaps *caps = gst_sample_get_caps(converted.get());
    GstVideoFrame frame;
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps) ||
        !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        return false;
    }
    bool ok = write_ppm(path, frame);
    gst_video_frame_unmap(&frame);
    return ok;
}

void video_renderer_set_start(float seconds) {
    auto position = static_cast<int64_t>(static_cast<double>(seconds) * GST_SECOND);
    hls_requested_start_position = position;
    hls_requested_rate = 1.0f;
    logger_log(logger, LOGGER_DEBUG, "register HLS video start position %f %lld", static_cast<double>(seconds),
               static_cast<long long>(position));
}

void video_renderer_seek(float seconds) {
    std::lock_guard lock(renderer_mutex);
    if (renderer && hls_video) hls_scrub(*renderer, seconds);
}

void video_renderer_hls_ready() {
    std::lock_guard lock(renderer_mutex);
    if (!renderer || !hls_video) return;
    logger_log(logger, LOGGER_DEBUG, "video_renderer_hls_ready");
    hls_stop_for_good(*renderer);
}

void video_renderer_hls_stop() {
    std::lock_guard lock(renderer_mutex);
    if (!renderer || !hls_video) return;
    renderer->sender_stopped = true;
    hls_stop_for_good(*renderer);
}

hls_end video_renderer_eos_watch() {
    std::lock_guard lock(renderer_mutex);
    if (!hls_video || !renderer) return hls_end::none;
    hls_end end = hls_end::none;
    if (renderer->sender_stopped) {
        end = hls_end::stopped;
    } else if (renderer->reached_end) {
        end = hls_end::ended;
    } else if (hls_failed(*renderer)) {
        // A failed video ends as a video at its end does.
        end = renderer->marks->demuxer_gave_up ? hls_end::demuxer_gave_up : hls_end::ended;
    }
    // Each end is told once; a /stop still follows a give-up, whose hand-over
    // it cancels.
    if (end == renderer->reported || renderer->reported == hls_end::ended || renderer->reported == hls_end::stopped) {
        return hls_end::none;
    }
    renderer->reported = end;
    return end;
}

void video_renderer_hls_set_volume(double volume) {
    std::lock_guard lock(renderer_mutex);
    if (!renderer || !hls_video) return;
    hls_volume_level = std::clamp(volume, 0.0, 10.0);
    g_object_set(renderer->pipeline.get(), "volume", hls_volume_level.load(), nullptr);
}

void video_get_playback_info(double *duration, double *position, double *seek_start, double *seek_duration,
                             float *rate, bool *buffer_empty, bool *buffer_full) {
    *duration = 0.0;
    *position = -1.0;
    *seek_start = 0.0;
    *seek_duration = 0.0;
    *rate = 0.0f;
    std::lock_guard lock(renderer_mutex);
    if (!renderer) return;
    constexpr double ns = GST_SECOND;
    if (hls_seek_enabled.load()) {
        *seek_start = static_cast<double>(hls_seek_start.load()) / ns;
        *seek_duration = static_cast<double>(hls_seek_end.load() - hls_seek_start.load()) / ns;
    }
    *buffer_empty = hls_buffer_empty.load() != 0;
    *buffer_full = hls_buffer_full.load() != 0;
    GstElement *player = renderer->pipeline.get();
    // A player stopped for good is told as the ready state its own thread
    // takes it to, also before that change is made.
    bool stopped = hls_stopped(*renderer);
    GstState state = stopped ? GST_STATE_READY : current_state(player, 0);
    *rate = state == GST_STATE_PLAYING ? 1.0f : 0.0f;
    int64_t known = hls_known_duration(player);
    if (known == -1) return;
    *duration = static_cast<double>(known) / ns;
    gint64 at = -1;
    if (*duration != 0.0 && !stopped && gst_element_query_position(player, GST_FORMAT_TIME, &at)) {
        *position = static_cast<double>(at) / ns;
    }
    logger_log(logger, LOGGER_DEBUG, "******* video_get_playback_info: position %s duration %s %s rate %f *****",
               time_text(at).c_str(), time_text(hls_duration.load()).c_str(), state_name(state),
               static_cast<double>(*rate));
}
