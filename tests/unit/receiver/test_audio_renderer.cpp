// The audio renderer with real GStreamer pipelines. The sink text given to the
// renderer ends in a file sink that appends 16-bit PCM, so each test sees
// exactly what the decoder produced after volume and mute.
#include "audio_renderer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned char CT_ALAC = 2;
constexpr unsigned char CT_AAC = 4;
constexpr unsigned char CT_AAC_ELD = 8;
constexpr size_t ALAC_FRAME_SAMPLES = 352;  // per channel, as the ALAC configuration declares
constexpr size_t ELD_FRAME_SAMPLES = 480;   // frame length of the AAC-ELD configuration
constexpr size_t BYTES_PER_SAMPLE = 4;      // stereo S16

// MSB-first bit packer for hand-written codec frames.
class BitWriter {
public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
            used_++;
        }
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
};

// One ALAC frame of 352 stereo samples in the format's uncompressed ("escape")
// form: a channel-pair element with raw 16-bit samples, then the end tag.
std::vector<uint8_t> alac_frame(std::span<const int16_t> interleaved) {
    BitWriter w;
    w.put(1, 3);   // channel pair element
    w.put(0, 4);   // element instance
    w.put(0, 12);  // unused header bits
    w.put(0, 1);   // no sample count: the configured frame length
    w.put(0, 2);   // no shifted-off bytes
    w.put(1, 1);   // not compressed
    for (int16_t s : interleaved) w.put(static_cast<uint16_t>(s), 16);
    w.put(7, 3);  // end element
    return w.bytes();
}

// A silent AAC-ELD frame: the implied channel pair with 32 scale-factor bands
// all in the zero codebook, no mid/side, no TNS. Its first byte is 0x80, as in
// senders' frames.
std::vector<uint8_t> silent_eld_frame() {
    BitWriter w;
    w.put(32, 6);  // max_sfb
    w.put(0, 2);   // ms_mask_present
    for (int channel = 0; channel < 2; channel++) {
        w.put(100, 8);  // global gain
        w.put(0, 4);    // section codebook: zero
        w.put(31, 5);   // section length escape ...
        w.put(1, 5);    // ... 31 + 1 = 32 bands
        w.put(0, 1);    // no TNS
    }
    return w.bytes();
}

// Distinct, moderate samples (room for a gain of 10 without clipping).
std::vector<int16_t> test_pcm(size_t frames, int seed) {
    std::vector<int16_t> pcm(frames * ALAC_FRAME_SAMPLES * 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<int16_t>(static_cast<int>((i * 37 + seed * 101) % 6001) - 3000);
    return pcm;
}

// Raw AAC-LC frames from Debian's encoder.
std::vector<std::vector<uint8_t>> encode_aac_lc(int count) {
    GError *error = nullptr;
    std::string line = "audiotestsrc num-buffers=" + std::to_string(count) +
                       " ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! appsink name=out sync=false";
    GstElement *pipeline = gst_parse_launch(line.c_str(), &error);
    EXPECT_EQ(error, nullptr);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<std::vector<uint8_t>> frames;
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstMapInfo map;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        frames.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return frames;
}

uint64_t realtime_now_ns() { return static_cast<uint64_t>(g_get_real_time()) * 1000; }

class AudioRendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override {
        out_path_ = testing::TempDir() + "audio_renderer_" + std::to_string(getpid()) + "_" +
                    testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcm";
        std::filesystem::remove(out_path_);
        logger_ = logger_init();
        logger_set_level(logger_, LOGGER_DEBUG);
        logger_set_callback(logger_, &AudioRendererTest::log_callback, this);
    }

    void TearDown() override {
        if (initialised_) {
            // The volume and mute state outlive the pipelines; leave them as found.
            unsigned char ct = CT_ALAC;
            audio_renderer_start(&ct);
            audio_renderer_set_volume(1.0);
            audio_renderer_set_mute(false);
            audio_renderer_destroy();
        }
        logger_destroy(logger_);
        std::filesystem::remove(out_path_);
    }

    void init(bool audio_sync = false, bool video_sync = false, const std::string &sink = "") {
        std::string text = sink.empty() ? pcm_sink() : sink;
        audio_renderer_init(logger_, text.c_str(), &audio_sync, &video_sync, "");
        initialised_ = true;
    }

    std::string pcm_sink() const {
        return "audioconvert ! audio/x-raw,format=S16LE,layout=interleaved ! filesink buffer-mode=unbuffered append=true location=" +
               out_path_;
    }

    static void start(unsigned char ct) { audio_renderer_start(&ct); }

    static void render(const std::vector<uint8_t> &frame, uint64_t time = 0) {
        std::vector<uint8_t> copy = frame;
        int len = static_cast<int>(copy.size());
        unsigned short seq = 0;
        audio_renderer_render_buffer(copy.data(), &len, &seq, &time);
    }

    static void render_alac(std::span<const int16_t> pcm) {
        for (size_t i = 0; i < pcm.size(); i += ALAC_FRAME_SAMPLES * 2)
            render(alac_frame(pcm.subspan(i, ALAC_FRAME_SAMPLES * 2)));
    }

    size_t output_size() const {
        std::error_code ec;
        auto size = std::filesystem::file_size(out_path_, ec);
        return ec ? 0 : static_cast<size_t>(size);
    }

    // Waits until the sink has written at least `bytes`, then returns all
    // samples written so far.
    std::vector<int16_t> wait_for_output(size_t bytes) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output_size() < bytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(out_path_, std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> samples(raw.size() / 2);
        memcpy(samples.data(), raw.data(), samples.size() * 2);
        return samples;
    }

    // Fresh ALAC frames decode exactly, after the `written` samples already out.
    void expect_alac_plays_after(size_t written, int seed) const {
        std::vector<int16_t> pcm = test_pcm(3, seed);
        render_alac(pcm);
        std::vector<int16_t> out = wait_for_output((written + pcm.size()) * 2);
        ASSERT_EQ(out.size(), written + pcm.size());
        EXPECT_EQ(std::vector<int16_t>(out.begin() + static_cast<long>(written), out.end()), pcm);
    }

    // Nothing more arrives within a short while.
    void expect_no_more_output(size_t bytes) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(output_size(), bytes);
    }

    bool logged(int level, const std::string &message) {
        std::lock_guard guard(lock_);
        for (const auto &[l, m] : lines_)
            if (l == level && m == message) return true;
        return false;
    }

    int count_logged(const std::string &prefix) {
        std::lock_guard guard(lock_);
        int n = 0;
        for (const auto &line : lines_)
            if (line.second.rfind(prefix, 0) == 0) n++;
        return n;
    }

    std::string out_path_;
    logger_t *logger_ = nullptr;

