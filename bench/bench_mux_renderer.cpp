// The MP4 recorder's cost on the mirror thread: a 1080p60 H.264 stream handed
// frame by frame to the program's video_process (the engine callback, with the
// video renderer decoding into fakesink), paced at 60 frames per second, with
// recording off and on in alternate rounds of the same run. The figure is the
// time the mirror thread spends in video_process. Prints "name: value unit".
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
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using test_media::unit;

constexpr int frames = 600;
constexpr int fps = 60;
constexpr int rounds = 3;
constexpr uint64_t first_time = 1700000000ull * 1000000000ull;

// Seconds spent inside video_process for the whole stream, pushed in real time.
double mirror_thread_seconds(raop_callback_set &callbacks, std::vector<unit> &stream) {
    init_video_renderer();
    callbacks.video_set_codec_and_size(nullptr, 1, 1920, 1080, 0, 0, 1920, 1080);
    double busy = 0;
    auto start = clock_type::now();
    for (int i = 0; i < frames; i++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * i / fps));
        unit &u = stream[static_cast<size_t>(i)];
        video_frame_info frame{};
        frame.data = u.data();
        frame.data_len = static_cast<int32_t>(u.size());
        frame.nal_count = 1;
        frame.ntp_time_remote = first_time + static_cast<uint64_t>(i) * 1000000000ull / fps;
        auto before = clock_type::now();
        callbacks.video_process(nullptr, nullptr, &frame);
        busy += std::chrono::duration<double>(clock_type::now() - before).count();
    }
    video_renderer_stop();
    video_renderer_destroy();
    if (mux_to_file) mux_renderer_stop();
    return busy;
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

    double off = 1e9;
    double on = 1e9;
    for (int round = 0; round < rounds; round++) {
        mux_to_file = false;
        off = std::min(off, mirror_thread_seconds(callbacks, stream));
        mux_to_file = true;
        on = std::min(on, mirror_thread_seconds(callbacks, stream));
    }
    std::filesystem::remove_all(folder);
    printf("video_process_1080p_recording_off: %.1f us/frame\n", off * 1e6 / frames);
    printf("video_process_1080p_recording_on: %.1f us/frame\n", on * 1e6 / frames);
    printf("video_process_1080p_recording_ratio: %.3f ratio\n", off / on);
    logger_destroy(render_logger);
    return 0;
}
