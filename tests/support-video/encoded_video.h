#pragma once
// Real encoded media for the video tests and benchmarks, made at run time
// with GStreamer's encoders: H.264 and H.265 access units in byte-stream form
// (one start-coded access unit per element, parameter sets in band before each
// key frame), and JPEG pictures.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test_media {

using unit = std::vector<uint8_t>;

// The videotestsrc settings of a picture of one colour (0xRRGGBB).
inline std::string solid(uint32_t rgb) {
    char text[64];
    snprintf(text, sizeof(text), "pattern=solid-color foreground-color=0x%08X", 0xFF000000u | rgb);
    return text;
}

// Encodes `frames` pictures of the given size; codec is "h264", "h265" or
// "jpeg". Returns the encoded units in order, empty when the encoder failed.
inline std::vector<unit> encode(const std::string &codec, int width, int height, int frames,
                                const std::string &pattern, int fps = 30) {
    std::string encoder;
    if (codec == "h264") {
        encoder = "x264enc tune=zerolatency speed-preset=ultrafast bitrate=4000 key-int-max=" +
                  std::to_string(frames) + " ! video/x-h264,stream-format=byte-stream,alignment=au";
    } else if (codec == "h265") {
        encoder = "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=" + std::to_string(frames) +
                  " ! video/x-h265,stream-format=byte-stream,alignment=au";
    } else {
        encoder = "jpegenc ! image/jpeg";
    }
    std::string line = "videotestsrc num-buffers=" + std::to_string(frames) + " " + pattern +
                       " ! video/x-raw,format=I420,width=" + std::to_string(width) +
                       ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) + "/1 ! " +
                       encoder + " ! appsink name=out sync=false";
    std::vector<unit> units;
    GstElement *pipeline = gst_parse_launch(line.c_str(), nullptr);
    if (!pipeline) return units;
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstMapInfo map;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            units.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return units;
}

} // namespace test_media
