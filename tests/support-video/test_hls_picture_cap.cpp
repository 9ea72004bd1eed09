// The HLS player's picture cap on an H.264 decoder of its own, fed as a
// demuxer and parser feed the player's: parameter sets declaring 8192 x 8192
// behind start codes in the stream, in an avcC record of the caps (in either
// of its lists, or only in the escaped form FFmpeg reads once a set fails),
// in a record sent again in the stream, behind length fields in the stream
// (also of the size a record sent again sets), and a size in the caps alone.
// Each stops the stream before the decoder takes it, with the error line and
// an error from the decoder on the bus; a stream within the cap is decoded.
// A decoder that a bin the player let go of builds is guarded too. Behind its
// parser, the decoder takes byte-stream access units.
#include "encoded_video.h"
#include "hls_picture_cap.h"
#include "video_test_support.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <optional>

// Sanitizer build: GLib's quark table keeps its constructor's block, which
// only a full unwind names (tests/lsan.supp; see the video renderer's tests).
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace video_test;
using bytes = std::vector<uint8_t>;

// A constrained-baseline sequence parameter set of 8192 x 8192 (512 x 512
// macroblocks), set number 0.
const bytes LARGE_SPS = {0x67, 0x42, 0xC0, 0x28, 0xDA, 0x00, 0x20, 0x00, 0x04, 0x01, 0x90};
// 320 x 240 as written; 8192 x 8192 to FFmpeg once it escapes the set again
// after the set failed its readings (00 00 00 f5 becomes 00 00 03 00 f5, read
// raw).
const bytes ESCAPED_LARGE_SPS = {0x67, 0x42, 0x00, 0x28, 0xD4, 0x01, 0x00, 0x00, 0x00, 0xF5, 0x80,
                                 0x10, 0x00, 0x02, 0x00, 0xCF, 0xF4, 0x0A, 0x0F, 0xDB, 0x20, 0x04};
const std::string REFUSED =
    "HLS video picture of 8192 x 8192 refused: above the limit of 4096 x 4096; the video is stopped";

// The NAL units of an access unit in start-code form.
std::vector<bytes> split(const bytes &unit) {
    std::vector<bytes> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= unit.size(); i++) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
        if (start != std::string::npos) units.emplace_back(unit.begin() + start, unit.begin() + i - (unit[i - 1] == 0));
        start = i + 3;
        i += 2;
    }
    if (start != std::string::npos) units.emplace_back(unit.begin() + start, unit.end());
    return units;
}

