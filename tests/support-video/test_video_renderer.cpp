// The video renderer with real encoded H.264, H.265 and JPEG media pushed
// through its GStreamer pipelines: decoded frames, size reports, snapshots,
// timing, the control operations, the bus watch and what a decoder is given
// after its error.
#include "http_files.h"
#include "player_registry.h"
#include "video_test_support.h"

#include <gst/base/gstbasesrc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

// Sanitizer build: libraries that keep memory for the life of the process.
// GLib's quark table outgrows the block its library constructor allocated and
// drops it unfreed (readers may still hold it); only the constructor's stack
// names it (tests/lsan.supp), and only a full unwind shows that. Fontconfig
// (under the cover-art text overlay) and the x265 encoder (test media) keep
// their own caches.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libx265.so\n";
}
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace video_test;

// Each line of text as the renderer logs it before parsing.
std::vector<std::string> launch_lines() {
    std::vector<std::string> lines;
    std::lock_guard lock(log_mutex);
    for (const auto &line : log_lines) {
        if (line.rfind("GStreamer video pipeline ", 0) != 0) continue;
        auto open = line.find('"');
        lines.push_back(line.substr(open + 1, line.size() - open - 2));
    }
    return lines;
}

TEST_F(VideoRenderer, LaunchLinesAreBuiltFromTheOptions) {
    struct launch_case {
        const char *name;
        renderer_options options;
        std::vector<std::string> lines;
    };
    renderer_options plain;
    plain.sink_options = " enable-last-sample=false";
    plain.sync = true;
    plain.h265 = true;
    renderer_options software = plain;
    software.decoder = "avdec_h264";
    software.sync = false;
    renderer_options flipped_with_art;
    flipped_with_art.flip[0] = 3;
    flipped_with_art.flip[1] = 1;
    flipped_with_art.coverart = true;
    renderer_options rtp;
    rtp.rtp = "config-interval=1 ! fakesink";
    const launch_case cases[] = {
        {"sink options and video sync, both codecs", plain,
         {"appsrc name=video_source ! queue ! h264parse ! decodebin ! videoconvert ! videoscale ! fakesink "
          "name=fakesink_h264 enable-last-sample=false sync=true",
          "appsrc name=video_source ! queue ! h265parse ! decodebin ! videoconvert ! videoscale ! fakesink "
          "name=fakesink_h265 enable-last-sample=false sync=true"}},
        {"named decoder follows the codec", software,
         {"appsrc name=video_source ! queue ! h264parse ! avdec_h264 ! videoconvert ! videoscale ! fakesink "
          "name=fakesink_h264 enable-last-sample=false sync=false",
          "appsrc name=video_source ! queue ! h265parse ! avdec_h265 ! videoconvert ! videoscale ! fakesink "
          "name=fakesink_h265 enable-last-sample=false sync=false"}},
        {"flip and rotation, cover art last", flipped_with_art,
         {"appsrc name=video_source ! queue ! h264parse ! decodebin ! videoflip "
          "video-direction=GST_VIDEO_ORIENTATION_90R ! videoconvert ! videoscale ! fakesink name=fakesink_h264 "
          "sync=false",
          "appsrc name=video_source ! jpegdec  ! videoflip video-direction=GST_VIDEO_ORIENTATION_90R ! "
          "videoconvert ! videoscale !  imagefreeze allow-replace=TRUE ! textoverlay name=metadata_overlay ! "
          "fakesink name=fakesink_jpeg sync=true"}},
        {"RTP output instead of a sink", rtp,
         {"appsrc name=video_source ! queue ! h264parse ! rtph264pay config-interval=1 ! fakesink"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        init(c.options);
        EXPECT_EQ(launch_lines(), c.lines);
        video_renderer_destroy();
    }
}

TEST_F(VideoRenderer, FlipAndRotationChooseTheOrientation) {
    struct flip_case {
        int32_t flip, rotation;
        const char *word;
    };
    const flip_case cases[] = {
        {0, 0, nullptr}, {0, 1, "90L"},     {0, 2, "90R"},     {3, 0, "180"},  {3, 1, "90R"},   {3, 2, "90L"},
        {4, 0, "VERT"},  {4, 1, "UR_LL"},   {4, 2, "UL_LR"},   {5, 0, "HORIZ"}, {5, 1, "UL_LR"}, {5, 2, "UR_LL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.flip) + "/" + std::to_string(c.rotation));
        {
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        renderer_options options;
        options.flip[0] = c.flip;
        options.flip[1] = c.rotation;
        init(options);
        auto lines = launch_lines();
        ASSERT_EQ(lines.size(), 1u);
        if (c.word) {
            EXPECT_NE(lines[0].find(std::string("decodebin ! videoflip video-direction=GST_VIDEO_ORIENTATION_") +
                                    c.word + " ! videoconvert"),
                      std::string::npos);
        } else {
            EXPECT_EQ(lines[0].find("videoflip"), std::string::npos);
        }
        video_renderer_destroy();
    }
}

TEST_F(VideoRenderer, DecodesH264AndWritesTheSnapshot) {
    auto units = encode("h264", 320, 240, 10, solid(teal));
    ASSERT_EQ(units.size(), 10u);
    stdout_capture out;
    init({});
    int n = 0, d = 0;
    EXPECT_FALSE(vantorel_display_size(&n, &d));
    EXPECT_FALSE(vantorel_snapshot(snapshot_path.c_str()));
    ASSERT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), 0);
    EXPECT_TRUE(logged("*** codec is h264: geometry is (w,h)=(320,240) (source); (x,y)=(0,0); (w,h)=(320,240)"));
    render(units);
    ASSERT_TRUE(out.wait_for("VANTOREL|FRAME|320|240\n"));
    EXPECT_TRUE(logged("Begin streaming to GStreamer video pipeline"));
    ASSERT_TRUE(vantorel_display_size(&n, &d));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(d, 3);

    ppm picture = snapshot();
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
    EXPECT_EQ(picture.file_size, 15u + 320 * 240 * 3);
    EXPECT_TRUE(all_pixels_near(picture, teal));
    // The size is reported once, not for every frame.
    auto text = out.text();
    EXPECT_EQ(text.find("VANTOREL|FRAME|"), text.rfind("VANTOREL|FRAME|"));

    EXPECT_FALSE(vantorel_snapshot("/nonexistent-folder/snap.ppm"));
    EXPECT_FALSE(vantorel_snapshot(""));
}

TEST_F(VideoRenderer, ReportsASizeChange) {
    auto landscape = encode("h264", 320, 240, 5, solid(teal));
    auto portrait = encode("h264", 240, 320, 5, solid(orange));
    stdout_capture out;
    init({});
    ASSERT_NO_FATAL_FAILURE(mirror(landscape, out, 320, 240));
    render(portrait);
    ASSERT_TRUE(out.wait_for("VANTOREL|FRAME|240|320\n"));
    int n = 0, d = 0;
    ASSERT_TRUE(eventually([&] { return vantorel_display_size(&n, &d) && n == 3 && d == 4; }));
    ASSERT_TRUE(eventually([&] {
        ppm picture;
        return vantorel_snapshot(snapshot_path.c_str()) && read_ppm(snapshot_path, picture) &&
               all_pixels_near(picture, orange);
    }));
}

TEST_F(VideoRenderer, H265IsRefusedWithoutItsPipeline) {
    init({});
    EXPECT_EQ(video_renderer_choose_codec_and_size(false, true, 320, 240, 0, 0, 320, 240), -1);
    EXPECT_TRUE(logged("video is h265 but the -h265 option was not used"));
    // Cover art was not prepared either.
    EXPECT_EQ(video_renderer_choose_codec_and_size(true, false, 0, 0, 0, 0, 0, 0), -1);
}

TEST_F(VideoRenderer, StopsAndSwitchesFromH264ToH265AfterARebuild) {
    auto h264 = encode("h264", 320, 240, 5, solid(teal));
    auto h265 = encode("h265", 256, 144, 5, solid(orange));
    ASSERT_FALSE(h265.empty());
    stdout_capture out;
    renderer_options options;
    options.h265 = true;
    init(options);
    ASSERT_NO_FATAL_FAILURE(mirror(h264, out, 320, 240));
    // Another codec while one is in use is refused; the same one is accepted again.
    EXPECT_EQ(video_renderer_choose_codec_and_size(false, true, 256, 144, 0, 0, 256, 144), -1);
    EXPECT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), 0);

    video_renderer_stop();
    ASSERT_TRUE(out.wait_for("VANTOREL|IDLE\n"));
    int n = 0, d = 0;
    EXPECT_FALSE(vantorel_display_size(&n, &d));
    EXPECT_FALSE(vantorel_snapshot(snapshot_path.c_str()));

    // The main loop's rebuild: destroy, init, start.
    video_renderer_destroy();
    init(options);
    ASSERT_NO_FATAL_FAILURE(mirror(h265, out, 256, 144, true));
    EXPECT_TRUE(all_pixels_near(snapshot(), orange));
}

