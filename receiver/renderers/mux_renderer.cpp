#include "mux_renderer.h"

#include "bounded_run.h"
#include "source_limits.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *video_caps[] = {"video/x-h264,stream-format=(string)byte-stream,alignment=(string)au",
                                      "video/x-h265,stream-format=(string)byte-stream,alignment=(string)au"};
constexpr const char *alac_caps =
    "audio/x-alac,mpegversion=(int)4,channels=(int)2,rate=(int)44100,stream-format=raw,codec_data=(buffer)"
    "00000024616c616300000000000001600010280a0e0200ff00000000000000000000ac44";
constexpr const char *aac_caps =
    "audio/mpeg,mpegversion=(int)4,channels=(int)2,rate=(int)44100,stream-format=raw,codec_data=(buffer)f8e85000";

constexpr int64_t second_ns = 1000000000;
// Samples per frame, as the codec data above says (ALAC's frame length 0x160).
constexpr int64_t alac_frame_samples = 352;
constexpr int64_t aac_frame_samples = 480;
// Audio that starts later than this after the video gets no silence in front:
// the sender's clock, not a pause, is then the likelier cause.
constexpr int64_t max_silence_ns = 10 * second_ns;
// mp4mux writes nothing while one of its inputs has no data, and holds the
// other's frames meanwhile. Audio that lags the video by more than the first
// of these is told absent (a gap event) up to the second, so the file grows
// and memory stays bounded when a session sends no sound.
constexpr int64_t audio_lag_limit_ns = 2 * second_ns;
constexpr int64_t audio_lag_kept_ns = 1 * second_ns;
// Video frames are handed to the muxer in batches of this span: each hand-over
// wakes the muxer's thread, which costs the mirror thread more than the copy.
constexpr int64_t video_batch_ns = second_ns / 2;
// A batch is handed over early once it holds this many frames or bytes, so
// that frames whose times hardly advance cannot pile up here, nor the next
// stages fill with a few large batches: half a second of 60 frames per second
// at 32 Mbit/s stays below both.
constexpr unsigned max_batch_frames = 120;
constexpr size_t max_batch_bytes = 2 << 20;
static_assert(max_batch_frames < source_max_buffers && max_batch_bytes < source_max_bytes,
              "a whole batch must fit into the video source");
// A video frame's time lies at least this far after the one before: less
// than any frame rate's step, more than one unit of the file's time scale.
constexpr int64_t min_frame_step_ns = second_ns / 1000;
// An audio frame's time lies at least this far after the one before: one
// sample, the unit of the audio track's time scale (44.1 kHz, rounded up).
constexpr int64_t min_audio_step_ns = (second_ns + 44099) / 44100;
// Numbers tried past the last one before a recording gives up.
constexpr unsigned max_skipped_numbers = 10000;
// A finish waits for the file's end as long as the muxer's output keeps
// reaching the file sink (a slow disk takes long, and a cut file loses its
// end), and gives up once nothing has reached it for this long.
constexpr GstClockTime finish_stall = 5 * GST_SECOND;
constexpr GstClockTime finish_look = GST_SECOND / 4;
// Then the pipeline is stopped, which waits for a write the file sink is in.
// Once the disk answers that takes milliseconds, and the disk has had
// finish_stall already: a write that has not returned after this is left to
// its thread, with the pipeline, and the file stays as far as it got. So a
// finish ends at most 7 s after anything last reached its file.
constexpr auto finish_close = std::chrono::seconds(2);

constexpr unsigned char ct_alac = 2;

// The elements of one running recording; owned by whoever stops it.
struct mux_pipeline {
    GstElement *pipeline = nullptr;
    GstElement *video_src = nullptr;
    GstElement *audio_src = nullptr;
    GstElement *filesink = nullptr;
    GstBus *bus = nullptr;
    std::string file;
    // What has reached the file sink so far (buffers and events), counted
    // by a probe on its input.
    std::shared_ptr<std::atomic<uint64_t>> output;
    // Video frames not yet handed to the video source, from pending_since on.
    GstBufferList *pending = nullptr;
    int64_t pending_since = 0;
    size_t pending_bytes = 0;
};

