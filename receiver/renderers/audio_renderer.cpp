/*
 * Plays or forwards the receiver's streamed audio through one of two GStreamer pipelines, one per
 * supported codec, built up front on one real-time clock. Init builds both from launch lines.
 * Start picks the pipeline whose codec matches the stream, sets it playing and records its base
 * time. Each frame is then checked by its first byte, stamped relative to that base time when the
 * stream synchronises, and pushed into the pipeline's source. Volume and mute live in the shared
 * state and go to every built pipeline; a mutex serialises all entry points across the calling
 * threads.
 */
#include "audio_renderer.h"

#include "source_limits.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// One prepared pipeline.
struct audio_renderer_s {
    // The appsrc, bus and volume are references taken when the pipeline is built, and
    // audio_renderer_destroy releases them along with the pipeline.
    GstElement *appsrc;
    GstElement *pipeline;
    GstElement *volume;
    GstBus *bus;
    // Copied from the pipeline kind, and each frame's first byte is checked against it.
    unsigned char ct;
};

// What distinguishes the two pipelines, in the order of renderer_type.
struct pipeline_kind {
    // Matched against the compression type the stream announces in audio_renderer_start; a type
    // listed in no entry, such as CT_AAC, has no pipeline.
    unsigned char ct;
    const char *format;
    const char *decoder;
    const char *codec;  // as named in messages
    const char *caps;
};

constexpr unsigned char CT_ALAC = 2;
constexpr unsigned char CT_AAC = 4;
constexpr unsigned char CT_AAC_ELD = 8;

// Index 0 is AAC-ELD and index 1 ALAC; renderer_type, the have_decoder and sync arrays in
// audio_renderer_init, and audio_renderer_listen's id all follow this order.
const std::array<pipeline_kind, 2> kinds = {{
    {CT_AAC_ELD, "AAC-ELD 44100/2", "avdec_aac", "AAC",
     "audio/mpeg,mpegversion=(int)4,channels=(int)2,rate=(int)44100,stream-format=raw,codec_data=(buffer)f8e85000"},
    {CT_ALAC, "ALAC 44100/16/2", "avdec_alac", "ALAC",
     "audio/x-alac,mpegversion=(int)4,channels=(int)2,rate=(int)44100,stream-format=raw,codec_data=(buffer)"
     "00000024616c616300000000000001600010280a0e0200ff00000000000000000000ac44"},
}};

// The module state. The main thread (building, bus watches, mute), the server
// thread (selection, stop) and the audio thread (frames, volume) all use it,
// so every access holds the lock.
struct audio_state {
    std::mutex lock;
    std::array<audio_renderer_s *, 2> renderer_type{};
    // Either null or one of renderer_type's entries; frames are pushed only to this pipeline.
    audio_renderer_s *renderer = nullptr;
    bool aac = false;
    bool alac = false;
    bool vsync = false;
    bool async = false;
    bool sync = false;
    // False until audio_renderer_start finds both a known type and its decoder; while it is false,
    // every frame is dropped.
    bool render_audio = false;
    bool audio_rtp = false;
    // Kept while no pipeline is in use, so that build_pipeline and later streams start with the
    // last level and mute.
    double volume_level = 1.0;
    int32_t vantorel_muted = 0;
    // UINT64_MAX until a pipeline starts, so no synchronised timestamp can pass the check in
    // audio_renderer_render_buffer before then.
    uint64_t gst_audio_pipeline_base_time = UINT64_MAX;
    logger_t *logger = nullptr;
};

audio_state audio;

bool decoder_exists(const char *name) {
    GstPluginFeature *feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (!feature) {
        g_print("Required gstreamer libav plugin feature '%s' not found:\n\n"
                "This may be missing because the FFmpeg package used by GStreamer-1.x-libav is incomplete.\n"
                "(Some distributions provide an incomplete FFmpeg due to License or Patent issues:\n"
                "in such cases a complete version for that distribution is usually made available elsewhere)\n",
                name);
        g_print("\nif the plugin feature is installed, but not found, your gstreamer registry may have been corrupted.\n"
                "to rebuild it when gstreamer next starts, clear your gstreamer cache with:\n"
                "\"rm -rf ~/.cache/gstreamer-1.0\"\n\n");
        return false;
    }
    // The lookup returns a reference, released once the feature is known to exist.
    gst_object_unref(feature);
    return true;
}