TEST_F(VideoRenderer, ReportsTheSameSizeAgainAfterStopAndRebuild) {
    auto first = encode("h264", 320, 240, 5, solid(teal));
    auto second = encode("h264", 320, 240, 5, solid(orange));
    stdout_capture out;
    init({});
    ASSERT_NO_FATAL_FAILURE(mirror(first, out, 320, 240));
    video_renderer_stop();
    video_renderer_destroy();
    init({});
    ASSERT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), 0);
    render(second);
    // The size was forgotten at the stop, so the same size is reported again.
    ASSERT_TRUE(eventually([&] {
        auto text = out.text();
        return text.find("VANTOREL|FRAME|320|240\n") != text.rfind("VANTOREL|FRAME|320|240\n");
    }));
    EXPECT_TRUE(all_pixels_near(snapshot(), orange));
}

TEST_F(VideoRenderer, PauseHoldsFramesUntilResume) {
    auto first = encode("h264", 320, 240, 5, solid(teal));
    auto second = encode("h264", 160, 120, 5, solid(orange));
    stdout_capture out;
    init({});
    ASSERT_NO_FATAL_FAILURE(mirror(first, out, 320, 240));
    std::this_thread::sleep_for(200ms);
    video_renderer_pause();
    EXPECT_TRUE(logged("video renderer pause: "));
    render(second);
    EXPECT_FALSE(out.wait_for("VANTOREL|FRAME|160|120\n", 500ms));
    video_renderer_resume();
    EXPECT_TRUE(logged("video renderer resumed: state "));
    EXPECT_TRUE(out.wait_for("VANTOREL|FRAME|160|120\n"));
}