private:
    static void log_callback(void *cls, int level, const char *message) {
        auto *self = static_cast<AudioRendererTest *>(cls);
        std::lock_guard guard(self->lock_);
        self->lines_.emplace_back(level, message);
    }

    bool initialised_ = false;
    std::mutex lock_;
    std::vector<std::pair<int, std::string>> lines_;
};

std::vector<int16_t> scaled(std::span<const int16_t> pcm, double gain) {
    std::vector<int16_t> out;
    for (int16_t s : pcm) out.push_back(static_cast<int16_t>(s * gain));
    return out;
}

// Equal within one step (the volume element's integer rounding).
void expect_near_samples(std::span<const int16_t> actual, std::span<const int16_t> expected) {
    ASSERT_EQ(actual.size(), expected.size());
    size_t bad = 0;
    for (size_t i = 0; i < actual.size(); i++)
        if (std::abs(actual[i] - expected[i]) > 1) bad++;
    EXPECT_EQ(bad, 0u) << "samples off by more than one step";
}

// The AAC decoder writes floats, which the pipeline dithers on the way to 16
// bits: silence comes out as values of at most one step.
void expect_silence(std::span<const int16_t> samples) {
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) <= 1; }));
}

struct LaunchCase {
    const char *name;
    bool audio_sync;
    bool video_sync;
    const char *rtp;
    const char *eld_line;
    const char *alac_line;
};

class LaunchLines : public AudioRendererTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchLines, AreBuiltFromSinkSyncAndRtpTexts) {
    const LaunchCase &c = GetParam();
    audio_renderer_init(logger_, "autoaudiosink", &c.audio_sync, &c.video_sync, c.rtp);
    audio_renderer_destroy();
    EXPECT_TRUE(logged(LOGGER_DEBUG, "Audio format 1: AAC-ELD 44100/2"));
    EXPECT_TRUE(logged(LOGGER_DEBUG, "Audio format 2: ALAC 44100/16/2"));
    EXPECT_TRUE(logged(LOGGER_DEBUG, std::string("GStreamer audio pipeline 1: \"") + c.eld_line + "\""));
    EXPECT_TRUE(logged(LOGGER_DEBUG, std::string("GStreamer audio pipeline 2: \"") + c.alac_line + "\""));
}


