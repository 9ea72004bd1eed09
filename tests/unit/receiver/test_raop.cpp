/*
 * Tests the RAOP server's setup and teardown: raop_init refuses a callback record without both
 * frame handlers, copies the record and fills in defaults, and raop_set_plist stores settings
 * while reporting values out of range. Further tests cover ports, languages, the key and HTTP
 * server from raop_init2, and freeing HLS video slots one at a time or all at once, including on
 * end of stream. Each test builds its server from required_callbacks and holds it in a unique_ptr
 * whose deleter calls raop_destroy, so it is freed on every exit path.
 */
#include "raop.h"

#include "airplay_video.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// These do nothing; they exist so raop_init sees both frame callbacks set.
void audio_process(void *, raop_ntp_t *, audio_frame_info *) {}
void video_process(void *, raop_ntp_t *, video_frame_info *) {}

raop_callback_set required_callbacks() {
    // Zero-initialised, so every callback other than the two set below is null.
    raop_callback_set callbacks = {};
    callbacks.audio_process = audio_process;
    callbacks.video_process = video_process;
    return callbacks;
}

struct RaopDeleter {
    void operator()(raop_server *raop) const { raop_destroy(raop); }
};
using Raop = std::unique_ptr<raop_server, RaopDeleter>;

TEST(RaopInit, RefusesARecordWithoutTheFrameCallbacks) {
    raop_callback_set callbacks = required_callbacks();
    callbacks.video_process = nullptr;
    EXPECT_EQ(raop_init(&callbacks), nullptr);
    callbacks = required_callbacks();
    callbacks.audio_process = nullptr;
    EXPECT_EQ(raop_init(&callbacks), nullptr);
}

TEST(RaopInit, CopiesTheRecordAndSetsTheDefaults) {
    raop_callback_set callbacks = required_callbacks();
    int cls = 0;
    callbacks.cls = &cls;
    Raop raop(raop_init(&callbacks));
    ASSERT_NE(raop, nullptr);
    callbacks.cls = nullptr;  // later changes to the caller's record do not matter
    EXPECT_EQ(raop_get_callback_cls(raop.get()), &cls);
    EXPECT_EQ(raop->width, 1920);
    EXPECT_EQ(raop->height, 1080);
    EXPECT_EQ(raop->refreshRate, 60);
    EXPECT_EQ(raop->maxFPS, 30);
    EXPECT_EQ(raop->audio_delay_micros, 250000u);
    EXPECT_EQ(raop->use_pin, 0);
    EXPECT_EQ(logger_get_level(raop->logger), LOGGER_WARNING);
    EXPECT_FALSE(raop_is_running(raop.get()));
}

// result is what raop_set_plist returns: 0 when the value is taken as is, 1 when it is out of
// range, and -1 for an unknown name.
struct PlistCase {
    const char *name;
    uint32_t value;
    int result;
    // Reads the field the setting writes.
    uint32_t (*field)(const raop_server *);
    uint32_t expected;
};

uint32_t width(const raop_server *r) { return r->width; }
uint32_t height(const raop_server *r) { return r->height; }
uint32_t refresh(const raop_server *r) { return r->refreshRate; }
uint32_t max_fps(const raop_server *r) { return r->maxFPS; }
uint32_t overscanned(const raop_server *r) { return r->overscanned; }
uint32_t client_fps(const raop_server *r) { return r->clientFPSdata; }
uint32_t delay(const raop_server *r) { return r->audio_delay_micros; }
// Packs use_pin above bit 16 so a single comparison checks both the pin and whether it is in use.
uint32_t pin(const raop_server *r) { return r->pin | (r->use_pin << 16); }
uint32_t hls(const raop_server *r) { return r->hls_support; }

class RaopSetPlist : public ::testing::TestWithParam<PlistCase> {};

TEST_P(RaopSetPlist, StoresTheValueAndReportsItsRange) {
    const PlistCase &c = GetParam();
    raop_callback_set callbacks = required_callbacks();
    Raop raop(raop_init(&callbacks));
    EXPECT_EQ(raop_set_plist(raop.get(), c.name, c.value), c.result);
    EXPECT_EQ(c.field(raop.get()), c.expected);
}