TEST_F(VideoRenderer, ReturnsTheShortfallOfATimeBeforeTheBaseTime) {
    auto units = encode("h264", 320, 240, 10, solid(teal));
    stdout_capture out;
    renderer_options options;
    options.sync = true;
    init(options);
    int length = static_cast<int>(units[0].size());
    int count = 1;
    // Before any pipeline is selected there is no base time: nothing to adjust.
    uint64_t early = 1;
    EXPECT_EQ(video_renderer_render_buffer(units[0].data(), &length, &count, &early), 0u);

    ASSERT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), 0);
    uint64_t before = now_ns();
    uint64_t shortfall = video_renderer_render_buffer(units[0].data(), &length, &count, &early);
    // The base time lies on the real-time clock, near now.
    EXPECT_GT(shortfall + early, before - 10'000'000'000ull);
    EXPECT_LT(shortfall + early, now_ns() + 1'000'000'000ull);
    EXPECT_TRUE(logged("*** invalid ntp_time < gst_video_pipeline_base_time"));

    // The caller raises its offset by the shortfall and presents again: the
    // frames then carry their times and show.
    uint64_t time = early + shortfall;
    for (auto &u : units) {
        int size = static_cast<int>(u.size());
        EXPECT_EQ(video_renderer_render_buffer(u.data(), &size, &count, &time), 0u);
        time += 33'000'000;
    }
    EXPECT_TRUE(out.wait_for("VANTOREL|FRAME|320|240\n"));
}

TEST_F(VideoRenderer, DropsBuffersWithoutAStartCode) {
    stdout_capture out;
    init({});
    ASSERT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), 0);
    unsigned char garbage[] = {0x17, 0x00, 0x00, 0x01, 0x65};
    int length = sizeof(garbage);
    int count = 1;
    uint64_t time = now_ns();
    EXPECT_EQ(video_renderer_render_buffer(garbage, &length, &count, &time), 0u);
    EXPECT_TRUE(logged("*** ERROR decryption of video packet failed "));
    int empty = 0;
    EXPECT_EQ(video_renderer_render_buffer(garbage, &empty, &count, &time), 0u);
    EXPECT_FALSE(out.wait_for("VANTOREL|FRAME", 300ms));
}

TEST_F(VideoRenderer, StatusLinesOnlyInEmbeddedMode) {
    auto units = encode("h264", 320, 240, 5, solid(teal));
    init({});
    {
        stdout_capture out;
        video_renderer_stop();
        // Also without any picture shown.
        EXPECT_EQ(out.text(), "VANTOREL|IDLE\n");
    }
    video_renderer_destroy();
    unsetenv("VANTOREL_EMBEDDED");
    stdout_capture out;
    init({});
    ASSERT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), 0);
    render(units);
    std::this_thread::sleep_for(500ms);
    video_renderer_stop();
    EXPECT_EQ(out.text().find("VANTOREL"), std::string::npos);
    // Without the probe no frame is kept.
    EXPECT_FALSE(vantorel_snapshot(snapshot_path.c_str()));
}

TEST_F(VideoRenderer, BusErrorQuitsTheMainLoop) {
    auto units = encode("h264", 320, 240, 10, solid(teal));
    renderer_options options;
    options.converter = "identity error-after=3 ! videoconvert";
    init(options);
    EXPECT_EQ(video_renderer_listen(nullptr, 1), 0u);
    EXPECT_EQ(video_renderer_listen(nullptr, -1), 0u);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    guint watch = video_renderer_listen(loop, 0);
    ASSERT_NE(watch, 0u);
    bool timed_out = false;
    guint guard = g_timeout_add_seconds(
        20, +[](gpointer flag) -> gboolean {
            *static_cast<bool *>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    ASSERT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), 0);
    render(units);
    g_main_loop_run(loop);
    EXPECT_FALSE(timed_out);
    if (!timed_out) g_source_remove(guard);
    g_source_remove(watch);
    g_main_loop_unref(loop);
    EXPECT_TRUE(logged("GStreamer error (video): identity"));
    EXPECT_TRUE(logged("videosink element (renderer 0: h264)  identified as: fakesink_h264"));
}

// The first FFmpeg decoder the pipelines add (decodebin adds it on the
// streaming thread once the stream's caps are known): counts the buffers that
// reach its sink pad. The one numbered fail_at is held until release(), then
// makes the decoder post an error on the streaming thread, as a decoder that
// fails on an access unit does, and goes on into it.
class failing_decoder {
  public:
    failing_decoder()
        : signal_(g_signal_lookup("element-added", GST_TYPE_BIN)),
          hook_(g_signal_add_emission_hook(signal_, 0, added, this, nullptr)) {}
    ~failing_decoder() {
        release();
        g_signal_remove_emission_hook(signal_, hook_);
    }
    void release() { released_ = true; }

