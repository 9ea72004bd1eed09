// The reader against real encoder output: for each stream, the coded size it
// reads from the first access unit is the encoder's, and holds the size that
// GStreamer's parser element puts into its caps (the picture shown), padded
// to whole coding blocks.
#include "picture_size.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

void PrintTo(const picture_size &size, std::ostream *out); // in test_picture_size.cpp

namespace {

struct parsed_unit {
    std::vector<unsigned char> bytes;
    int width = 0, height = 0;
};

// The first access unit behind the parser element, and the size in its caps.
parsed_unit first_unit(const std::string &line) {
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(line.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    parsed_unit out;
    if (!pipeline) return out;
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstStructure *caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(caps, "width", &out.width);
        gst_structure_get_int(caps, "height", &out.height);
        GstMapInfo map;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        out.bytes.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

TEST(PictureSizeEncoders, ReadsTheSizeTheParserReportsForRealEncoderOutput) {
    gst_init(nullptr, nullptr);
    struct Case {
        const char *name;
        bool h265;
        const char *raw;     // the pictures' caps after video/x-raw
        const char *encoder; // up to the encoded caps' fields
        picture_size coded;
    };
    const Case cases[] = {
        {"x264 baseline 1080p", false, "format=I420,width=1920,height=1080",
         "x264enc tune=zerolatency ! video/x-h264,profile=baseline", {1920, 1088}},
        {"x264 main, portrait", false, "format=I420,width=1080,height=1920",
         "x264enc tune=zerolatency ! video/x-h264,profile=main", {1088, 1920}},
        {"x264 high, tablet", false, "format=I420,width=2732,height=2048",
         "x264enc tune=zerolatency ! video/x-h264,profile=high", {2736, 2048}},
        {"x264 high, tablet portrait", false, "format=I420,width=2048,height=2732",
         "x264enc tune=zerolatency ! video/x-h264,profile=high", {2048, 2736}},
        {"x264 high with scaling lists, cropped", false, "format=I420,width=1366,height=766",
         "x264enc tune=zerolatency option-string=cqm=jvt ! video/x-h264,profile=high", {1376, 768}},
        {"x264 high 10, 4K", false, "format=I420_10LE,width=3840,height=2160", "x264enc tune=zerolatency ! video/x-h264",
         {3840, 2160}},
        {"x264 4:4:4, cropped", false, "format=Y444,width=1000,height=562", "x264enc tune=zerolatency ! video/x-h264",
         {1008, 576}},
        // Field pairs of macroblocks: 1060 lines take 34 pairs, where frames take 67 macroblocks.
        {"x264 interlaced", false, "format=I420,width=1920,height=1060,interlace-mode=interleaved",
         "x264enc tune=zerolatency interlaced=true ! video/x-h264", {1920, 1088}},
        {"x265 main 1080p", true, "format=I420,width=1920,height=1080", "x265enc tune=zerolatency ! video/x-h265",
         {1920, 1080}},
        {"x265 main, tablet, two sub-layers", true, "format=I420,width=2732,height=2048",
         "x265enc tune=zerolatency option-string=temporal-layers=1 ! video/x-h265", {2736, 2048}},
        {"x265 main 10, portrait, two sub-layers", true, "format=I420_10LE,width=1080,height=1920",
         "x265enc tune=zerolatency option-string=temporal-layers=1 ! video/x-h265", {1080, 1920}},
        {"x265 main 10, 4K, cropped", true, "format=I420_10LE,width=4096,height=2154",
         "x265enc tune=zerolatency ! video/x-h265", {4096, 2160}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string parser = c.h265 ? "h265parse" : "h264parse";
        auto unit = first_unit(std::string("videotestsrc num-buffers=1 pattern=black ! video/x-raw,framerate=30/1,") +
                               c.raw + " ! " + c.encoder + ",stream-format=byte-stream,alignment=au ! " + parser +
                               " ! appsink name=out sync=false");
        picture_check check = picture_size_reader{}.check(unit.bytes, c.h265, 8192);
        EXPECT_EQ(check.verdict, picture_check::within);
        EXPECT_EQ(check.size, c.coded);
        // The parser's size is the coded one less its cropping, by less than a
        // pair of macroblocks.
        EXPECT_LE(unit.width, static_cast<int>(check.size.width));
        EXPECT_LT(static_cast<int>(check.size.width) - unit.width, 32);
        EXPECT_LE(unit.height, static_cast<int>(check.size.height));
        EXPECT_LT(static_cast<int>(check.size.height) - unit.height, 32);
    }
}

} // namespace