// An out-of-range value is expected to be reduced rather than kept whole: 65536 + 7 leaves 7 in
// width, 70000 leaves 70000 - 65536 = 4464 in height, and 300 leaves 300 - 256 = 44 in
// refreshRate; an oversized delay leaves the 250000 default, and an unknown name leaves width at
// 1920.
INSTANTIATE_TEST_SUITE_P(
    Settings, RaopSetPlist,
    ::testing::Values(PlistCase{"width", 1280, 0, width, 1280}, PlistCase{"width", 65536 + 7, 1, width, 7},
                      PlistCase{"height", 65535, 0, height, 65535}, PlistCase{"height", 70000, 1, height, 4464},
                      PlistCase{"refreshRate", 255, 0, refresh, 255}, PlistCase{"refreshRate", 300, 1, refresh, 44},
                      PlistCase{"maxFPS", 256, 1, max_fps, 0}, PlistCase{"overscanned", 1, 0, overscanned, 1},
                      PlistCase{"overscanned", 5, 1, overscanned, 1}, PlistCase{"clientFPSdata", 2, 1, client_fps, 1},
                      PlistCase{"audio_delay_micros", 10000000, 0, delay, 10000000},
                      PlistCase{"audio_delay_micros", 10000001, 1, delay, 250000},
                      PlistCase{"pin", 10042, 0, pin, 0x10000 | 10042}, PlistCase{"pin", 0, 0, pin, 0x10000},
                      PlistCase{"hls", 1, 0, hls, 1}, PlistCase{"hls", 0x80000000u, 0, hls, 0},
                      PlistCase{"unknown", 1, -1, width, 1920}),
    [](const ::testing::TestParamInfo<PlistCase> &info) {
        // gtest needs a unique name for each instance, so names join the setting and its value, as
        // in "width_65543".
        return std::string(info.param.name) + "_" + std::to_string(info.param.value);
    });

TEST(Raop, PortsAndLanguages) {
    raop_callback_set callbacks = required_callbacks();
    Raop raop(raop_init(&callbacks));
    unsigned short tcp[2] = {48000, 48001};
    unsigned short udp[3] = {48002, 48003, 48004};
    // tcp[0] becomes the mirror data port and tcp[1] the main port; the udp entries become the
    // timing, control and data ports in that order.
    raop_set_tcp_ports(raop.get(), tcp);
    raop_set_udp_ports(raop.get(), udp);
    EXPECT_EQ(raop->mirror_data_lport, 48000);
    EXPECT_EQ(raop_get_port(raop.get()), 48001);
    EXPECT_EQ(raop->timing_lport, 48002);
    EXPECT_EQ(raop->control_lport, 48003);
    EXPECT_EQ(raop->data_lport, 48004);
    raop_set_port(raop.get(), 7000);
    EXPECT_EQ(raop_get_port(raop.get()), 7000);

    raop_set_lang(raop.get(), "de:en", "de", "de_DE");
    // An empty string and null leave the earlier audio and subtitle languages in place, so only
    // the system language changes.
    raop_set_lang(raop.get(), "", nullptr, "fr_FR");
    EXPECT_STREQ(raop->lang_audio, "de:en");
    EXPECT_STREQ(raop->lang_subtitles, "de");
    EXPECT_STREQ(raop->lang_system, "fr_FR");
}

TEST(Raop, IdentityAndServerComeWithInit2) {
    raop_callback_set callbacks = required_callbacks();
    Raop raop(raop_init(&callbacks));
    ASSERT_EQ(raop_init2(raop.get(), 0, "01:23:45:67:89:ab", ""), 0);
    // The public key comes back as 64 lowercase hex characters.
    EXPECT_EQ(std::string(raop->pk_hex).size(), 64u);
    EXPECT_EQ(std::string(raop->pk_hex).find_first_not_of("0123456789abcdef"), std::string::npos);
    unsigned short port = 0;
    // Starting returns 1 and writes a non-zero port over the 0 passed in; a second start while
    // running returns 0.
    EXPECT_EQ(raop_start_httpd(raop.get(), &port), 1);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(raop_is_running(raop.get()));
    EXPECT_EQ(raop_start_httpd(raop.get(), &port), 0);
    raop_stop_httpd(raop.get());
    EXPECT_FALSE(raop_is_running(raop.get()));
}