    std::atomic<int> reached{0};
    std::atomic<int> fail_at{-1};
    std::atomic<bool> error_posted{false};

  private:
    static gboolean added(GSignalInvocationHint *, guint, const GValue *values, gpointer data) {
        auto *self = static_cast<failing_decoder *>(data);
        auto *element = GST_ELEMENT(g_value_get_object(&values[1]));
        GstElementFactory *factory = gst_element_get_factory(element);
        if (!factory || !g_str_has_prefix(GST_OBJECT_NAME(factory), "avdec_") || self->watching_.exchange(true)) {
            return TRUE;
        }
        GstPad *pad = gst_element_get_static_pad(element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, arrived, self, nullptr);
        gst_object_unref(pad);
        return TRUE;
    }

    static GstPadProbeReturn arrived(GstPad *pad, GstPadProbeInfo *, gpointer data) {
        auto *self = static_cast<failing_decoder *>(data);
        if (self->reached++ != self->fail_at) return GST_PAD_PROBE_OK;
        eventually([self] { return self->released_.load(); });
        GST_ELEMENT_ERROR(GST_PAD_PARENT(pad), STREAM, DECODE, (nullptr), ("failed on an access unit"));
        self->error_posted = true;
        return GST_PAD_PROBE_OK;
    }

    guint signal_;
    gulong hook_;
    std::atomic<bool> watching_{false};
    std::atomic<bool> released_{false};
};

// A decoder that posted an error may be in a state where the next access unit
// crashes it: from its error until the rebuild no unit reaches it, neither
// those waiting in the queue nor those pushed after; the rebuilt pipeline plays.
TEST_F(VideoRenderer, NoUnitReachesAFailedDecoderUntilTheRebuild) {
    struct row {
        const char *codec;
        bool h265;
    };
    for (auto [codec, h265] : {row{"h264", false}, row{"h265", true}}) {
        SCOPED_TRACE(codec);
        auto first = encode(codec, 320, 240, 5, solid(teal));
        auto more = encode(codec, 320, 240, 5, solid(orange));
        auto next = encode(codec, 256, 144, 5, solid(orange));
        stdout_capture out;
        renderer_options options;
        options.h265 = h265;
        failing_decoder decoder;
        init(options);
        ASSERT_NO_FATAL_FAILURE(mirror(first, out, 320, 240, h265));
        const int failing = static_cast<int>(first.size());
        ASSERT_TRUE(eventually([&] { return decoder.reached == failing; }));
        decoder.fail_at = failing;
        // The first unit is held at the decoder while the others queue behind it.
        render(more);
        decoder.release();
        ASSERT_TRUE(eventually([&] { return decoder.error_posted.load(); }));
        render(more);
        EXPECT_FALSE(eventually([&] { return decoder.reached > failing + 1; }, 500ms));

        // The main loop's rebuild.
        video_renderer_stop();
        video_renderer_destroy();
        EXPECT_EQ(decoder.reached, failing + 1);
        init(options);
        ASSERT_NO_FATAL_FAILURE(mirror(next, out, 256, 144, h265));
        EXPECT_TRUE(all_pixels_near(snapshot(), orange));
        video_renderer_stop();
        video_renderer_destroy();
    }
}

TEST_F(VideoRenderer, ShowsAndCyclesTheCoverArtPicture) {
    auto art = encode("jpeg", 64, 48, 1, solid(orange));
    auto next = encode("jpeg", 48, 64, 1, solid(teal));
    auto h264 = encode("h264", 320, 240, 2, solid(teal));
    ASSERT_EQ(art.size(), 1u);
    stdout_capture out;
    renderer_options options;
    options.coverart = true;
    init(options);
    EXPECT_EQ(video_renderer_cycle(), -1);
    ASSERT_EQ(video_renderer_choose_codec_and_size(true, false, 0, 0, 0, 0, 0, 0), 0);
    int length = static_cast<int>(art[0].size());
    video_renderer_display_jpeg(art[0].data(), &length);
    ASSERT_TRUE(out.wait_for("VANTOREL|FRAME|64|48\n"));
    EXPECT_TRUE(all_pixels_near(snapshot(), orange));
    video_renderer_set_track_metadata("Song & Dance", "Artist", nullptr);

    // Mirroring does not replace the picture, nor reaches its pipeline.
    EXPECT_EQ(video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240), -1);
    render(h264);

    ASSERT_EQ(video_renderer_cycle(), 0);
    EXPECT_TRUE(out.wait_for("VANTOREL|IDLE\n"));
    length = static_cast<int>(next[0].size());
    video_renderer_display_jpeg(next[0].data(), &length);
    ASSERT_TRUE(out.wait_for("VANTOREL|FRAME|48|64\n"));
    EXPECT_EQ(out.text().find("VANTOREL|FRAME|320|240"), std::string::npos);
}