std::string launch_line(const pipeline_kind &kind, bool have_decoder, bool sync, const char *audiosink,
                        const char *rtp) {
    std::string line = "appsrc name=audio_source ! queue ! ";
    // Without the decoder the line is still built and the pipeline still exists;
    // audio_renderer_start then keeps render_audio false, so no frame reaches it.
    if (have_decoder) line += std::string(kind.decoder) + " ! ";
    line += "audioconvert ! audioresample quality=10 ! volume name=volume ! ";
    // In RTP mode the level element and the sink's sync setting are left out, and the caller's
    // text follows the payloader as the rest of the line.
    if (audio.audio_rtp) {
        line += "audioconvert ! audio/x-raw,format=S16BE,rate=44100,channels=2 ! rtpL16pay ";
        line += rtp;
    } else {
        line += "level ! ";
        line += audiosink;
        line += sync ? " sync=true" : " sync=false";
    }
    return line;
}

audio_renderer_s *build_pipeline(int index, const std::string &line, GstClock *clock) {
    const pipeline_kind &kind = kinds[index];
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(line.c_str(), &error);
    // Any reported error ends the process, even when a pipeline came back with it.
    if (error) {
        fprintf(stderr, "gst_parse_launch error (audio %d):\n %s\n", index + 1, error->message);
        exit(1);
    }
    // Both pipelines use the real-time system clock, so their base times are in real-time
    // nanoseconds, the same scale as the frames' ntp_time.
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    auto *record = new audio_renderer_s{};
    record->pipeline = pipeline;
    record->bus = gst_element_get_bus(pipeline);
    // These lookups return new references, which audio_renderer_destroy releases.
    record->appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "audio_source");
    record->volume = gst_bin_get_by_name(GST_BIN(pipeline), "volume");
    // Applying the remembered level and mute here means a pipeline built after set_volume or
    // set_mute starts with them.
    g_object_set(record->volume, "volume", audio.volume_level, "mute", static_cast<gboolean>(audio.vantorel_muted),
                 nullptr);
    record->ct = kind.ct;
    logger_log(audio.logger, LOGGER_DEBUG, "Audio format %d: %s", index + 1, kind.format);
    logger_log(audio.logger, LOGGER_DEBUG, "GStreamer audio pipeline %d: \"%s\"", index + 1, line.c_str());
    GstCaps *caps = gst_caps_from_string(kind.caps);
    g_object_set(record->appsrc, "caps", caps, "stream-type", 0, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    source_limits_apply(record->appsrc, audio.logger, "audio");
    return record;
}

// End of stream on the source, then the null state.
void end_pipeline(audio_renderer_s *record) {
    gst_app_src_end_of_stream(GST_APP_SRC(record->appsrc));
    gst_element_set_state(record->pipeline, GST_STATE_NULL);
}

// Cheap sanity check of a frame's first byte against the stream's codec, so
// that garbage (a wrong key, a wrong stream type) never reaches the decoder.
bool first_byte_fits(unsigned char ct, unsigned char byte) {
    // Any other first byte rejects the frame; a type without a case accepts every byte.
    switch (ct) {
    case CT_AAC_ELD:
        return byte == 0x80 || byte == 0x81 || byte == 0x82 || byte == 0x8C || byte == 0x8D || byte == 0x8E;
    case CT_ALAC: return byte == 0x20;
    case CT_AAC: return byte == 0xFF;
    default: return true;
    }
}