// Fills every HLS slot; slot `current` is the current video.
void fill_hls_slots(raop_server *raop, int current) {
    // Only empty slots are filled, so calling this again after some are destroyed refills just
    // those; the counts below show 10 slots.
    for (auto &slot : raop->hls_videos) {
        if (!slot) slot = airplay_video_init(raop, 7000, nullptr, nullptr, "en");
    }
    raop->current_hls_video = current;
}

int filled_slots(const raop_server *raop) {
    int count = 0;
    for (const auto *slot : raop->hls_videos) count += slot != nullptr;
    return count;
}

TEST(Raop, DestroysHlsVideosOneOrAll) {
    raop_callback_set callbacks = required_callbacks();
    Raop raop(raop_init(&callbacks));
    fill_hls_slots(raop.get(), 4);
    raop_destroy_airplay_video(raop.get(), 3);
    EXPECT_EQ(raop->hls_videos[3], nullptr);
    EXPECT_EQ(filled_slots(raop.get()), 9);
    EXPECT_EQ(raop->current_hls_video, 4);
    raop_destroy_airplay_video(raop.get(), 4);
    EXPECT_EQ(raop->current_hls_video, -1);
    // Index 10 is past the slots and frees nothing, so 8 remain; -1 frees every slot.
    raop_destroy_airplay_video(raop.get(), 10);
    EXPECT_EQ(filled_slots(raop.get()), 8);
    raop_destroy_airplay_video(raop.get(), -1);
    EXPECT_EQ(filled_slots(raop.get()), 0);
    // raop_destroy frees what is left; the sanitizer build would report a leak.
    fill_hls_slots(raop.get(), 0);
}

TEST(Raop, EndOfStreamDestroysTheCurrentVideoOrAllAndAsksForReset) {
    // Static because the lambda below must not capture anything in order to convert to the
    // callback's function pointer.
    static std::vector<int> resets;
    resets.clear();
    raop_callback_set callbacks = required_callbacks();
    callbacks.video_reset = [](void *, reset_type_t type) { resets.push_back(type); };
    Raop raop(raop_init(&callbacks));
    fill_hls_slots(raop.get(), 2);
    // hls_plays equals the 7 passed to raop_handle_eos, so that end of stream is for the current
    // video: the first call frees slot 2, and with no current video left the second call frees all
    // slots, each call asking for an HLS_eos reset.
    raop->hls_plays = 7;
    EXPECT_TRUE(raop_handle_eos(raop.get(), 7));
    EXPECT_EQ(raop->hls_videos[2], nullptr);
    EXPECT_EQ(filled_slots(raop.get()), 9);
    EXPECT_EQ(raop->current_hls_video, -1);
    EXPECT_TRUE(raop_handle_eos(raop.get(), 7));
    EXPECT_EQ(filled_slots(raop.get()), 0);
    EXPECT_EQ(resets, (std::vector<int>{HLS_eos, HLS_eos}));
}

// The end of a video handed over before the current one, reported late,
// leaves the current video and asks for no reset.
TEST(Raop, EndOfAnEarlierVideoEndsNothing) {
    static int resets;
    resets = 0;
    raop_callback_set callbacks = required_callbacks();
    callbacks.video_reset = [](void *, reset_type_t) { resets++; };
    Raop raop(raop_init(&callbacks));
    fill_hls_slots(raop.get(), 3);
    raop->hls_plays = 2;
    // Play 1 comes before hls_plays 2, so the call returns false and every slot stays filled.
    EXPECT_FALSE(raop_handle_eos(raop.get(), 1));
    EXPECT_EQ(filled_slots(raop.get()), 10);
    EXPECT_EQ(raop->current_hls_video, 3);
    EXPECT_EQ(resets, 0);
}

TEST(Raop, CodecNames) {
    EXPECT_STREQ(get_codec_string(0), "AVC");
    EXPECT_STREQ(get_codec_string(1), "HEVC");
    EXPECT_STREQ(get_codec_string(2), "VP9");
    EXPECT_STREQ(get_codec_string(3), "AV1");
    // Codec indices 0 to 3 have names, and 4 returns null.
    EXPECT_EQ(get_codec_string(4), nullptr);
}

}  // namespace