// The recording record.
struct mux_recording {
    mux_pipeline elements;
    int64_t base_time = -1;
    int64_t first_video_time = -1;
    int64_t last_video_pts = -1;
    int64_t last_audio_pts = -1;
    bool audio_started = false;
    bool audio_is_alac = false;
    bool video_is_h265 = false;
    // The time up to which the audio track is covered (by frames or gap
    // events), relative to the base time.
    int64_t audio_covered = 0;
};

// The module state; the lock guards all of it and is never held while a
// recording is finished.
struct mux_state {
    std::mutex lock;
    // Recordings taken out of the record and not yet finished; written under
    // the lock, read without it.
    std::atomic<unsigned> finishing{0};
    // Files of recordings started and not yet finished (running or being
    // finished); read without the lock.
    std::atomic<unsigned> unfinished{0};
    std::condition_variable all_finished;
    std::unique_ptr<mux_recording> renderer;
    bool initialized = false;
    bool no_audio = false;
    bool no_video = false;
    bool audio_is_alac = false;
    bool video_is_h265 = false;
    std::string output_filename;
    unsigned file_count = 0;
    logger_t *logger = nullptr;
};

mux_state mux;

const char *codec_part(bool video, bool h265, bool audio, bool alac) {
    if (video && audio) return h265 ? "H265.AAC." : "H264.AAC.";
    if (video) return h265 ? "H265." : "H264.";
    return alac ? "ALAC." : "AAC.";
}

// Whether a recording of that number exists, whatever it holds.
bool number_taken(unsigned count) {
    static const bool kinds[][4] = {{true, false, true, false}, {true, true, true, false}, {true, false, false, false},
                                    {true, true, false, false}, {false, false, true, true}, {false, false, true, false}};
    for (const auto &k : kinds) {
        struct stat st;
        std::string name = mux_renderer_file_name(mux.output_filename, count, k[0], k[1], k[2], k[3]);
        if (lstat(name.c_str(), &st) == 0) return true;
    }
    return false;
}

// Takes the next free number and creates its file exclusively, so that no
// earlier recording (of this run or another) is ever overwritten. Returns the
// name, or nothing after logging why.
std::optional<std::string> create_next_file(bool video, bool audio) {
    for (unsigned tries = 0; tries < max_skipped_numbers; tries++) {
        mux.file_count++;
        if (number_taken(mux.file_count)) continue;
        std::string name = mux_renderer_file_name(mux.output_filename, mux.file_count, video, mux.video_is_h265,
                                                  audio, mux.audio_is_alac);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return name;
        }
        if (errno != EEXIST) {
            logger_log(mux.logger, LOGGER_ERR, "Mux pipeline error: cannot create %s: %s", name.c_str(),
                       strerror(errno));
            return std::nullopt;
        }
    }
    logger_log(mux.logger, LOGGER_ERR, "Mux pipeline error: no free file number after %u", mux.file_count);
    return std::nullopt;
}

void hand_over_video(mux_pipeline &p) {
    if (!p.pending) return;
    gst_app_src_push_buffer_list(GST_APP_SRC(p.video_src), p.pending);
    p.pending = nullptr;
    p.pending_bytes = 0;
}

void release(mux_pipeline &p) {
    for (GstElement *element : {p.video_src, p.audio_src, p.filesink, p.pipeline}) {
        if (element) gst_object_unref(element);
    }
    if (p.bus) gst_object_unref(p.bus);
    p = mux_pipeline{};
}

// Takes the running pipeline out of the record (pushes see none from now on).
std::optional<mux_pipeline> detach_locked() {
    if (!mux.renderer || !mux.renderer->elements.pipeline) return std::nullopt;
    mux_pipeline p = mux.renderer->elements;
    mux.renderer->elements = mux_pipeline{};
    mux.renderer->base_time = -1;
    mux.finishing++;
    return p;
}