gboolean gstreamer_audio_pipeline_bus_callback(GstBus *bus, GstMessage *message, gpointer loop) {
    // Runs on the main thread through the watch that audio_renderer_listen adds, and takes the
    // same lock as every other entry point.
    std::lock_guard guard(audio.lock);
    const char *source = GST_MESSAGE_SRC(message) ? GST_MESSAGE_SRC_NAME(message) : "(NULL)";
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        logger_log(audio.logger, LOGGER_INFO, "GStreamer error (audio): %s %s", source, error->message);
        g_error_free(error);
        // On an error, the pipeline in use (if any) is closed and set to ready, and the flushing
        // bus drops its queued and later messages.
        if (audio.renderer) gst_app_src_end_of_stream(GST_APP_SRC(audio.renderer->appsrc));
        gst_bus_set_flushing(bus, TRUE);
        if (audio.renderer) gst_element_set_state(audio.renderer->pipeline, GST_STATE_READY);
        // The main loop is rebuilt, and with it the audio pipeline's use.
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        break;
    }
    case GST_MESSAGE_EOS: logger_log(audio.logger, LOGGER_INFO, "GStreamer: End-Of-Stream (audio)"); break;
    case GST_MESSAGE_ELEMENT: break;  // the level element's measurements
    default:
        logger_log(audio.logger, LOGGER_DEBUG, "GStreamer unhandled audio bus message: src = %s type = %s", source,
                   GST_MESSAGE_TYPE_NAME(message));
        break;
    }
    // Returning TRUE keeps the watch installed.
    return TRUE;
}

}  // namespace

void audio_renderer_init(logger_t *render_logger, const char *audiosink, const bool *audio_sync,
                         const bool *video_sync, const char *audio_rtp_pipeline) {
    std::lock_guard guard(audio.lock);
    audio.logger = render_logger;
    // The clock reference is released at the end of init, after both pipelines have been given the
    // clock.
    GstClock *clock = gst_system_clock_obtain();
    g_object_set(clock, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr);
    // A null or empty string leaves RTP mode off.
    audio.audio_rtp = audio_rtp_pipeline && *audio_rtp_pipeline;
    if (audio.audio_rtp) g_print("*** Audio RTP mode enabled: sending to %s\n", audio_rtp_pipeline);
    audio.aac = decoder_exists("avdec_aac");
    audio.alac = decoder_exists("avdec_alac");
    // An RTP sender paces nothing: its pipelines never synchronise.
    audio.vsync = !audio.audio_rtp && *video_sync;
    audio.async = !audio.audio_rtp && *audio_sync;
    const std::array<bool, 2> have_decoder = {audio.aac, audio.alac};
    const std::array<bool, 2> sync = {audio.vsync, audio.async};
    for (int i = 0; i < 2; i++) {
        std::string line = launch_line(kinds[i], have_decoder[i], sync[i], audiosink, audio_rtp_pipeline);
        audio.renderer_type[i] = build_pipeline(i, line, clock);
    }
    gst_object_unref(clock);
}

void audio_renderer_start(unsigned char *ct) {
    std::lock_guard guard(audio.lock);
    audio.render_audio = false;
    // Example: ct 8 finds index 0 and ct 2 finds index 1; ct 4 matches nothing, so it is logged,
    // render_audio stays false and the current pipeline is left untouched.
    auto kind = std::find_if(kinds.begin(), kinds.end(), [ct](const pipeline_kind &k) { return k.ct == *ct; });
    if (kind == kinds.end()) {
        logger_log(audio.logger, LOGGER_ERR, "unknown audio compression type ct = %d", *ct);
        return;
    }
    const bool eld = kind->ct == CT_AAC_ELD;
    // The pipeline is still selected when its decoder is missing, but render_audio stays false, so
    // its frames are dropped.
    if (eld ? audio.aac : audio.alac)
        audio.render_audio = true;
    else
        logger_log(audio.logger, LOGGER_INFO, "*** GStreamer libav plugin feature %s is missing, cannot decode %s audio",
                   kind->decoder, kind->codec);
    // AAC-ELD follows the video sync setting and ALAC follows the audio one.
    audio.sync = eld ? audio.vsync : audio.async;
    audio_renderer_s *candidate = audio.renderer_type[kind - kinds.begin()];
    const char *format = kind->format;
    if (audio.renderer) {
        // A new stream of the same type keeps its running pipeline and its base time.
        if (audio.renderer == candidate) return;
        end_pipeline(audio.renderer);
        logger_log(audio.logger, LOGGER_INFO, "changed audio connection, format %s", format);
    } else {
        logger_log(audio.logger, LOGGER_INFO, "start audio connection, format %s", format);
    }
    audio.renderer = candidate;
    gst_element_set_state(candidate->pipeline, GST_STATE_PLAYING);
    // Read after the pipeline is set playing; it becomes the zero point of every frame's
    // timestamp.
    audio.gst_audio_pipeline_base_time = gst_element_get_base_time(candidate->appsrc);
}