// Counts the buffers a sink of this name renders, from the base sink's debug
// lines (the renderer keeps its elements to itself).
struct rendered_counter {
    explicit rendered_counter(const char *sink) : sink_(sink) {
        gst_debug_set_threshold_for_name("basesink", GST_LEVEL_DEBUG);
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(count, this, nullptr);
    }
    ~rendered_counter() {
        gst_debug_remove_log_function(count);
        gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
        gst_debug_set_threshold_for_name("basesink", GST_LEVEL_NONE);
    }
    int frames() const { return frames_.load(); }

  private:
    static void count(GstDebugCategory *category, GstDebugLevel, const gchar *, const gchar *, gint, GObject *object,
                      GstDebugMessage *message, gpointer data) {
        auto *self = static_cast<rendered_counter *>(data);
        if (strcmp(gst_debug_category_get_name(category), "basesink") != 0 || !GST_IS_ELEMENT(object)) return;
        if (strcmp(GST_ELEMENT_NAME(object), self->sink_) != 0) return;
        if (g_str_has_prefix(gst_debug_message_get(message), "rendering object")) self->frames_++;
    }
    const char *sink_;
    std::atomic<int> frames_{0};
};

TEST_F(VideoRenderer, CoverArtPictureIsRepeatedAtAFrameRateNotAsFastAsPossible) {
    auto art = encode("jpeg", 64, 48, 1, solid(orange));
    renderer_options options;
    options.coverart = true;
    init(options);
    rendered_counter counter("fakesink_jpeg");
    ASSERT_EQ(video_renderer_choose_codec_and_size(true, false, 0, 0, 0, 0, 0, 0), 0);
    const auto shown = std::chrono::steady_clock::now();
    int length = static_cast<int>(art[0].size());
    video_renderer_display_jpeg(art[0].data(), &length);
    ASSERT_TRUE(eventually([&] { return counter.frames() >= 25; }));
    // imagefreeze repeats the picture at 25 frames per second when its sink
    // syncs to the clock: 25 frames take about a second. A sink that does not
    // sync takes millions in that time, and a whole core.
    const auto elapsed = std::chrono::steady_clock::now() - shown;
    EXPECT_GE(elapsed, 700ms) << counter.frames() << " frames";
}

TEST_F(VideoRenderer, CoverArtIsNotShownDuringMirroring) {
    auto art = encode("jpeg", 64, 48, 1, solid(orange));
    auto h264 = encode("h264", 320, 240, 5, solid(teal));
    stdout_capture out;
    renderer_options options;
    options.coverart = true;
    init(options);
    ASSERT_NO_FATAL_FAILURE(mirror(h264, out, 320, 240));
    EXPECT_EQ(video_renderer_choose_codec_and_size(true, false, 0, 0, 0, 0, 0, 0), -1);
    int length = static_cast<int>(art[0].size());
    video_renderer_display_jpeg(art[0].data(), &length);
    EXPECT_EQ(video_renderer_cycle(), -1);
    EXPECT_FALSE(out.wait_for("VANTOREL|FRAME|64|48", 300ms));
}

// Pipelines that cannot be built or started end the process with exit code 1.
class VideoRendererDeathTest : public VideoRenderer {};

TEST_F(VideoRendererDeathTest, UnusablePipelinesEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    renderer_options missing;
    missing.sink = "nosuchvideosink";
    EXPECT_EXIT(init(missing), ::testing::ExitedWithCode(1), "no element");
    renderer_options not_ready;
    not_ready.sink_options = " state-error=null-to-ready";
    EXPECT_EXIT(init(not_ready), ::testing::ExitedWithCode(1), "Failed to initialize GStreamer video renderer 1");
    renderer_options not_playing;
    not_playing.sink_options = " state-error=ready-to-paused";
    EXPECT_EXIT(
        {
            init(not_playing);
            video_renderer_choose_codec_and_size(false, false, 320, 240, 0, 0, 320, 240);
        },
        ::testing::ExitedWithCode(1), "video pipeline failed to go into playing state");
}