GstPadProbeReturn count_output(GstPad *, GstPadProbeInfo *, gpointer data) {
    (*static_cast<std::shared_ptr<std::atomic<uint64_t>> *>(data))->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

void watch_output(mux_pipeline &p) {
    p.output = std::make_shared<std::atomic<uint64_t>>(0);
    GstPad *pad = gst_element_get_static_pad(p.filesink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, count_output, new std::shared_ptr<std::atomic<uint64_t>>(p.output),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<uint64_t>> *>(data); });
    gst_object_unref(pad);
}

// The muxer's end of stream or error; none when its output stalled.
GstMessage *wait_for_end(const mux_pipeline &p) {
    const auto wanted = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    uint64_t seen = p.output->load();
    for (GstClockTime still = 0; still < finish_stall;) {
        if (GstMessage *message = gst_bus_timed_pop_filtered(p.bus, finish_look, wanted)) return message;
        const uint64_t now = p.output->load();
        still = now == seen ? still + finish_look : 0;
        seen = now;
    }
    return nullptr;
}

// Whether the pipeline stopped and was released within finish_close; a
// write that never returns keeps the stop's thread for good, and the
// pipeline is released whenever it returns.
bool stop_within_bound(mux_pipeline p) {
    return bounded_run(
        [p = std::move(p)]() mutable {
            gst_element_set_state(p.pipeline, GST_STATE_NULL);
            release(p);
        },
        finish_close);
}

// End of stream on the sources, then the wait for the muxer to write the
// file's end, and the stop. Runs without the lock, so frames keep flowing
// meanwhile.
void finish(mux_pipeline p) {
    hand_over_video(p);
    if (p.video_src) gst_app_src_end_of_stream(GST_APP_SRC(p.video_src));
    if (p.audio_src) gst_app_src_end_of_stream(GST_APP_SRC(p.audio_src));
    GstMessage *message = wait_for_end(p);
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        logger_log(mux.logger, LOGGER_ERR, "Mux pipeline error: %s", error ? error->message : "");
        g_clear_error(&error);
    }
    const bool ended = message != nullptr;
    if (message) gst_message_unref(message);
    if (!stop_within_bound(p)) {
        logger_log(mux.logger, LOGGER_ERR,
                   "Mux pipeline error: a write to %s does not return: the file is left as far as it got",
                   p.file.c_str());
    } else {
        if (!ended) {
            logger_log(mux.logger, LOGGER_ERR,
                       "Mux pipeline error: nothing reached the file for %u s: its end is not written",
                       static_cast<unsigned>(finish_stall / GST_SECOND));
        }
        logger_log(mux.logger, LOGGER_INFO, "Stopped recording");
    }
    {
        std::lock_guard guard(mux.lock);
        mux.finishing--;
        mux.unfinished--;
    }
    mux.all_finished.notify_all();
}

