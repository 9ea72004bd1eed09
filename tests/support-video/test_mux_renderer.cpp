// The MP4 recorder with real encoded H.264 and H.265 pushed through its muxing
// pipelines: file names and numbers, codec changes, the silence in front of
// late audio, and a file that grows while no audio comes. The files are read
// back with ffprobe and decoded with ffmpeg.
#include "mux_renderer.h"
#include "video_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

// Sanitizer build: libraries that keep memory for the life of the process
// (see test_video_renderer.cpp); mp4mux of GStreamer 1.22 also drops one
// 4 KB block of a file whose audio track starts late (past the silence bound).
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libx265.so\nleak:libgstisomp4.so\n";
}
// Full unwinding at each allocation, so that the stacks the leak report keeps reach into the
// libraries the suppressions above name.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace video_test;
namespace fs = std::filesystem;

constexpr uint64_t second = 1000000000;
// 1.7e9 seconds in nanoseconds (1.7e18), which still fits in uint64_t, whose limit is about
// 1.8e19.
constexpr uint64_t start_time = 1700000000 * second;  // a sender time
// Integer division gives 33,333,333 ns, so the 30th frame of a push lands at 29 × 33,333,333 =
// 966,666,657 ns after the first.
constexpr uint64_t frame_ns = second / 30;
constexpr uint64_t eld_frame_ns = 480 * second / 44100;
// A silent AAC-ELD frame of a sender.
const std::vector<unsigned char> eld_frame = {0x80, 0x64, 0x0f, 0x84, 0xc8, 0x1f, 0x08};

// Collects everything the command writes to stdout, and returns the text "popen failed" if no pipe
// opens, so a comparison with expected output fails visibly. The exit status from pclose is
// ignored.
std::string run(const std::string &command) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// "codec|frames" per stream, as ffprobe reports them.
std::vector<std::string> streams(const fs::path &file) {
    // With compact=p=0:nk=1, each stream prints on its own line as bare values joined by '|', with
    // no section name or keys, for example "h264|30".
    std::istringstream lines(run("ffprobe -v error -show_entries stream=codec_name,nb_frames -of compact=p=0:nk=1 '" +
                                 file.string() + "'"));
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
}

// "pts|duration|size" of the audio packets.
std::vector<std::string> audio_packets(const fs::path &file) {
    // -select_streams a keeps only the audio packets. A missing time or duration prints as N/A,
    // which later checks look for.
    std::istringstream lines(run("ffprobe -v error -select_streams a -show_entries packet=pts_time,duration_time,size "
                                 "-of compact=p=0:nk=1 '" + file.string() + "'"));
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
}

// What ffmpeg says while it decodes the whole file: nothing for a sound file.
std::string decode_errors(const fs::path &file) {
    // -f null decodes every stream and discards the result. Only messages at error level are
    // printed, and 2>&1 brings them into the captured text.
    return run("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1");
}

std::vector<std::string> files_in(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Sorted, so that comparisons do not depend on directory order. The sort is by text, so a name
    // with "12" would come before one with "2".
    std::sort(names.begin(), names.end());
    return names;
}

class MuxRenderer : public ::testing::Test {
  protected:
    // Encodes once for the whole suite, and both vectors are shared by every test. SetUp then
    // checks for 30 units, so a failed encode stops each test early.
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        h264 = encode("h264", 320, 240, 30, "pattern=ball");
        h265 = encode("h265", 320, 240, 30, "pattern=ball");
    }

    void SetUp() override {
        ASSERT_EQ(h264.size(), 30u);
        ASSERT_EQ(h265.size(), 30u);
        // mkdtemp rewrites the XXXXXX in place, so each test gets a fresh folder and recording
        // numbers start at 1.
        char name[] = "/tmp/mux_renderer_XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        folder = name;
        logger = logger_init();
        logger_set_callback(logger, log_to_list, nullptr);
        logger_set_level(logger, LOGGER_DEBUG);
        // log_lines is cleared under log_mutex, the same lock that readers of the list take.
        std::lock_guard lock(log_mutex);
        log_lines.clear();
    }

    void TearDown() override {
        // The renderer is destroyed before the logger it was given, and the folder goes last with
        // all its recordings.
        mux_renderer_destroy();
        logger_destroy(logger);
        fs::remove_all(folder);
    }

    void init(bool audio, bool video = true) {
        // Every file the renderer makes is named from this base, which gives the "recording.N…mp4"
        // names the tests expect.
        mux_renderer_init(logger, (folder / "recording").c_str(), audio, video);
    }

    static void push_video(const std::vector<test_media::unit> &units, uint64_t first, uint64_t step = frame_ns) {
        for (size_t i = 0; i < units.size(); i++) {
            mux_renderer_push_video(units[i].data(), static_cast<int>(units[i].size()), first + i * step);
        }
    }

    static void push_audio(uint64_t first, int count) {
        for (int i = 0; i < count; i++) {
            // Each frame follows the one before by eld_frame_ns, so 20 frames cover about 0.2177
            // s.
            mux_renderer_push_audio(eld_frame.data(), static_cast<int>(eld_frame.size()), first + i * eld_frame_ns);
        }
    }

    static inline std::vector<test_media::unit> h264;
    static inline std::vector<test_media::unit> h265;
    fs::path folder;
    logger_t *logger = nullptr;
};