// The HLS player has no application source: a critical warning (such as one
// of an end of stream sent to a missing source) ends the test.
TEST_F(VideoRenderer, HlsPlayerPlaysToItsEndAndReportsItOnce) {
    auto units = encode("h264", 320, 240, 15, solid(teal));
    ASSERT_FALSE(units.empty());
    // A stream file served here stands in for the peer's address.
    std::string path = snapshot_path + ".h264";
    {
        std::ofstream file(path, std::ios::binary);
        for (const auto &u : units) file.write(reinterpret_cast<const char *>(u.data()), std::streamsize(u.size()));
    }
    http_file_server web(std::filesystem::path(path).parent_path());
    std::string uri = web.address_of(path);
    GLogLevelFlags fatal = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    stdout_capture out;
    const int32_t flip[2] = {0, 0};
    video_renderer_init(logger, "vrender-test", flip, "h264parse", "", "decodebin", "videoconvert", "fakesink",
                        " sync=true ! ignored=1", false, false, false, false, 2, uri.c_str());
    video_renderer_start();
    EXPECT_TRUE(logged("Will use GStreamer playbin version 2 to play HLS streamed video"));
    EXPECT_TRUE(out.wait_for("playbin_videosink property: \"sync\" \"true\""));
    EXPECT_EQ(out.text().find("ignored"), std::string::npos);

    double duration = 0, position = 0, seek_start = 0, seek_duration = 0;
    float rate = -1;
    bool empty = false, full = false;
    video_get_playback_info(&duration, &position, &seek_start, &seek_duration, &rate, &empty, &full);
    EXPECT_EQ(rate, 0.0f);  // paused until it buffered, or here until resumed
    EXPECT_EQ(video_renderer_eos_watch(), hls_end::none);

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    guint watch = video_renderer_listen(loop, 0);
    ASSERT_NE(watch, 0u);
    struct watch_state {
        GMainLoop *loop;
        bool ended = false;
        bool played = false;
    } state{loop};
    guint poll = g_timeout_add(
        20, +[](gpointer data) -> gboolean {
            auto *s = static_cast<watch_state *>(data);
            double d, p, a, b;
            float r = 0;
            bool e, f;
            video_get_playback_info(&d, &p, &a, &b, &r, &e, &f);
            s->played = s->played || r == 1.0f;
            if (video_renderer_eos_watch() == hls_end::none) return G_SOURCE_CONTINUE;
            s->ended = true;
            g_main_loop_quit(s->loop);
            return G_SOURCE_REMOVE;
        },
        &state);
    guint guard = g_timeout_add_seconds(
        20, +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    video_renderer_resume();
    g_main_loop_run(loop);
    EXPECT_TRUE(state.ended);
    EXPECT_TRUE(state.played);
    if (state.ended) g_source_remove(guard);
    else g_source_remove(poll);
    g_source_remove(watch);
    g_main_loop_unref(loop);
    EXPECT_EQ(video_renderer_eos_watch(), hls_end::none);
    EXPECT_TRUE(logged("GStreamer: End-Of-Stream (video)"));

    video_renderer_hls_ready();
    video_renderer_pause();
    video_renderer_resume();
    video_renderer_stop();
    video_renderer_destroy();
    g_log_set_always_fatal(fatal);
    std::filesystem::remove(path);
}

// A short video as a peer's come: a media playlist of one MPEG-TS segment,
// both served by `web`. The playlist's address.
std::string write_video_file(const http_file_server &web, const std::string &path, int frames) {
    std::string line = "videotestsrc num-buffers=" + std::to_string(frames) +
                       " ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc tune=zerolatency "
                       "speed-preset=ultrafast ! h264parse ! mpegtsmux ! filesink location=" + path + ".ts";
    GstElement *pipeline = gst_parse_launch(line.c_str(), nullptr);
    if (!pipeline) return {};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool written = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end) gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    std::ofstream(path) << "#EXTM3U\n#EXT-X-TARGETDURATION:" << frames / 30 + 1 << "\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:"
                        << frames / 30.0 << ",\n" << web.address_of(path + ".ts") << "\n#EXT-X-ENDLIST\n";
    return written ? web.address_of(path) : std::string();
}

struct playback {
    double duration = 0, position = 0, seek_start = 0, seek_duration = 0;
    float rate = 0;
};

playback playback_info() {
    playback info;
    bool empty = false, full = false;
    video_get_playback_info(&info.duration, &info.position, &info.seek_start, &info.seek_duration, &info.rate,
                            &empty, &full);
    return info;
}

// Runs the default main context, where the player's bus watch lives, until
// the condition holds.
bool pump_until(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s) {
    return eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return condition();
    }, limit);
}

// A time as the player's lines print it (h:mm:ss.nnnnnnnnn), in ns.
int64_t printed_time(const std::string &text) {
    unsigned h = 0, m = 0, s = 0, ns = 0;
    if (sscanf(text.c_str(), "%u:%u:%u.%u", &h, &m, &s, &ns) != 4) return -1;
    return ((int64_t{h} * 60 + m) * 60 + s) * int64_t{GST_SECOND} + ns;
}