INSTANTIATE_TEST_SUITE_P(
    AudioRenderer, LaunchLines,
    ::testing::Values(
        LaunchCase{"Defaults", false, true, "",
                   "appsrc name=audio_source ! queue ! avdec_aac ! audioconvert ! audioresample quality=10 ! "
                   "volume name=volume ! level ! autoaudiosink sync=true",
                   "appsrc name=audio_source ! queue ! avdec_alac ! audioconvert ! audioresample quality=10 ! "
                   "volume name=volume ! level ! autoaudiosink sync=false"},
        LaunchCase{"AudioSyncOnly", true, false, "",
                   "appsrc name=audio_source ! queue ! avdec_aac ! audioconvert ! audioresample quality=10 ! "
                   "volume name=volume ! level ! autoaudiosink sync=false",
                   "appsrc name=audio_source ! queue ! avdec_alac ! audioconvert ! audioresample quality=10 ! "
                   "volume name=volume ! level ! autoaudiosink sync=true"},
        LaunchCase{"RtpOutputIgnoresSinkAndSync", true, true, "! udpsink host=127.0.0.1 port=5004",
                   "appsrc name=audio_source ! queue ! avdec_aac ! audioconvert ! audioresample quality=10 ! "
                   "volume name=volume ! audioconvert ! audio/x-raw,format=S16BE,rate=44100,channels=2 ! "
                   "rtpL16pay ! udpsink host=127.0.0.1 port=5004",
                   "appsrc name=audio_source ! queue ! avdec_alac ! audioconvert ! audioresample quality=10 ! "
                   "volume name=volume ! audioconvert ! audio/x-raw,format=S16BE,rate=44100,channels=2 ! "
                   "rtpL16pay ! udpsink host=127.0.0.1 port=5004"}),
    [](const auto &info) { return std::string(info.param.name); });

using AudioRendererPipelines = AudioRendererTest;

TEST_F(AudioRendererPipelines, AlacFramesDecodeToTheSamplesSent) {
    init();
    start(CT_ALAC);
    EXPECT_TRUE(logged(LOGGER_INFO, "start audio connection, format ALAC 44100/16/2"));
    std::vector<int16_t> pcm = test_pcm(30, 1);
    render_alac(pcm);
    std::vector<int16_t> out = wait_for_output(pcm.size() * 2);
    EXPECT_EQ(out, pcm);
}

TEST_F(AudioRendererPipelines, AacEldPipelineDecodesFramesAndDropsForeignOnes) {
    init();
    start(CT_AAC_ELD);
    EXPECT_TRUE(logged(LOGGER_INFO, "start audio connection, format AAC-ELD 44100/2"));
    const int frames = 20;
    for (int i = 0; i < frames; i++) render(silent_eld_frame());
    std::vector<int16_t> out = wait_for_output(frames * ELD_FRAME_SAMPLES * BYTES_PER_SAMPLE);
    ASSERT_EQ(out.size(), frames * ELD_FRAME_SAMPLES * 2);
    expect_silence(out);

    // A first byte no AAC-ELD frame has, and raw AAC-LC frames (a sender that
    // streams the wrong flavour), never reach the decoder.
    std::vector<uint8_t> wrong = silent_eld_frame();
    wrong[0] = 0x83;
    render(wrong);
    EXPECT_TRUE(logged(LOGGER_ERR, "*** ERROR invalid  audio frame (compression_type 8) skipped "));
    EXPECT_TRUE(logged(LOGGER_ERR, "***       first byte of invalid frame was  0x83 "));
    std::vector<std::vector<uint8_t>> lc = encode_aac_lc(5);
    ASSERT_FALSE(lc.empty());
    for (const auto &frame : lc) render(frame);
    EXPECT_EQ(count_logged("*** ERROR invalid  audio frame"), 1 + static_cast<int>(lc.size()));
    expect_no_more_output(out.size() * 2);
}

TEST_F(AudioRendererPipelines, EmptyFramesAreIgnored) {
    init();
    start(CT_ALAC);
    render({});
    unsigned short seq = 0;
    uint64_t time = 0;
    audio_renderer_render_buffer(nullptr, nullptr, &seq, &time);
    std::vector<int16_t> pcm = test_pcm(2, 2);
    render_alac(pcm);
    EXPECT_EQ(wait_for_output(pcm.size() * 2), pcm);
    EXPECT_EQ(count_logged("*** ERROR"), 0);
}