void audio_renderer_render_buffer(unsigned char *data, int *data_len, unsigned short *seqnum, uint64_t *ntp_time) {
    std::lock_guard guard(audio.lock);
    if (!audio.render_audio) return;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (audio.sync) {
        // Example: an ntp_time of 1000000500000000 with a base time of 1000000000000000 gives a
        // PTS of 500000000 ns; an earlier ntp_time is logged and dropped rather than wrapping
        // around. Unsynchronised streams leave the PTS unset.
        if (*ntp_time < audio.gst_audio_pipeline_base_time) {
            logger_log(audio.logger, LOGGER_ERR,
                       "*** invalid ntp_time < gst_audio_pipeline_base_time\n%8.6f ntp_time\n%8.6f base_time",
                       static_cast<double>(*ntp_time) / 1e9,
                       static_cast<double>(audio.gst_audio_pipeline_base_time) / 1e9);
            return;
        }
        pts = *ntp_time - audio.gst_audio_pipeline_base_time;
    }
    // An empty frame has no first byte to check and nothing to decode.
    if (!data_len || !audio.renderer || !data || *data_len <= 0) return;
    if (!first_byte_fits(audio.renderer->ct, data[0])) {
        logger_log(audio.logger, LOGGER_ERR, "*** ERROR invalid  audio frame (compression_type %d) skipped ",
                   audio.renderer->ct);
        logger_log(audio.logger, LOGGER_ERR, "***       first byte of invalid frame was  0x%2.2x ", data[0]);
        return;
    }
    // The frame is copied, so the caller keeps its buffer; the push takes over the new GstBuffer.
    GstBuffer *buffer = gst_buffer_new_memdup(data, static_cast<gsize>(*data_len));
    if (audio.sync) GST_BUFFER_PTS(buffer) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(audio.renderer->appsrc), buffer);
}

void audio_renderer_stop() {
    std::lock_guard guard(audio.lock);
    if (!audio.renderer) return;
    end_pipeline(audio.renderer);
    // With no renderer, frames are dropped and the next start logs a fresh start.
    audio.renderer = nullptr;
}

void audio_renderer_set_volume(double volume) {
    std::lock_guard guard(audio.lock);
    // A NaN would pass the clamp and the element's range check alike.
    if (!audio.renderer || std::isnan(volume)) return;
    // Example: 12.0 becomes 10.0 and -1.0 becomes 0.0. The level goes to both pipelines, not only
    // to the one in use.
    audio.volume_level = std::clamp(volume, 0.0, 10.0);
    for (audio_renderer_s *record : audio.renderer_type)
        if (record) g_object_set(record->volume, "volume", audio.volume_level, nullptr);
}

void audio_renderer_set_mute(bool mute) {
    std::lock_guard guard(audio.lock);
    audio.vantorel_muted = mute;
    for (audio_renderer_s *record : audio.renderer_type)
        if (record) g_object_set(record->volume, "mute", static_cast<gboolean>(mute), nullptr);
}

void audio_renderer_flush() {}

void audio_renderer_destroy() {
    // Called before the lock is taken, because audio_renderer_stop takes the lock itself and
    // std::mutex is not recursive.
    audio_renderer_stop();
    std::lock_guard guard(audio.lock);
    for (audio_renderer_s *&record : audio.renderer_type) {
        if (!record) continue;
        // A pipeline left in the ready state by a bus error must reach null too.
        gst_element_set_state(record->pipeline, GST_STATE_NULL);
        gst_object_unref(record->bus);
        gst_object_unref(record->volume);
        gst_object_unref(record->appsrc);
        gst_object_unref(record->pipeline);
        delete record;
        // Nulling the entry means a second destroy, or a later listen, finds no pipeline.
        record = nullptr;
    }
}

unsigned int audio_renderer_listen(void *loop, int id) {
    std::lock_guard guard(audio.lock);
    // Example: an id of 2 or -1 returns 0 without touching any bus.
    if (id < 0 || id >= static_cast<int>(audio.renderer_type.size()) || !audio.renderer_type[id]) return 0;
    return gst_bus_add_watch(audio.renderer_type[id]->bus, gstreamer_audio_pipeline_bus_callback, loop);
}