class HlsPlayer : public VideoRenderer {
  protected:
    void SetUp() override {
        VideoRenderer::SetUp();
        video_path = snapshot_path + ".m3u8";
        loop = g_main_loop_new(nullptr, FALSE);
    }
    void TearDown() override {
        if (watch) g_source_remove(watch);
        g_main_loop_unref(loop);
        VideoRenderer::TearDown();
        std::filesystem::remove(video_path);
        std::filesystem::remove(video_path + ".ts");
    }
    // The player (playbin3 unless another version is asked for) for the
    // address and the start position the client asked for, not started yet.
    void make_player(const std::string &uri, float start_seconds, unsigned playbin_version = 3) {
        const int32_t flip[2] = {0, 0};
        video_renderer_init(logger, "vrender-test", flip, "h264parse", "", "decodebin", "videoconvert", "fakesink",
                            " sync=true", false, false, false, false, playbin_version, uri.c_str());
        video_renderer_set_start(start_seconds);
    }
    // The player started (paused until it has data) with its bus watch.
    void start_player(const std::string &uri, float start_seconds) {
        make_player(uri, start_seconds);
        video_renderer_start();
        watch = video_renderer_listen(loop, 0);
        ASSERT_NE(watch, 0u);
    }
    void destroy_player() {
        if (watch) g_source_remove(watch);
        watch = 0;
        video_renderer_destroy();
    }
    // Starts the player until it has read its seekable range (it says so on
    // reaching playing). playbin3's demuxer of GStreamer 1.22.0 now and then
    // gives up on a video of one segment it downloaded whole before exposing
    // its streams, more often on a busy machine (hls_demuxer_give_up.h); the
    // receiver then hands the video to a new player, and so does this, as
    // often as the receiver does.
    bool start_player_until_seekable(const std::string &uri, float start_seconds, stdout_capture &out) {
        constexpr int hand_overs = 10;
        for (int started = 0; started <= hand_overs; started++) {
            start_player(uri, start_seconds);
            if (!watch) return false;
            hls_end end = hls_end::none;
            bool seekable = pump_until([&] {
                if (end == hls_end::none) end = video_renderer_eos_watch();
                return end != hls_end::none || out.text().find("Seeking is ENABLED") != std::string::npos;
            });
            if (end != hls_end::demuxer_gave_up) return seekable && end == hls_end::none;
            destroy_player();
        }
        return false;
    }
    std::string video_path;
    http_file_server web{std::filesystem::temp_directory_path()};
    GMainLoop *loop = nullptr;
    guint watch = 0;
};

TEST_F(HlsPlayer, StartPositionIsSeekedToOnlyWithinTheSeekableRange) {
    std::string uri = write_video_file(web, video_path, 90);
    ASSERT_FALSE(uri.empty());
    struct start_case {
        float seconds;
        bool seeked;
    };
    for (const auto c : {start_case{1.5f, true}, start_case{60.0f, false}}) {
        SCOPED_TRACE(c.seconds);
        stdout_capture out;
        // On reaching playing the player reads its seekable range, then seeks.
        ASSERT_TRUE(start_player_until_seekable(uri, c.seconds, out));
        ASSERT_TRUE(pump_until([] { return playback_info().rate == 1.0f; }));
        playback info = playback_info();
        EXPECT_EQ(info.seek_start, 0.0);
        EXPECT_NEAR(info.seek_duration, 3.0, 0.1);
        EXPECT_EQ(out.text().find("seek to hls_requested_start_position 0:00:01.500000000\n") != std::string::npos,
                  c.seeked);
        if (c.seeked) {
            // The seek is made on the player's own thread, soon after.
            EXPECT_TRUE(pump_until([] { return playback_info().position >= 1.5; }));
        } else {
            // Outside the range: the video plays from its start.
            EXPECT_EQ(out.text().find("seek to hls_requested_start_position"), std::string::npos);
            EXPECT_LT(info.position, 1.0);
        }
        destroy_player();
    }
}

TEST_F(HlsPlayer, ScrubStaysWithinTheKnownDuration) {
    std::string uri = write_video_file(web, video_path, 90);
    ASSERT_FALSE(uri.empty());
    stdout_capture out;
    // playbin, whose scrubs are made at once: playbin3 spaces its seeks by
    // seconds, longer than this video lasts.
    make_player(uri, 0, 2);
    // A scrub before the player can tell its duration waits until it can.
    video_renderer_seek(1.0f);
    EXPECT_EQ(out.text().find("SCRUB"), std::string::npos);
    video_renderer_start();
    watch = video_renderer_listen(loop, 0);
    ASSERT_NE(watch, 0u);
    ASSERT_TRUE(pump_until([] {
        playback info = playback_info();
        return info.rate == 1.0f && info.position >= 1.0;
    }));
    EXPECT_NE(out.text().find("SCRUB: seek to 1.000000 secs =  0:00:01.000000000"), std::string::npos) << out.text();

    // Each scrub line: the position asked for, the target and the duration;
    // the seek is made on the player's own thread, which says so.
    auto scrub = [&](float seconds) {
        size_t before = out.text().size();
        video_renderer_seek(seconds);
        EXPECT_TRUE(eventually([&] { return out.text().find("\nseek succeeded\n", before) != std::string::npos; }))
            << out.text().substr(before);
        std::string text = out.text().substr(before);
        char target[32] = {}, duration[32] = {};
        float asked = -1;
        EXPECT_EQ(sscanf(text.c_str(), "SCRUB: seek to %f secs =  %31[^,], duration = %31s", &asked, target, duration),
                  3)
            << text;
        EXPECT_EQ(asked, seconds);
        return std::pair{printed_time(target), printed_time(duration)};
    };
    // 0 s seeks to the first microsecond, and the video plays from there.
    auto [start, duration] = scrub(0.0f);
    EXPECT_EQ(start, 1000);
    EXPECT_NEAR(static_cast<double>(duration), 3e9, 0.1e9);
    EXPECT_TRUE(pump_until([] {
        double position = playback_info().position;
        return position >= 0 && position < 0.5;
    }, 2s));
    // Past the end seeks to a microsecond before it: the video ends at once.
    auto [end, same_duration] = scrub(100.0f);
    EXPECT_EQ(same_duration, duration);
    EXPECT_EQ(end, duration - 1000);
    EXPECT_TRUE(pump_until([] { return video_renderer_eos_watch() != hls_end::none; }, 2s));
}