TEST_F(MuxRenderer, FileNamesNameWhatIsRecorded) {
    struct name_case {
        unsigned count;
        bool video, h265, audio, alac;
        const char *name;
    };
    // A number comes first, then H264 or H265 when there is video, then ALAC or AAC when there is
    // audio. With video off, the h265 flag has no effect (the cases for 5 and 12).
    const name_case cases[] = {
        {1, true, false, true, false, "rec.1.H264.AAC.mp4"},
        {2, true, true, true, false, "rec.2.H265.AAC.mp4"},
        {3, true, false, false, false, "rec.3.H264.mp4"},
        {4, true, true, false, false, "rec.4.H265.mp4"},
        {5, false, false, true, true, "rec.5.ALAC.mp4"},
        {12, false, true, true, true, "rec.12.ALAC.mp4"},
        {6, false, false, true, false, "rec.6.AAC.mp4"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mux_renderer_file_name("rec", c.count, c.video, c.h265, c.audio, c.alac), c.name);
    }
}

TEST_F(MuxRenderer, LaunchLinesHoldWhatIsRecorded) {
    const std::string tail =
        "mp4mux name=mux fragment-duration=2000 fragment-mode=first-moov-then-finalise ! filesink name=filesink";
    // With AAC the audio branch has aacparse and a second queue. In the ALAC-only case, appsrc
    // feeds the muxer through a queue alone.
    EXPECT_EQ(mux_renderer_launch_line(true, false, true, false),
              "appsrc name=video_src format=time is-live=true ! queue ! h264parse ! mux. "
              "appsrc name=audio_src format=time is-live=true ! queue ! aacparse ! queue ! mux. " + tail);
    EXPECT_EQ(mux_renderer_launch_line(true, true, false, false),
              "appsrc name=video_src format=time is-live=true ! queue ! h265parse ! mux. " + tail);
    EXPECT_EQ(mux_renderer_launch_line(false, false, true, true),
              "appsrc name=audio_src format=time is-live=true ! queue ! mux. " + tail);
}

TEST_F(MuxRenderer, CodecChangeFinishesTheFileAndRecordsTheNewCodecInTheNext) {
    init(false);
    mux_renderer_choose_video_codec(false);
    push_video(h264, start_time);
    mux_renderer_choose_video_codec(true);
    // Starts one second later, so the H.265 times follow the H.264 ones. Each file must hold
    // exactly its own 30 frames.
    push_video(h265, start_time + second);
    mux_renderer_stop();
    EXPECT_TRUE(logged("Video codec changed, recreating mux renderer"));
    ASSERT_EQ(files_in(folder), (std::vector<std::string>{"recording.1.H264.mp4", "recording.2.H265.mp4"}));
    EXPECT_EQ(streams(folder / "recording.1.H264.mp4"), std::vector<std::string>{"h264|30"});
    EXPECT_EQ(streams(folder / "recording.2.H265.mp4"), std::vector<std::string>{"hevc|30"});
    for (const char *name : {"recording.1.H264.mp4", "recording.2.H265.mp4"}) {
        EXPECT_EQ(decode_errors(folder / name), "") << name;
    }
}

