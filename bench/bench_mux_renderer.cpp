// The MP4 recorder's cost on the mirror thread: a 1080p60 H.264 stream handed
// frame by frame to the program's video_process (the engine callback, with the
// video renderer decoding into fakesink), paced at 60 frames per second, with
// recording off and on in alternate rounds of the same run. The figures are
// the processor time the mirror thread spends in one video_process call (its
// thread clock, so time while other threads have the processor is not
// counted): the median and the mean. Prints "name: value unit".
#include "compat.h"
#include "encoded_video.h"
#include "engine_callbacks.h"
#include "logger.h"
#include "mux_renderer.h"
#include "options.h"
#include "taviro.h"
#include "video_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <time.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using test_media::unit;

constexpr int frames = 600;
constexpr int fps = 60;
constexpr int rounds = 4;
constexpr uint64_t first_time = 1700000000ull * 1000000000ull;

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct call_times {
    double median = 0;  // seconds
    double mean = 0;
};

// The time of each video_process call for the whole stream, pushed in real time.
call_times mirror_thread_times(raop_callback_set &callbacks, std::vector<unit> &stream) {
    init_video_renderer();
    callbacks.video_set_codec_and_size(nullptr, 1, 1920, 1080, 0, 0, 1920, 1080);
    std::vector<double> calls;
    auto start = clock_type::now();
    for (int i = 0; i < frames; i++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * i / fps));
        unit &u = stream[static_cast<size_t>(i)];
        video_frame_info frame{};
        frame.data = u.data();
        frame.data_len = static_cast<int32_t>(u.size());
        frame.nal_count = 1;
        frame.ntp_time_remote = first_time + static_cast<uint64_t>(i) * 1000000000ull / fps;
        double before = thread_seconds();
        callbacks.video_process(nullptr, nullptr, &frame);
        calls.push_back(thread_seconds() - before);
    }
    video_renderer_stop();
    video_renderer_destroy();
    if (mux_to_file) mux_renderer_stop();
    call_times times;
    for (double c : calls) times.mean += c / frames;
    std::nth_element(calls.begin(), calls.begin() + frames / 2, calls.end());
    times.median = calls[frames / 2];
    return times;
}

} // namespace

int main() {
    compat_unmap_large_blocks();
    if (!gstreamer_init()) return 1;
    auto stream = test_media::encode("h264", 1920, 1080, frames, "pattern=smpte horizontal-speed=8", fps);
    if (stream.size() != frames) {
        fprintf(stderr, "bench_mux_renderer: the test stream could not be encoded\n");
        return 1;
    }
    char folder[] = "/tmp/bench_mux_XXXXXX";
    if (!mkdtemp(folder)) return 1;
    render_logger = logger_init();  // errors only, and no sink: quiet
    videosink = "fakesink";
    video_decoder = "avdec_h264";
    video_sync = false;
    mux_renderer_init(render_logger, (std::string(folder) + "/recording").c_str(), false, true);
    raop_callback_set callbacks;
    fill_engine_callbacks(&callbacks, false);

    // The best round of each mode.
    call_times off{1e9, 1e9};
    call_times on{1e9, 1e9};
    for (int round = 0; round < rounds; round++) {
        for (bool recording : {false, true}) {
            mux_to_file = recording;
            call_times t = mirror_thread_times(callbacks, stream);
            call_times &best = recording ? on : off;
            best.median = std::min(best.median, t.median);
            best.mean = std::min(best.mean, t.mean);
        }
    }
    std::filesystem::remove_all(folder);
    printf("video_process_1080p60_p50_recording_off: %.1f us\n", off.median * 1e6);
    printf("video_process_1080p60_p50_recording_on: %.1f us\n", on.median * 1e6);
    printf("video_process_1080p60_p50_recording_ratio: %.3f ratio\n", off.median / on.median);
    printf("video_process_1080p60_mean_recording_off: %.1f us\n", off.mean * 1e6);
    printf("video_process_1080p60_mean_recording_on: %.1f us\n", on.mean * 1e6);
    printf("video_process_1080p60_mean_recording_ratio: %.3f ratio\n", off.mean / on.mean);
    logger_destroy(render_logger);
    return 0;
}