void set_caps(GstElement *source, const char *text) {
    GstCaps *caps = gst_caps_from_string(text);
    g_object_set(source, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

GstBuffer *timed_buffer(const unsigned char *data, int length, int64_t pts) {
    GstBuffer *buffer = gst_buffer_new_memdup(data, static_cast<gsize>(length));
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(pts);
    return buffer;
}

void add_video(mux_pipeline &p, GstBuffer *buffer, int64_t pts) {
    if (!p.pending) {
        p.pending = gst_buffer_list_new();
        p.pending_since = pts;
    }
    p.pending_bytes += gst_buffer_get_size(buffer);
    gst_buffer_list_add(p.pending, buffer);
    if (pts - p.pending_since >= video_batch_ns || gst_buffer_list_length(p.pending) >= max_batch_frames ||
        p.pending_bytes >= max_batch_bytes) {
        hand_over_video(p);
    }
}

// The buffer time of a frame, or -1 when it lies before the recording's
// start (it cannot be placed, and a wrapped time would break the file).
int64_t buffer_time(mux_recording &r, int64_t t) {
    if (r.base_time < 0) {
        r.base_time = t;
        return 0;
    }
    if (t < r.base_time) {
        logger_log(mux.logger, LOGGER_DEBUG, "Mux renderer: frame %.6f s before the recording's start dropped",
                   static_cast<double>(r.base_time - t) / 1e9);
        return -1;
    }
    return t - r.base_time;
}

// Silence from the first video frame to the first audio frame (zero bytes,
// four per sample frame at 44.1 kHz).
void insert_silence(mux_recording &r, int64_t t) {
    if (r.first_video_time >= t) return;
    int64_t gap = t - r.first_video_time;
    if (gap > max_silence_ns) {
        logger_log(mux.logger, LOGGER_DEBUG, "Audio starts %.2f seconds after video: no silence inserted",
                   static_cast<double>(gap) / 1e9);
        return;
    }
    auto size = static_cast<gsize>(gap * 44100 / second_ns * 4);
    GstBuffer *silence = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (!silence) return;
    gst_buffer_memset(silence, 0, 0, size);
    GST_BUFFER_PTS(silence) = GST_BUFFER_DTS(silence) = 0;
    GST_BUFFER_DURATION(silence) = static_cast<GstClockTime>(gap);
    gst_app_src_push_buffer(GST_APP_SRC(r.elements.audio_src), silence);
    r.audio_covered = std::max(r.audio_covered, gap);
    logger_log(mux.logger, LOGGER_DEBUG, "Inserted %.2f seconds of silence before audio",
               static_cast<double>(gap) / 1e9);
}

// Tells the muxer that audio lagging far behind the video will not come for
// that span, so it writes the video it holds.
void fill_audio_lag(mux_recording &r, int64_t video_time) {
    if (!r.elements.audio_src || video_time - r.audio_covered <= audio_lag_limit_ns) return;
    int64_t until = video_time - audio_lag_kept_ns;
    gst_element_send_event(r.elements.audio_src,
                           gst_event_new_gap(static_cast<GstClockTime>(r.audio_covered),
                                             static_cast<GstClockTime>(until - r.audio_covered)));
    r.audio_covered = until;
}

// Stops the running recording because a codec changed; the codecs just
// announced stay for the next recording.
void replace_locked(const char *message, std::optional<mux_pipeline> &old) {
    logger_log(mux.logger, LOGGER_DEBUG, "%s", message);
    old = detach_locked();
    mux.renderer.reset();
}

} // namespace

std::string mux_renderer_file_name(std::string_view base, unsigned count, bool video, bool h265, bool audio,
                                   bool alac) {
    return std::string(base) + "." + std::to_string(count) + "." + codec_part(video, h265, audio, alac) + "mp4";
}

std::string mux_renderer_launch_line(bool video, bool h265, bool audio, bool alac) {
    std::string line;
    if (video) {
        line += "appsrc name=video_src format=time is-live=true ! queue ! ";
        line += h265 ? "h265parse ! " : "h264parse ! ";
        line += "mux. ";
    }
    if (audio) {
        line += "appsrc name=audio_src format=time is-live=true ! queue ! ";
        if (!alac) line += "aacparse ! queue ! ";
        line += "mux. ";
    }
    line += "mp4mux name=mux fragment-duration=2000 fragment-mode=first-moov-then-finalise ! filesink name=filesink";
    return line;
}

void mux_renderer_init(logger_t *render_logger, const char *filename, bool use_audio, bool use_video) {
    std::lock_guard guard(mux.lock);
    mux.logger = render_logger;
    mux.initialized = false;
    mux.audio_is_alac = false;
    mux.video_is_h265 = false;
    mux.no_audio = !use_audio;
    mux.no_video = !use_video;
    if (mux.no_audio && mux.no_video) {
        logger_log(mux.logger, LOGGER_INFO,
                   "both audio and video rendering are disabled: nothing to record: (not starting mux renderer)");
        return;
    }
    if (mux.no_audio) logger_log(mux.logger, LOGGER_INFO, "audio rendering is disabled: video only will be recorded");
    if (mux.no_video) logger_log(mux.logger, LOGGER_INFO, "video rendering is disabled: audio only will be recorded");
    mux.output_filename = filename;
    mux.file_count = 0;
    mux.initialized = true;
    logger_log(mux.logger, LOGGER_INFO, "Mux renderer initialized: %s", filename);
}

void mux_renderer_choose_video_codec(bool h265) {
    std::optional<mux_pipeline> old;
    {
        std::lock_guard guard(mux.lock);
        if (mux.renderer && mux.renderer->elements.pipeline && mux.renderer->video_is_h265 != h265) {
            replace_locked("Video codec changed, recreating mux renderer", old);
        }
        mux.video_is_h265 = h265;
        logger_log(mux.logger, LOGGER_DEBUG, "Mux renderer video codec: h265=%s", h265 ? "true" : "false");
    }
    if (old) finish(*old);
    mux_renderer_start();
}

void mux_renderer_choose_audio_codec(unsigned char ct) {
    std::optional<mux_pipeline> old;
    const bool alac = ct == ct_alac;
    {
        std::lock_guard guard(mux.lock);
        if (mux.no_audio) return;
        if (mux.renderer && mux.renderer->audio_is_alac != alac) {
            replace_locked("Audio codec changed, recreating mux renderer", old);
        }
        mux.audio_is_alac = alac;
    }
    if (old) finish(*old);
    if (alac) mux_renderer_start();
}

void mux_renderer_start() {
    std::lock_guard guard(mux.lock);
    if (!mux.initialized) return;
    if (mux.renderer && mux.renderer->elements.pipeline) {
        logger_log(mux.logger, LOGGER_DEBUG, "Mux renderer already running");
        return;
    }
    auto record = std::make_unique<mux_recording>();
    record->audio_is_alac = mux.audio_is_alac;
    record->video_is_h265 = mux.video_is_h265;
    const bool video = !mux.no_video && !mux.audio_is_alac;
    const bool audio = !mux.no_audio;
    std::string line = mux_renderer_launch_line(video, mux.video_is_h265, audio, mux.audio_is_alac);
    mux.renderer = std::move(record);
    std::optional<std::string> name = create_next_file(video, audio);
    if (!name) return;
    logger_log(mux.logger, LOGGER_DEBUG, "created Mux pipeline: %s", line.c_str());
    GError *error = nullptr;
    GstElement *parsed = gst_parse_launch(line.c_str(), &error);
    if (error || !parsed) {
        logger_log(mux.logger, LOGGER_ERR, "Mux pipeline error: %s", error ? error->message : "no pipeline");
        g_clear_error(&error);
        if (parsed) gst_object_unref(gst_object_ref_sink(parsed));
        unlink(name->c_str());
        return;
    }
    mux_pipeline &p = mux.renderer->elements;
    p.pipeline = GST_ELEMENT(gst_object_ref_sink(parsed));
    p.filesink = gst_bin_get_by_name(GST_BIN(parsed), "filesink");
    g_object_set(p.filesink, "location", name->c_str(), nullptr);
    p.file = *name;
    watch_output(p);
    if (video) {
        p.video_src = gst_bin_get_by_name(GST_BIN(parsed), "video_src");
        set_caps(p.video_src, video_caps[mux.video_is_h265 ? 1 : 0]);
        source_limits_apply(p.video_src, mux.logger, "recorder video");
    }
    if (audio) {
        p.audio_src = gst_bin_get_by_name(GST_BIN(parsed), "audio_src");
        set_caps(p.audio_src, mux.audio_is_alac ? alac_caps : aac_caps);
        source_limits_apply(p.audio_src, mux.logger, "recorder audio");
    }
    p.bus = gst_element_get_bus(parsed);
    mux.unfinished++;
    gst_element_set_state(parsed, GST_STATE_PLAYING);
    logger_log(mux.logger, LOGGER_INFO, "Started recording to: %s", name->c_str());
}

void mux_renderer_push_video(const unsigned char *data, int length, uint64_t ntp_time) {
    std::lock_guard guard(mux.lock);
    if (mux.no_video || !mux.renderer || !mux.renderer->elements.video_src || !data || length <= 0) return;
    mux_recording &r = *mux.renderer;
    const auto t = static_cast<int64_t>(ntp_time);
    const bool first = r.base_time < 0;
    int64_t pts = buffer_time(r, t);
    if (pts < 0) return;
    // The parser takes a frame with the time of the one before for a part of
    // it and drops the time, which fails the muxer and with it the file.
    if (r.last_video_pts >= 0) pts = std::max(pts, r.last_video_pts + min_frame_step_ns);
    r.last_video_pts = pts;
    if (first) r.first_video_time = t;
    add_video(r.elements, timed_buffer(data, length, pts), pts);
    fill_audio_lag(r, pts);
}

void mux_renderer_push_audio(const unsigned char *data, int length, uint64_t ntp_time) {
    std::lock_guard guard(mux.lock);
    if (mux.no_audio || !mux.renderer || !mux.renderer->elements.audio_src || !data || length <= 0) return;
    mux_recording &r = *mux.renderer;
    // A recording with video starts at its first video frame: that frame
    // carries the parameter sets, and audio placed before it would leave it
    // no time to stand at.
    if (r.elements.video_src && r.first_video_time < 0) return;
    const auto t = static_cast<int64_t>(ntp_time);
    int64_t pts = buffer_time(r, t);
    if (pts < 0) return;
    // A sample's duration in the file is the step to the next one: a frame
    // that does not come after the one before (the receiver's guess of the
    // sender's clock, set right by the sender's first sync, runs backwards)
    // would leave samples without one and the track undecodable.
    if (r.last_audio_pts >= 0 && pts < r.last_audio_pts + min_audio_step_ns) {
        logger_log(mux.logger, LOGGER_DEBUG, "Mux renderer: audio frame at %.6f s, not after the one before, dropped",
                   static_cast<double>(pts) / 1e9);
        return;
    }
    if (!r.audio_started && r.first_video_time >= 0) {
        r.audio_started = true;
        insert_silence(r, t);
    }
    GstBuffer *buffer = timed_buffer(data, length, pts);
    // The last sample has no next one to take its duration from: without
    // its own the muxer writes it with none, or leaves it out.
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>((r.audio_is_alac ? alac_frame_samples : aac_frame_samples) *
                                                            second_ns / 44100);
    gst_app_src_push_buffer(GST_APP_SRC(r.elements.audio_src), buffer);
    r.last_audio_pts = pts;
    r.audio_covered = std::max(r.audio_covered, pts);
}

void mux_renderer_stop() {
    std::optional<mux_pipeline> running;
    {
        std::lock_guard guard(mux.lock);
        running = detach_locked();
        if (!running) return;
        mux.audio_is_alac = false;
        mux.video_is_h265 = false;
    }
    finish(*running);
}

void mux_renderer_destroy() {
    std::optional<mux_pipeline> running;
    {
        std::lock_guard guard(mux.lock);
        // No session starts another recording from now on.
        mux.initialized = false;
        running = detach_locked();
    }
    if (running) finish(*running);
    std::unique_lock guard(mux.lock);
    mux.all_finished.wait(guard, [] { return mux.finishing.load() == 0; });
    mux.renderer.reset();
}

bool mux_renderer_finishing() { return mux.finishing.load() > 0; }

bool mux_renderer_unfinished() { return mux.unfinished.load() > 0; }