TEST_F(AudioRendererPipelines, CodecSwitchEndsThePreviousPipeline) {
    init();
    start(CT_AAC_ELD);
    for (int i = 0; i < 4; i++) render(silent_eld_frame());
    wait_for_output(4 * ELD_FRAME_SAMPLES * BYTES_PER_SAMPLE);

    // Same type again: the pipeline keeps running, nothing is logged.
    start(CT_AAC_ELD);
    EXPECT_EQ(count_logged("changed audio connection"), 0);
    EXPECT_EQ(count_logged("start audio connection"), 1);

    start(CT_ALAC);
    EXPECT_TRUE(logged(LOGGER_INFO, "changed audio connection, format ALAC 44100/16/2"));
    // The AAC-ELD pipeline is closed: its share of the output is final.
    const size_t eld_samples = output_size() / 2;
    std::vector<int16_t> pcm = test_pcm(10, 3);
    render_alac(pcm);
    std::vector<int16_t> out = wait_for_output((eld_samples + pcm.size()) * 2);
    ASSERT_EQ(out.size(), eld_samples + pcm.size());
    expect_silence(std::span(out).first(eld_samples));
    EXPECT_EQ(std::vector<int16_t>(out.begin() + static_cast<long>(eld_samples), out.end()), pcm);

    // An ELD frame now meets the ALAC pipeline's check.
    render(silent_eld_frame());
    EXPECT_TRUE(logged(LOGGER_ERR, "*** ERROR invalid  audio frame (compression_type 2) skipped "));
}

TEST_F(AudioRendererPipelines, UnknownCompressionTypeDropsFramesAndKeepsThePipeline) {
    init();
    start(CT_ALAC);
    std::vector<int16_t> first = test_pcm(3, 4);
    render_alac(first);
    wait_for_output(first.size() * 2);

    start(CT_AAC);
    EXPECT_TRUE(logged(LOGGER_ERR, "unknown audio compression type ct = 4"));
    for (const auto &frame : encode_aac_lc(3)) render(frame);
    render_alac(first);  // nothing is decoded while the stream's type is unknown
    expect_no_more_output(first.size() * 2);
    EXPECT_EQ(count_logged("*** ERROR invalid"), 0);

    start(CT_ALAC);  // the ALAC pipeline was never left
    EXPECT_EQ(count_logged("changed audio connection"), 0);
    expect_alac_plays_after(first.size(), 5);
}

TEST_F(AudioRendererPipelines, StopEndsPlaybackAndStartResumesIt) {
    init();
    start(CT_ALAC);
    std::vector<int16_t> first = test_pcm(3, 6);
    render_alac(first);
    wait_for_output(first.size() * 2);

    audio_renderer_stop();
    audio_renderer_stop();  // nothing in use: no effect
    render_alac(first);
    expect_no_more_output(first.size() * 2);

    start(CT_ALAC);
    EXPECT_EQ(count_logged("start audio connection"), 2);
    expect_alac_plays_after(first.size(), 7);
}

TEST_F(AudioRendererPipelines, VolumeChangesOnlyWhilePlayingAndIsClamped) {
    init();
    audio_renderer_set_volume(0.5);  // no stream: lost
    start(CT_ALAC);
    std::vector<int16_t> pcm = test_pcm(2, 8);
    size_t written = 0;
    auto play = [&](double gain) {
        render_alac(pcm);
        written += pcm.size();
        std::vector<int16_t> out = wait_for_output(written * 2);
        ASSERT_EQ(out.size(), written);
        expect_near_samples(std::span(out).last(pcm.size()), scaled(pcm, gain));
    };
    play(1.0);
    audio_renderer_set_volume(0.5);
    play(0.5);

    // The level set during a stream stays for the next one.
    audio_renderer_stop();
    audio_renderer_set_volume(2.0);  // lost again
    start(CT_ALAC);
    play(0.5);

    audio_renderer_set_volume(25.0);
    play(10.0);
    audio_renderer_set_volume(-3.0);
    play(0.0);
    audio_renderer_set_volume(std::nan(""));
    play(0.0);
}

