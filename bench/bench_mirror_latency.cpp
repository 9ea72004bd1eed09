// Added latency of the mirror path at 1280x720 and 60 frames per second: a
// sender thread writes encrypted mirror packets over loopback TCP to a mirror
// stream receiver whose video_process hands every frame to the video renderer
// (h264parse ! avdec_h264, an appsink as the video sink). A frame's latency
// runs from the sender's last byte of it to its leaving the decoder (the
// appsink's new-sample; the converter and scaler between pass it through).
// The same frames, paced the same, go through a bare
// appsrc ! h264parse ! avdec_h264 ! appsink pipeline in the same run; the
// added latency of a frame is the difference of its two latencies.
//
// The stream is encoded here with x264enc tune=zerolatency (no B-frames, no
// look-ahead, sliced threads), so every access unit decodes to one picture at
// once and the decoder holds no frames back.
#include "encoded_video.h"
#include "logger.h"
#include "mirror_buffer.h"
#include "mirror_sender.h"
#include "raop_ntp.h"
#include "raop_rtp_mirror.h"
#include "video_renderer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using time_list = std::vector<clock_type::time_point>;
using bytes = std::vector<unsigned char>;

constexpr int width = 1280;
constexpr int height = 720;
constexpr int fps = 60;
constexpr int frames = 300; // per round: five seconds of video
constexpr int rounds = 2;
// Frames of each round left out of the figures: they carry the caps
// negotiation and the decoder's start, not the steady state.
constexpr int warm_up = 30;
constexpr auto frame_interval = std::chrono::nanoseconds(1'000'000'000 / fps);
// Both pipelines' sinks: keep one sample at most and never wait for a clock.
constexpr const char *sink_options = " emit-signals=true max-buffers=1 drop=true";

const unsigned char session_key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const uint64_t stream_id = 0x7a11e9ULL;

// When each frame of the running pipeline reached its appsink, in order.
struct arrival_log {
    time_list times = time_list(frames);
    std::atomic<int> count{0};
};
arrival_log arrivals;

// Emission hook of every appsink's new-sample: only one pipeline runs at a time.
gboolean frame_arrived(GSignalInvocationHint *, guint, const GValue *, gpointer) {
    auto now = clock_type::now();
    int index = arrivals.count.fetch_add(1);
    if (index < frames) arrivals.times[static_cast<size_t>(index)] = now;
    return TRUE;
}

bool wait_for_all_frames() {
    auto end = clock_type::now() + std::chrono::seconds(10);
    while (arrivals.count.load() < frames && clock_type::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return arrivals.count.load() == frames;
}

// Each frame's time from its hand-over to its arrival, in ms, once all
// arrived; empty when some never came.
std::vector<double> latencies_since(const time_list &handed_over) {
    std::vector<double> latency;
    if (!wait_for_all_frames()) return latency;
    for (size_t i = 0; i < handed_over.size(); i++) {
        latency.push_back(std::chrono::duration<double, std::milli>(arrivals.times[i] - handed_over[i]).count());
    }
    return latency;
}

// Calls deliver(i) for every frame at the frame rate; returns when each call
// returned, the moment the whole frame was handed over (for the sender, its
// last byte was written).
time_list paced(const std::function<void(int)> &deliver) {
    time_list done(frames);
    auto start = clock_type::now();
    for (int i = 0; i < frames; i++) {
        std::this_thread::sleep_until(start + i * frame_interval);
        deliver(i);
        done[static_cast<size_t>(i)] = clock_type::now();
    }
    return done;
}

// The NAL units of an Annex-B access unit, without their start codes.
std::vector<std::span<const unsigned char>> nal_units(const test_media::unit &au) {
    std::vector<std::span<const unsigned char>> units;
    size_t start = 0;
    bool open = false;
    for (size_t i = 0; i + 3 <= au.size(); i++) {
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
        if (open) {
            size_t end = au[i - 1] == 0 ? i - 1 : i;
            units.emplace_back(au.data() + start, end - start);
        }
        start = i + 3;
        open = true;
        i += 2;
    }
    if (open) units.emplace_back(au.data() + start, au.size() - start);
    return units;
}

// The encoded stream as a sender sends it (parameter sets in the codec
// packet, length-prefixed units per frame) and as the decoder receives it
// (start-code form, the parameter sets before the first frame).
struct sender_stream {
    bytes sps, pps;
    std::vector<bytes> payloads;
    std::vector<bytes> access_units;
};

bool split_stream(const std::vector<test_media::unit> &encoded, sender_stream &out) {
    static const unsigned char start_code[4] = {0, 0, 0, 1};
    for (const auto &au : encoded) {
        bytes payload, converted;
        for (auto nal : nal_units(au)) {
            if (nal.empty()) continue;
            int type = nal[0] & 0x1f;
            if (type == 7 && out.sps.empty()) out.sps.assign(nal.begin(), nal.end());
            if (type == 8 && out.pps.empty()) out.pps.assign(nal.begin(), nal.end());
            if (type == 7 || type == 8 || type == 9) continue; // parameter sets, delimiters
            uint32_t length = htonl(static_cast<uint32_t>(nal.size()));
            auto *length_bytes = reinterpret_cast<const unsigned char *>(&length);
            payload.insert(payload.end(), length_bytes, length_bytes + 4);
            payload.insert(payload.end(), nal.begin(), nal.end());
            converted.insert(converted.end(), start_code, start_code + 4);
            converted.insert(converted.end(), nal.begin(), nal.end());
        }
        out.payloads.push_back(std::move(payload));
        out.access_units.push_back(std::move(converted));
    }
    if (out.sps.size() < 4 || out.pps.empty()) return false;
    bytes prefix;
    for (const bytes *set : {&out.sps, &out.pps}) {
        prefix.insert(prefix.end(), start_code, start_code + 4);
        prefix.insert(prefix.end(), set->begin(), set->end());
    }
    out.access_units.front().insert(out.access_units.front().begin(), prefix.begin(), prefix.end());
    return true;
}

// The sender's clock, 32.32 fixed-point seconds.
uint64_t frame_timestamp(int index) {
    return (uint64_t{1'700'000'000} << 32) + static_cast<uint64_t>(index) * ((uint64_t{1} << 32) / fps);
}

bytes packet(const mirror_sender::header &head, const bytes &payload) {
    bytes out(head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The codec packet (an avcC record with the SPS and PPS), then one encrypted
// video packet per frame, encrypted in order with one key stream.
std::vector<bytes> sender_packets(logger_t *logger, const sender_stream &stream) {
    bytes avcc = {1, stream.sps[1], stream.sps[2], stream.sps[3], 0xff, 0xe1};
    avcc.push_back(static_cast<unsigned char>(stream.sps.size() >> 8));
    avcc.push_back(static_cast<unsigned char>(stream.sps.size()));
    avcc.insert(avcc.end(), stream.sps.begin(), stream.sps.end());
    avcc.push_back(1);
    avcc.push_back(static_cast<unsigned char>(stream.pps.size() >> 8));
    avcc.push_back(static_cast<unsigned char>(stream.pps.size()));
    avcc.insert(avcc.end(), stream.pps.begin(), stream.pps.end());
    auto codec = mirror_sender::make_header(static_cast<uint32_t>(avcc.size()), mirror_sender::CODEC,
                                            frame_timestamp(0));
    mirror_sender::set_geometry(codec, width, height);

    std::vector<bytes> packets{packet(codec, avcc)};
    mirror_buffer_t *cipher = mirror_buffer_init(logger, session_key);
    mirror_buffer_init_aes(cipher, &stream_id);
    for (size_t i = 0; i < stream.payloads.size(); i++) {
        bytes payload = stream.payloads[i];
        mirror_buffer_decrypt(cipher, payload.data(), payload.data(), payload.size()); // CTR: the same both ways
        auto head = mirror_sender::make_header(static_cast<uint32_t>(payload.size()), mirror_sender::VIDEO,
                                               frame_timestamp(static_cast<int>(i)));
        packets.push_back(packet(head, payload));
    }
    mirror_buffer_destroy(cipher);
    return packets;
}

// What the receiver program does with a frame when video sync is off.
void render_frame(void *, raop_ntp_t *, video_frame_info *frame) {
    int length = frame->data_len;
    int count = frame->nal_count;
    uint64_t time = frame->ntp_time_remote;
    video_renderer_render_buffer(frame->data, &length, &count, &time);
}
int choose_codec(void *, int codec, int source_width, int source_height, int x, int y, int w, int h) {
    return video_renderer_choose_codec_and_size(false, codec == 2, source_width, source_height, x, y, w, h);
}

// Latency of every frame through the whole mirror path, in ms; empty on failure.
std::vector<double> mirror_round(logger_t *logger, raop_ntp_t *ntp, const std::vector<bytes> &packets) {
    const int32_t flip[2] = {0, 0};
    video_renderer_init(logger, "bench", flip, "h264parse", "", "avdec_h264", "videoconvert", "appsink",
                        sink_options, false, false, false, false, 3, nullptr);
    video_renderer_start();
    raop_callback_set callbacks = {};
    callbacks.video_process = render_frame;
    callbacks.video_set_codec_and_size = choose_codec;
    raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(logger, &callbacks, ntp, "127.0.0.1", 4, session_key);
    raop_rtp_mirror_init_aes(mirror, &stream_id);
    unsigned short port = 0;
    raop_rtp_mirror_start(mirror, &port, 0);
    arrivals.count = 0;

    std::vector<double> latency;
    int sock = mirror_sender::loopback_connect(port);
    bool sent = sock >= 0 && mirror_sender::send_all(sock, packets[0]);
    if (sent) {
        // The codec packet starts the pipeline; frames follow as a sender's do.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        time_list done = paced([&](int i) {
            sent = mirror_sender::send_all(sock, packets[static_cast<size_t>(i) + 1]) && sent;
        });
        if (sent) latency = latencies_since(done);
    }
    if (sock >= 0) close(sock);
    raop_rtp_mirror_destroy(mirror);
    video_renderer_stop();
    video_renderer_destroy();
    return latency;
}

// Latency of every frame through the bare decoding pipeline, in ms; empty on failure.
std::vector<double> bare_round(const std::vector<bytes> &access_units) {
    std::string line = std::string("appsrc name=src is-live=true format=time "
                                   "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
                                   "avdec_h264 ! appsink sync=false") + sink_options;
    GstElement *pipeline = gst_parse_launch(line.c_str(), nullptr);
    if (!pipeline) return {};
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, GST_SECOND);
    arrivals.count = 0;
    time_list pushed = paced([&](int i) {
        const bytes &au = access_units[static_cast<size_t>(i)];
        gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_memdup(au.data(), au.size()));
    });
    std::vector<double> latency = latencies_since(pushed);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return latency;
}

// Nearest-rank percentile.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

} // namespace

int main() {
    if (!gstreamer_init()) return 1;
    auto encoded = test_media::encode("h264", width, height, frames, "pattern=smpte horizontal-speed=8", fps);
    sender_stream stream;
    if (encoded.size() != frames || !split_stream(encoded, stream)) {
        fprintf(stderr, "bench_mirror_latency: the test stream could not be encoded\n");
        return 1;
    }
    g_signal_add_emission_hook(g_signal_lookup("new-sample", GST_TYPE_APP_SINK), 0, frame_arrived, nullptr, nullptr);

    logger_t *logger = logger_init();
    logger_set_level(logger, LOGGER_ERR);
    raop_callback_set ntp_callbacks = {};
    int protocol = NTP_PROTOCOL;
    raop_ntp_t *ntp = raop_ntp_init(logger, &ntp_callbacks, "127.0.0.1", 4, 7010, &protocol);

    std::vector<double> path, bare, added;
    for (int round = 0; round < rounds; round++) {
        std::vector<double> bare_ms = bare_round(stream.access_units);
        std::vector<double> path_ms = mirror_round(logger, ntp, sender_packets(logger, stream));
        if (bare_ms.empty() || path_ms.empty()) {
            fprintf(stderr, "bench_mirror_latency: not every frame came out of the decoder\n");
            return 1;
        }
        for (size_t i = warm_up; i < static_cast<size_t>(frames); i++) {
            path.push_back(path_ms[i]);
            bare.push_back(bare_ms[i]);
            added.push_back(path_ms[i] - bare_ms[i]);
        }
    }
    for (int p : {50, 95}) {
        printf("mirror_path_latency_720p60_p%d: %.2f ms\n", p, percentile(path, p));
        printf("bare_decode_latency_720p60_p%d: %.2f ms\n", p, percentile(bare, p));
        printf("mirror_added_latency_720p60_p%d: %.2f ms\n", p, percentile(added, p));
    }
    raop_ntp_destroy(ntp);
    logger_destroy(logger);
    return 0;
}