TEST_F(MuxRenderer, NumbersOfExistingRecordingsAreSkipped) {
    // Numbers 1 and 2 are taken in advance. The renderer must skip them and go on to 3, and must
    // leave their contents untouched.
    for (const char *name : {"recording.1.ALAC.mp4", "recording.2.H265.AAC.mp4"}) {
        std::ofstream(folder / name) << "an earlier run's recording";
    }
    init(true);
    mux_renderer_choose_video_codec(false);
    push_video(h264, start_time);
    mux_renderer_stop();
    // Choosing a codec again after a stop opens recording 4, even though no frame follows, as the
    // expected listing shows.
    mux_renderer_choose_video_codec(false);
    mux_renderer_stop();
    EXPECT_TRUE(logged("Started recording to: " + (folder / "recording.3.H264.AAC.mp4").string()));
    EXPECT_EQ(files_in(folder), (std::vector<std::string>{"recording.1.ALAC.mp4", "recording.2.H265.AAC.mp4",
                                                          "recording.3.H264.AAC.mp4", "recording.4.H264.AAC.mp4"}));
    for (const char *name : {"recording.1.ALAC.mp4", "recording.2.H265.AAC.mp4"}) {
        std::ifstream file(folder / name);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "an earlier run's recording") << name;
    }
    EXPECT_EQ(streams(folder / "recording.3.H264.AAC.mp4")[0], "h264|30");
}

TEST_F(MuxRenderer, AudioPlacedAgainstTheFirstVideoFrame) {
    struct audio_case {
        const char *name;
        int64_t audio_offset;  // first audio frame, from the first video frame
        bool unplaceable;      // audio frames come before the first video frame and before its time
        std::vector<std::string> first_packets;
    };
    // Silence fills the time from 0 to the first placed audio frame: 0.5 s in the first case and
    // 0.2 s in the second. The packet size grows with the length, since 0.2/0.5 × 88200 = 35280.
    // At 11 s, which is past the ten-second bound, no silence is written.
    const audio_case cases[] = {
        {"half a second late: silence from the start", static_cast<int64_t>(second / 2), false,
         {"0.000000|0.500000|88200", "0.500000|0.010884|7"}},
        {"frames that cannot be placed are dropped", static_cast<int64_t>(second / 5), true,
         {"0.000000|0.200000|35280", "0.200000|0.010884|7"}},
        {"later than ten seconds: no silence", static_cast<int64_t>(11 * second), false, {"11.000000|0.010884|7"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        init(true);
        mux_renderer_choose_audio_codec(8);
        mux_renderer_choose_video_codec(false);
        // The frames span past the first audio frame (12 s when that comes after 11 s).
        const uint64_t step = c.audio_offset > static_cast<int64_t>(second) ? 12 * second / 30 : frame_ns;
        // Audio that overtakes the first video frame (the recording starts
        // with that frame), and audio from before its time.
        if (c.unplaceable) push_audio(start_time + eld_frame_ns, 1);
        // The first video frame goes in alone, so that one audio frame can arrive just before it
        // and another can arrive after it with an earlier time.
        mux_renderer_push_video(h264[0].data(), static_cast<int>(h264[0].size()), start_time);
        if (c.unplaceable) push_audio(start_time - second / 10, 1);
        // In the 11 s case the step is 0.4 s, so the 29 remaining frames run to 11.6 s, past the
        // first audio frame.
        push_video({h264.begin() + 1, h264.end()}, start_time + step, step);
        push_audio(start_time + c.audio_offset, 20);
        mux_renderer_stop();
        auto files = files_in(folder);
        ASSERT_EQ(files.size(), 1u);
        fs::path file = folder / files[0];
        auto packets = audio_packets(file);
        ASSERT_GE(packets.size(), c.first_packets.size());
        // Only the leading packets are compared, since the rest are the plain 7-byte frames.
        packets.resize(c.first_packets.size());
        EXPECT_EQ(packets, c.first_packets);
        // The expected count is 20 frames, plus one silence packet when there is one. The dropped,
        // unplaceable frames add nothing.
        EXPECT_EQ(streams(file), (std::vector<std::string>{"h264|30", "aac|" + std::to_string(20 + (c.first_packets.size() - 1))}));
        EXPECT_EQ(decode_errors(file), "");
        fs::remove(file);
    }
    // The 0.50 message can come only from the first case.
    EXPECT_TRUE(logged("Inserted 0.50 seconds of silence before audio"));
}

TEST_F(MuxRenderer, AudioThatGoesBackInTimeIsDropped) {
    init(true);
    mux_renderer_choose_audio_codec(8);
    mux_renderer_choose_video_codec(false);
    push_video(h264, start_time);
    // The receiver's guess of the sender's clock places the first frame at
    // 0.7 s; the sender's first sync then puts the frames after it from
    // 0.5 s on. One frame also comes twice.
    const uint64_t guessed = start_time + 7 * second / 10;
    push_audio(guessed, 1);
    // These frames start at 0.510884 s and step by 10,884,353 ns. The ones not after 0.7 s are
    // dropped. The first kept frame, k = 19, lands at 0.5 + 19 × 0.010884 ≈ 0.706803 s.
    push_audio(start_time + second / 2 + eld_frame_ns, 25);
    // Its first frame repeats the last of the 25, at 0.5 + 25 × eld_frame_ns.
    push_audio(start_time + second / 2 + 25 * eld_frame_ns, 3);
    mux_renderer_stop();
    const fs::path file = folder / "recording.1.H264.AAC.mp4";
    auto packets = audio_packets(file);
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0], "0.000000|0.700000|123480");
    // The frame at 0.7 s lasts until the next kept frame: 0.706803 − 0.7 = 0.006803 s.
    EXPECT_EQ(packets[1], "0.700000|0.006803|7");
    double last = -1;
    for (const auto &packet : packets) {
        EXPECT_EQ(packet.find("N/A"), std::string::npos) << packet;
        // stod reads only the pts, stopping at the first '|'. Times must rise strictly, so neither
        // the repeated frame nor a frame going backward is left in the file.
        double time = std::stod(packet);
        EXPECT_GT(time, last) << packet;
        last = time;
    }
    EXPECT_EQ(streams(file), (std::vector<std::string>{"h264|30", "aac|" + std::to_string(packets.size())}));
    EXPECT_EQ(decode_errors(file), "");
    EXPECT_TRUE(logged("audio frame at 0.510884 s, not after the one before, dropped"));
}