TEST_F(AudioRendererPipelines, MuteAppliesAtOnceAndCarriesOverToLaterPipelines) {
    // Muted before the pipelines exist (audio off, or not yet built).
    audio_renderer_set_mute(true);
    init();
    start(CT_ALAC);
    std::vector<int16_t> pcm = test_pcm(2, 9);
    const std::vector<int16_t> silence(pcm.size(), 0);
    size_t written = 0;
    auto play = [&](const std::vector<int16_t> &expected) {
        render_alac(pcm);
        written += pcm.size();
        std::vector<int16_t> out = wait_for_output(written * 2);
        ASSERT_EQ(out.size(), written);
        EXPECT_EQ(std::vector<int16_t>(out.end() - static_cast<long>(pcm.size()), out.end()), expected);
    };
    play(silence);
    audio_renderer_set_mute(false);
    play(pcm);
    audio_renderer_set_mute(true);
    play(silence);

    // Set while no pipeline is in use: the next stream starts muted, and so
    // does the other pipeline after a codec switch.
    audio_renderer_stop();
    audio_renderer_set_mute(false);
    audio_renderer_set_mute(true);
    start(CT_ALAC);
    play(silence);
    start(CT_AAC_ELD);
    audio_renderer_set_mute(false);
    start(CT_ALAC);
    play(pcm);
}

TEST_F(AudioRendererPipelines, SynchronisedPipelineTimesFramesFromTheBaseTime) {
    init(false, true);  // the AAC-ELD pipeline synchronises
    start(CT_AAC_ELD);
    render(silent_eld_frame(), 1'000'000'000);  // long before the pipeline started
    EXPECT_EQ(count_logged("*** invalid ntp_time < gst_audio_pipeline_base_time"), 1);

    const uint64_t first = realtime_now_ns() + 300'000'000;
    const uint64_t frame_ns = ELD_FRAME_SAMPLES * 1'000'000'000ULL / 44100;
    const int frames = 10;
    for (int i = 0; i < frames; i++) render(silent_eld_frame(), first + i * frame_ns);
    std::vector<int16_t> out = wait_for_output(frames * ELD_FRAME_SAMPLES * BYTES_PER_SAMPLE);
    EXPECT_EQ(out.size(), frames * ELD_FRAME_SAMPLES * 2);
    // The sink held the frames until their time came.
    EXPECT_GE(realtime_now_ns(), first + (frames - 1) * frame_ns);
}

TEST_F(AudioRendererPipelines, FramesHeldFarAheadFillABoundedSourceThatWarnsOncePerStream) {
    init(false, true);  // the AAC-ELD pipeline synchronises
    const char *warning = "GStreamer audio source full: dropping its oldest frames";
    const uint64_t frame_ns = ELD_FRAME_SAMPLES * 1'000'000'000ULL / 44100;
    for (int stream = 1; stream <= 2; stream++) {
        start(CT_AAC_ELD);
        // One frame on time: the stream runs and its source has run empty.
        size_t written = output_size();
        render(silent_eld_frame(), realtime_now_ns() + 50'000'000);
        wait_for_output(written + ELD_FRAME_SAMPLES * BYTES_PER_SAMPLE);
        // The sink holds the first of these for an hour: tiny frames, far
        // more of them than the source may hold.
        const uint64_t later = realtime_now_ns() + 3600'000'000'000ULL;
        for (int i = 0; i < 3000; i++) render(silent_eld_frame(), later + i * frame_ns);
        EXPECT_EQ(count_logged(warning), stream);
        audio_renderer_stop();
    }
    EXPECT_TRUE(logged(LOGGER_WARNING, warning));
}

TEST_F(AudioRendererPipelines, BusErrorQuitsTheMainLoopAndWatchesCanBeReinstalled) {
    init(false, false, "filesink location=/nonexistent-folder/audio.pcm");
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    EXPECT_EQ(audio_renderer_listen(loop, 2), 0u);
    EXPECT_EQ(audio_renderer_listen(loop, -1), 0u);
    std::vector<unsigned int> watches = {audio_renderer_listen(loop, 0), audio_renderer_listen(loop, 1)};
    EXPECT_NE(watches[0], 0u);
    EXPECT_NE(watches[1], 0u);

    start(CT_ALAC);  // the sink cannot open its file
    bool timed_out = false;
    unsigned int timeout = g_timeout_add_seconds(
        20,
        [](gpointer data) {
            *static_cast<bool *>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    // The watch quits the loop; the time-out only guards the test.
    g_main_loop_run(loop);
    if (timed_out) g_main_loop_quit(loop);
    EXPECT_FALSE(timed_out);
    if (!timed_out) g_source_remove(timeout);
    EXPECT_EQ(count_logged("GStreamer error (audio): "), 1);

    // A rebuilt main loop installs the watches again.
    for (unsigned int id : watches) g_source_remove(id);
    for (int i = 0; i < 2; i++) {
        unsigned int id = audio_renderer_listen(loop, i);
        EXPECT_NE(id, 0u);
        g_source_remove(id);
    }
    g_main_loop_unref(loop);
}

}  // namespace