// Keeps the last HLS player the renderer made: GStreamer's tracing reports
// every new element.
std::atomic<GstElement *> newest_player{nullptr};

struct PlayerTracer {
    GstTracer parent;
};
struct PlayerTracerClass {
    GstTracerClass parent_class;
};
G_DEFINE_TYPE(PlayerTracer, player_tracer, GST_TYPE_TRACER)
static void player_tracer_class_init(PlayerTracerClass *) {}
static void player_tracer_init(PlayerTracer *) {}

void note_player(GstTracer *, GstClockTime, GstElement *element) {
    if (g_str_has_prefix(GST_OBJECT_NAME(element), "hls-playbin")) newest_player = element;
}

TEST_F(HlsPlayer, VolumeIsKeptWithinTheRangeOfThePlayer) {
    static GstTracer *tracer = [] {
        auto *made = static_cast<GstTracer *>(g_object_new(player_tracer_get_type(), nullptr));
        gst_tracing_register_hook(made, "element-new", G_CALLBACK(note_player));
        return made;
    }();
    ASSERT_NE(tracer, nullptr);
    auto volume = [] {
        double value = -1;
        g_object_get(newest_player.load(), "volume", &value, nullptr);
        return value;
    };
    const int32_t flip[2] = {0, 0};
    auto make_player = [&] {
        newest_player = nullptr;
        video_renderer_init(logger, "vrender-test", flip, "h264parse", "", "decodebin", "videoconvert", "fakesink", "",
                            false, false, false, false, 3, "http://127.0.0.1:9/nonexistent.mkv");
        ASSERT_NE(newest_player.load(), nullptr);
    };
    make_player();
    struct volume_case {
        double asked, applied;
    };
    for (const auto c : {volume_case{0.5, 0.5}, volume_case{-1, 0}, volume_case{12, 10}}) {
        SCOPED_TRACE(c.asked);
        video_renderer_hls_set_volume(c.asked);
        EXPECT_EQ(volume(), c.applied);
    }
    // The next player starts at the volume applied last.
    video_renderer_destroy();
    make_player();
    EXPECT_EQ(volume(), 10.0);
}


// A source of web and file addresses alike, as GIO's is with GVfs installed.
struct MixedSource {
    GstBaseSrc parent;
};
struct MixedSourceClass {
    GstBaseSrcClass parent;
};
GType mixed_source_get_type();
void mixed_source_uri_init(gpointer iface, gpointer) {
    auto *handler = static_cast<GstURIHandlerInterface *>(iface);
    handler->get_type = [](GType) { return GST_URI_SRC; };
    handler->get_protocols = [](GType) -> const gchar *const * {
        static const gchar *const protocols[] = {"http", "file", nullptr};
        return protocols;
    };
    handler->get_uri = [](GstURIHandler *) -> gchar * { return nullptr; };
    handler->set_uri = [](GstURIHandler *, const gchar *, GError **) -> gboolean { return TRUE; };
}
G_DEFINE_TYPE_WITH_CODE(MixedSource, mixed_source, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, mixed_source_uri_init))
void mixed_source_init(MixedSource *) {}
void mixed_source_class_init(MixedSourceClass *klass) {
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "mixed", "Source", "web and file", "tests");
}

// No address but a web one finds a source, also once the plugins the
// receiver's own pipelines load (queue's, udpsink's) have registered their
// elements again, and a source that takes web addresses besides others goes.
TEST_F(VideoRenderer, OnlyWebAddressesFindASourceAfterEveryPluginLoad) {
    ASSERT_TRUE(gst_plugin_register_static(
        GST_VERSION_MAJOR, GST_VERSION_MINOR, "mixedsource", "web and file source",
        [](GstPlugin *plugin) { return gst_element_register(plugin, "mixedsrc", GST_RANK_PRIMARY + 10, mixed_source_get_type()); },
        "1.0", "LGPL", "tests", "tests", "tests"));
    player_registry_prepare();
    for (const char *name : {"queue", "udpsink", "filesink", "h264parse", "playbin", "playbin3"}) {
        GstElement *element = gst_element_factory_make(name, nullptr);
        ASSERT_NE(element, nullptr) << name;
        gst_object_unref(element);
    }
    struct source_case {
        const char *address, *source;
    };
    for (const auto c : {source_case{"file:///etc/hostname", ""}, source_case{"fd://0", ""},
                         source_case{"udp://127.0.0.1:5000", ""}, source_case{"data:text/plain,x", ""},
                         source_case{"http://127.0.0.1/a.m3u8", "souphttpsrc"}}) {
        SCOPED_TRACE(c.address);
        GstElement *element = gst_element_make_from_uri(GST_URI_SRC, c.address, nullptr, nullptr);
        EXPECT_STREQ(element ? GST_OBJECT_NAME(gst_element_get_factory(element)) : "", c.source);
        if (element) gst_object_unref(element);
    }
}

} // namespace