TEST_F(MuxRenderer, LastAudioFrameKeepsItsDuration) {
    // Without a duration of its own the muxer writes the last frame with
    // none after some counts of frames, and leaves it out after others.
    for (int frames : {5, 6}) {
        SCOPED_TRACE(frames);
        init(true);
        mux_renderer_choose_audio_codec(8);
        mux_renderer_choose_video_codec(false);
        push_video(h264, start_time);
        push_audio(start_time + second / 2, frames);
        mux_renderer_stop();
        const fs::path file = folder / "recording.1.H264.AAC.mp4";
        auto packets = audio_packets(file);
        // One silence packet plus every frame, with the last frame still carrying a duration.
        ASSERT_EQ(packets.size(), static_cast<size_t>(frames + 1));
        EXPECT_EQ(packets.back().find("N/A"), std::string::npos) << packets.back();
        fs::remove(file);
    }
}

TEST_F(MuxRenderer, FileGrowsWhileNoAudioComes) {
    init(true);
    mux_renderer_choose_video_codec(false);
    const fs::path file = folder / "recording.1.H264.AAC.mp4";
    // Ten seconds of video, and no audio frame.
    for (int round = 0; round < 10; round++) push_video(h264, start_time + round * second);
    // Waits while the recording is still running: the file must gain bytes even though the audio
    // track never receives a frame.
    EXPECT_TRUE(eventually([&] { return fs::file_size(file) > 0; }, 20s)) << "the muxer holds the video";
    mux_renderer_stop();
    // nb_frames is N/A for the empty audio track.
    EXPECT_EQ(streams(file), (std::vector<std::string>{"h264|300", "aac|N/A"}));
    EXPECT_EQ(decode_errors(file), "");
}

TEST_F(MuxRenderer, NothingIsRecordedWithBothMediaOff) {
    init(false, false);
    mux_renderer_choose_video_codec(false);
    mux_renderer_choose_audio_codec(2);
    push_video(h264, start_time);
    mux_renderer_stop();
    EXPECT_TRUE(logged("both audio and video rendering are disabled: nothing to record"));
    // Choosing codecs and pushing frames must leave the folder empty.
    EXPECT_TRUE(files_in(folder).empty());
}

} // namespace