bytes start_codes(const std::vector<bytes> &units) {
    bytes out;
    for (const auto &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

bytes length_fields(const std::vector<bytes> &units) {
    bytes out;
    for (const auto &u : units) {
        auto n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

bytes short_length_fields(const std::vector<bytes> &units) {
    bytes out;
    for (const auto &u : units) {
        out.insert(out.end(), {uint8_t(u.size() >> 8), uint8_t(u.size())});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// An avcC record of the units in its sequence and picture parameter set
// lists, 4-byte lengths.
bytes avcc(const std::vector<bytes> &sps_list, const std::vector<bytes> &pps_list) {
    const bytes &first = sps_list.front();
    bytes out = {1, first[1], first[2], first[3], 0xFF, uint8_t(0xE0 | sps_list.size())};
    for (const auto *list : {&sps_list, &pps_list}) {
        if (list == &pps_list) out.push_back(uint8_t(pps_list.size()));
        for (const auto &u : *list) {
            out.insert(out.end(), {uint8_t(u.size() >> 8), uint8_t(u.size())});
            out.insert(out.end(), u.begin(), u.end());
        }
    }
    return out;
}

// The record as the decoder takes it again from the stream (its second
// profile byte 0), 2-byte lengths in the buffers after it.
bytes short_lengths(bytes record) {
    record[2] = 0;
    record[4] = 0xFD;
    return record;
}

size_t log_size() {
    std::lock_guard lock(log_mutex);
    return log_lines.size();
}

bool logged_since(size_t mark, const std::string &needle) {
    std::lock_guard lock(log_mutex);
    for (size_t i = mark; i < log_lines.size(); i++) {
        if (log_lines[i].find(needle) != std::string::npos) return true;
    }
    return false;
}

struct outcome {
    bool decoder_error = false; // the decoder posted the error
    int frames = 0;             // decoded frames that reached the sink
};

// Feeds the caps and buffers through the pipeline's source "src" until the
// end of the stream or an error; what its decoder "dec" and sink "sink" did.
outcome feed(GstElement *pipeline, GstCaps *caps, const std::vector<bytes> &buffers) {
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    std::atomic<int> frames{0};
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer count) {
            ++*static_cast<std::atomic<int> *>(count);
            return GST_PAD_PROBE_OK;
        },
        &frames, nullptr);
    gst_object_unref(pad);
    g_object_set(src, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstClockTime pts = 0;
    for (const auto &b : buffers) {
        GstBuffer *buffer = gst_buffer_new_memdup(b.data(), b.size());
        GST_BUFFER_PTS(buffer) = pts;
        pts += GST_SECOND / 30;
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    outcome result;
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) result.decoder_error = GST_MESSAGE_SRC(message) == GST_OBJECT(dec);
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    result.frames = frames.load();
    for (GstElement *element : {src, dec, sink, pipeline}) gst_object_unref(element);
    return result;
}

// Runs appsrc ! avdec_h264 (guarded) ! fakesink with the caps and buffers
// until the end of the stream or an error.
outcome run(logger_t *logger, GstCaps *caps, const std::vector<bytes> &buffers) {
    GstElement *pipeline = gst_parse_launch("appsrc name=src format=time ! avdec_h264 name=dec ! fakesink name=sink",
                                            nullptr);
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    hls_picture_cap_guard(dec, std::make_shared<hls_picture_watch>(4096, logger));
    gst_object_unref(dec);
    return feed(pipeline, caps, buffers);
}

// Three access units of 64 x 64, the units of the first split into its
// parameter sets and the rest.
struct encoded_stream {
    std::vector<bytes> encoded, sets, rest;
};

encoded_stream encode_small() {
    encoded_stream stream;
    stream.encoded = test_media::encode("h264", 64, 64, 3, test_media::solid(0x008080));
    for (auto &u : split(stream.encoded.at(0))) {
        ((u[0] & 0x1F) == 7 || (u[0] & 0x1F) == 8 ? stream.sets : stream.rest).push_back(u);
    }
    return stream;
}

// Caps of units behind length fields, with their avcC record, as the MP4
// demuxer sends them.
GstCaps *avc(const bytes &record) {
    GstBuffer *data = gst_buffer_new_memdup(record.data(), record.size());
    GstCaps *caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc", "alignment",
                                        G_TYPE_STRING, "au", "codec_data", GST_TYPE_BUFFER, data, nullptr);
    gst_buffer_unref(data);
    return caps;
}

TEST_F(VideoRenderer, HlsPictureCapStopsTheStreamBeforeTheDecoder) {
    auto [encoded, sets, rest] = encode_small();
    ASSERT_EQ(encoded.size(), 3u);
    ASSERT_EQ(sets.size(), 2u);
    const bytes &sps = sets[0], &pps = sets[1];

    auto byte_stream = [] { return gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"); };
    std::vector<bytes> later;
    for (size_t i = 1; i < encoded.size(); i++) later.push_back(length_fields(split(encoded[i])));

    struct Case {
        const char *name;
        GstCaps *caps;
        std::vector<bytes> buffers;
        bool refused;
    } cases[] = {
        {"within the cap", byte_stream(), encoded, false},
        {"start codes", byte_stream(), {start_codes({LARGE_SPS, pps, rest[0]})}, true},
        {"an avcC record", avc(avcc({LARGE_SPS}, {pps})), {length_fields(rest)}, true},
        {"an SPS in the record's PPS list", avc(avcc({sps}, {LARGE_SPS, pps})), {length_fields(rest)}, true},
        {"the record's escaping pass", avc(avcc({ESCAPED_LARGE_SPS}, {pps})), {length_fields(rest)}, true},
        {"a record sent again in the stream", avc(avcc({sps}, {pps})),
         {avcc({ESCAPED_LARGE_SPS}, {pps}), length_fields(rest)}, true},
        {"behind length fields", avc(avcc({sps}, {pps})), {length_fields({LARGE_SPS, pps, rest[0]})}, true},
        {"behind the length fields of a record sent again in the stream", avc(avcc({sps}, {pps})),
         {short_lengths(avcc({sps}, {pps})), short_length_fields({LARGE_SPS, pps, rest[0]})}, true},
        {"the caps' size", gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au,width=64,"
                                                "height=8192"),
         encoded, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = log_size();
        outcome result = run(logger, c.caps, c.buffers);
        EXPECT_EQ(result.decoder_error, c.refused);
        EXPECT_EQ(result.frames == 0, c.refused);
        EXPECT_EQ(logged_since(mark, "HLS video picture of "), c.refused);
    }
    EXPECT_TRUE(logged(REFUSED));
}

// Behind its parser the decoder takes byte-stream access units, whatever
// form the stream comes in, so that nothing sent inside the stream (a record
// sent again) sets how it frames what follows.
TEST_F(VideoRenderer, HlsPictureCapHandsTheDecoderByteStreamBehindItsParser) {
    auto [encoded, sets, rest] = encode_small();
    ASSERT_EQ(sets.size(), 2u);
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src format=time ! bin.( name=player h264parse ! avdec_h264 name=dec ) ! fakesink name=sink",
        nullptr);
    GstElement *player = gst_bin_get_by_name(GST_BIN(pipeline), "player");
    auto watch = hls_picture_cap_attach(player, 4096, logger);
    gst_object_unref(player);
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    GstPad *pad = gst_element_get_static_pad(dec, "sink");
    std::vector<std::string> forms;  // the stream-format of each caps the decoder took
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad *, GstPadProbeInfo *info, gpointer forms) {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                GstCaps *caps = nullptr;
                gst_event_parse_caps(event, &caps);
                const char *form = gst_structure_get_string(gst_caps_get_structure(caps, 0), "stream-format");
                static_cast<std::vector<std::string> *>(forms)->push_back(form ? form : "");
            }
            return GST_PAD_PROBE_OK;
        },
        &forms, nullptr);
    gst_object_unref(pad);
    gst_object_unref(dec);
    std::vector<bytes> samples;
    for (const bytes &unit : encoded) samples.push_back(length_fields(split(unit)));
    outcome result = feed(pipeline, avc(avcc({sets[0]}, {sets[1]})), samples);
    EXPECT_EQ(result.frames, 3);
    EXPECT_EQ(forms, std::vector<std::string>{"byte-stream"});
}

// A bin the player held and let go of, which then builds a decoder outside
// the player: the decoder is guarded all the same.
TEST_F(VideoRenderer, HlsPictureCapGuardsADecoderABinBuildsOutsideThePlayer) {
    auto [encoded, sets, rest] = encode_small();
    ASSERT_EQ(sets.size(), 2u);
    GstElement *player = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("playbin", nullptr)));
    auto watch = hls_picture_cap_attach(player, 4096, logger);
    GstElement *bin = GST_ELEMENT(gst_object_ref(gst_bin_new("outside")));
    gst_bin_add(GST_BIN(player), bin);
    gst_bin_remove(GST_BIN(player), bin);
    gst_object_unref(player);

    GstElement *dec = gst_element_factory_make("avdec_h264", "dec");
    GstElement *sink = gst_element_factory_make("fakesink", "sink");
    gst_bin_add_many(GST_BIN(bin), dec, sink, nullptr);
    ASSERT_TRUE(gst_element_link(dec, sink));
    GstPad *target = gst_element_get_static_pad(dec, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", target));
    gst_object_unref(target);
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *src = gst_element_factory_make("appsrc", "src");
    g_object_set(src, "format", GST_FORMAT_TIME, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, bin, nullptr);
    ASSERT_TRUE(gst_element_link(src, bin));

    size_t mark = log_size();
    outcome result = feed(pipeline, gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"),
                          {start_codes({LARGE_SPS, sets[1], rest[0]})});
    EXPECT_TRUE(result.decoder_error);
    EXPECT_EQ(result.frames, 0);
    EXPECT_TRUE(logged_since(mark, REFUSED));
}

} // namespace
