// Decode throughput of the video renderer: a 1080p H.264 stream pushed
// through the renderer's mirror pipeline into fakesink, against the bare
// decode of the same stream (appsrc ! h264parse ! avdec_h264 ! fakesink)
// measured in the same run. Prints "name: value unit" lines.
#include "encoded_video.h"
#include "logger.h"
#include "video_renderer.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
using test_media::unit;

constexpr int frames = 300;
constexpr int rounds = 3;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The renderer path: every unit, then a small picture whose size report
// (through the frame probe's display ratio) says that all before it were decoded.
double renderer_seconds(logger_t *logger, std::vector<unit> &stream, std::vector<unit> &marker) {
    const int32_t flip[2] = {0, 0};
    video_renderer_init(logger, "bench", flip, "h264parse", "", "decodebin", "videoconvert", "fakesink", "", false,
                        false, false, false, 3, nullptr);
    video_renderer_start();
    video_renderer_choose_codec_and_size(false, false, 1920, 1080, 0, 0, 1920, 1080);
    uint64_t time = 0;
    int count = 1;
    auto start = clock_type::now();
    for (auto *units : {&stream, &marker}) {
        for (auto &u : *units) {
            int length = static_cast<int>(u.size());
            video_renderer_render_buffer(u.data(), &length, &count, &time);
        }
    }
    int n = 0, d = 0;
    while (!(vantorel_display_size(&n, &d) && n == 1 && d == 1)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double seconds = seconds_since(start);
    video_renderer_stop();
    video_renderer_destroy();
    return seconds;
}

double raw_seconds(std::vector<unit> &stream) {
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src is-live=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264 ! fakesink sync=false",
        nullptr);
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto start = clock_type::now();
    for (auto &u : stream) {
        gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_memdup(u.data(), u.size()));
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    double seconds = seconds_since(start);
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return seconds;
}

} // namespace

int main() {
    // The frame probe works in embedded mode; its status lines are not figures.
    setenv("VANTOREL_EMBEDDED", "1", 1);
    int figures = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    FILE *out = fdopen(figures, "w");

    if (!gstreamer_init()) return 1;
    auto stream = test_media::encode("h264", 1920, 1080, frames, "pattern=smpte horizontal-speed=8", 60);
    auto marker = test_media::encode("h264", 16, 16, 1, test_media::solid(0x808080));
    if (stream.size() != frames || marker.empty()) {
        fprintf(stderr, "bench_video_renderer: the test stream could not be encoded\n");
        return 1;
    }
    logger_t *logger = logger_init(); // errors only, and no sink: quiet
    double renderer = 1e9;
    double raw = 1e9;
    for (int round = 0; round < rounds; round++) {
        raw = std::min(raw, raw_seconds(stream));
        renderer = std::min(renderer, renderer_seconds(logger, stream, marker));
    }
    fprintf(out, "video_renderer_h264_1080p_decode: %.1f frames/s\n", frames / renderer);
    fprintf(out, "raw_h264_1080p_decode: %.1f frames/s\n", frames / raw);
    fprintf(out, "video_renderer_h264_1080p_decode_vs_raw: %.3f ratio\n", raw / renderer);
    fclose(out);
    logger_destroy(logger);
    return 0;
}
