// The audio receiver's hand-off to the audio thread, and its packet handling
// driven without sockets.
#include "raop_rtp.h"

#include "raop_buffer.h"
#include "raop_ntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

const unsigned char KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char IV[16] = {};

// Every callback below appends to this one list under events_mutex, because the audio thread calls
// them while the test thread reads the list. The list is global, so SetUp clears it and each test
// starts from an empty record.
std::mutex events_mutex;
std::vector<std::string> events;

void record(const std::string &event) {
    std::lock_guard lock(events_mutex);
    events.push_back(event);
}

// Records the sequence number and the payload as text, so a test sees which packets reached the
// program and in what order. The payload is read as exactly data_len bytes, not up to a
// terminator.
void audio_process(void *, raop_ntp_t *, audio_frame_info *frame) {
    record("frame " + std::to_string(frame->seqnum) + " " + std::string(reinterpret_cast<char *>(frame->data),
                                                                       static_cast<size_t>(frame->data_len)));
}
void video_process(void *, raop_ntp_t *, video_frame_info *) {}
// std::to_string prints six decimals, hence expected texts such as "volume 0.000000".
void audio_set_volume(void *, float volume) { record("volume " + std::to_string(volume)); }
void audio_flush(void *) { record("flush"); }
void audio_set_metadata(void *, const void *data, int len) {
    record("metadata " + std::string(static_cast<const char *>(data), static_cast<size_t>(len)));
}
void audio_set_coverart(void *, const void *data, int len) {
    record("coverart " + std::string(static_cast<const char *>(data), static_cast<size_t>(len)));
}
void audio_remote_control_id(void *, const char *dacp_id, const char *active_remote) {
    record(std::string("remote ") + dacp_id + " " + active_remote);
}
void audio_set_progress(void *, uint32_t *start, uint32_t *curr, uint32_t *end) {
    record("progress " + std::to_string(*start) + " " + std::to_string(*curr) + " " + std::to_string(*end));
}

// Builds an IPv4 sockaddr_storage for the dotted text, with every other field, the port included,
// left zero; the packet handlers take it as the sender's address.
sockaddr_storage address(const char *text) {
    sockaddr_storage addr{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin->sin_addr);
    return addr;
}

// An RTP packet with a payload below one cipher block, which travels in the clear.
std::vector<unsigned char> packet(uint16_t seq, uint32_t rtp_time, const std::string &payload) {
    // Twelve header bytes: the sequence number big-endian in bytes 2 and 3, the RTP time
    // big-endian in bytes 4 to 7, and four zero bytes. The payload follows unchanged, so an empty
    // payload gives a packet of exactly twelve bytes.
    std::vector<unsigned char> p = {0x80, 0x60, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq),
                                    static_cast<unsigned char>(rtp_time >> 24), static_cast<unsigned char>(rtp_time >> 16),
                                    static_cast<unsigned char>(rtp_time >> 8), static_cast<unsigned char>(rtp_time),
                                    0, 0, 0, 0};
    for (char c : payload) p.push_back(static_cast<unsigned char>(c));
    return p;
}

class RaopRtpTest : public ::testing::Test {
protected:
    // The ntp and rtp objects share one callback set, and each test gets a fresh receiver.
    // ASSERT_NE ends SetUp early if the receiver could not be made.
    void SetUp() override {
        {
            std::lock_guard lock(events_mutex);
            events.clear();
        }
        logger_ = logger_init();
        raop_callback_set callbacks{};
        callbacks.audio_process = audio_process;
        callbacks.video_process = video_process;
        callbacks.audio_set_volume = audio_set_volume;
        callbacks.audio_flush = audio_flush;
        callbacks.audio_set_metadata = audio_set_metadata;
        callbacks.audio_set_coverart = audio_set_coverart;
        callbacks.audio_remote_control_id = audio_remote_control_id;
        callbacks.audio_set_progress = audio_set_progress;
        int protocol = NTP_PROTOCOL;
        ntp_ = raop_ntp_init(logger_, &callbacks, "127.0.0.1", 4, 9, &protocol);
        rtp_ = raop_rtp_init(logger_, &callbacks, ntp_, "127.0.0.1", 4, KEY, IV);
        ASSERT_NE(rtp_, nullptr);
    }
    void TearDown() override {
        raop_rtp_destroy(rtp_);
        raop_ntp_destroy(ntp_);
        logger_destroy(logger_);
    }

    // Polls every 5 ms until at least count events exist or five seconds pass, and returns a copy
    // of the list either way, so a failed wait shows what did arrive. A count of zero returns the
    // current list at once, which the tests use to check that nothing more came.
    static std::vector<std::string> wait_events(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(events_mutex);
                if (events.size() >= count) return events;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(events_mutex);
        return events;
    }

    // Starts the audio threads with zero ports, ALAC and 44100 Hz, then checks that the receiver
    // reports running and has written nonzero local control and data ports back through the
    // pointers.
    void start() {
        unsigned short control_rport = 0, control_lport = 0, data_lport = 0;
        unsigned char ct = RAOP_CT_ALAC;
        unsigned int sr = 44100;
        raop_rtp_start_audio(rtp_, &control_rport, &control_lport, &data_lport, &ct, &sr);
        ASSERT_TRUE(raop_rtp_is_running(rtp_));
        EXPECT_NE(control_lport, 0);
        EXPECT_NE(data_lport, 0);
    }

    // Hands one packet straight to the data handler, with no socket involved. The default sender
    // matches the address the receiver was created with.
    void data(const std::vector<unsigned char> &p, const char *from = "127.0.0.1") {
        sockaddr_storage addr = address(from);
        raop_rtp_handle_data_packet(rtp_, p.data(), static_cast<long>(p.size()), &addr);
    }

    void sync(uint32_t rtp_time, const char *from = "127.0.0.1") {
        // A 20-byte control packet with the RTP time big-endian in bytes 4 to 7. The eight bytes
        // after the twelve given ones are zero, because an array is zero-filled past its
        // initializers.
        unsigned char p[20] = {0x90, 0xd4, 0, 7, static_cast<unsigned char>(rtp_time >> 24),
                               static_cast<unsigned char>(rtp_time >> 16), static_cast<unsigned char>(rtp_time >> 8),
                               static_cast<unsigned char>(rtp_time), 0xe0, 0, 0, 0};
        sockaddr_storage addr = address(from);
        raop_rtp_handle_control_packet(rtp_, p, sizeof p, &addr, sizeof(sockaddr_in));
    }

    logger_t *logger_ = nullptr;
    raop_ntp_t *ntp_ = nullptr;
    raop_rtp_t *rtp_ = nullptr;
};

// All of these calls come before start, so they wait for the audio thread. The expected list
// leaves out the older cover, the zero and negative lengths and the null remote id, and flush 7
// shows only as "flush". Its order also differs from the order of the calls, so the order checked
// is the audio thread's own. A volume of 10 arrives as 0, and later -200 arrives as -144.
TEST_F(RaopRtpTest, HandOffsReachTheProgramOnceInTheirOrderWithOnlyTheNewestCopies) {
    raop_rtp_set_volume(rtp_, 10.0f);
    raop_rtp_set_coverart(rtp_, "old", 3);
    raop_rtp_set_coverart(rtp_, "new", 3);
    raop_rtp_set_coverart(rtp_, "ignored", 0);
    raop_rtp_set_metadata(rtp_, "meta", 4);
    raop_rtp_set_metadata(rtp_, "ignored", -1);
    raop_rtp_remote_control_id(rtp_, nullptr, "ignored");
    raop_rtp_remote_control_id(rtp_, "D1", "A1");
    raop_rtp_set_progress(rtp_, 1, 2, 3);
    raop_rtp_flush(rtp_, 7);
    start();
    EXPECT_EQ(wait_events(6), (std::vector<std::string>{"volume 0.000000", "flush", "metadata meta", "coverart new",
                                                        "remote D1 A1", "progress 1 2 3"}));
    raop_rtp_set_volume(rtp_, -200.0f);
    EXPECT_EQ(wait_events(7).back(), "volume -144.000000");
    // Each hand-off goes out once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Seven events are the six pending hand-offs plus the later volume; 50 ms more must add none.
    EXPECT_EQ(wait_events(0).size(), 7u);
    raop_rtp_stop(rtp_);
    EXPECT_FALSE(raop_rtp_is_running(rtp_));
    // Stopped, it can start again.
    start();
}

// Passes on only warnings whose text begins with "cover art". They go into the same event list as
// the callbacks, so their order relative to the cover hand-off is checked too.
void record_cover_warning(void *, int level, const char *message) {
    if (level == LOGGER_WARNING && std::string_view(message).starts_with("cover art")) record(message);
}

// Fifty covers before start leave only "49" to hand on, and the other 49 are counted as replaced.
// The three empty cover messages are counted on a line of their own.
TEST_F(RaopRtpTest, CoversNotHandedOnAreCountedInOneLinePerBurst) {
    logger_set_callback(logger_, record_cover_warning, nullptr);
    for (int i = 0; i < 50; ++i) {
        const std::string cover = std::to_string(i);
        raop_rtp_set_coverart(rtp_, cover.c_str(), static_cast<int>(cover.size()));
    }
    for (int i = 0; i < 3; ++i) raop_rtp_set_coverart(rtp_, "", 0);
    start();
    // Said once no cover came for a second.
    EXPECT_EQ(wait_events(3), (std::vector<std::string>{
                                  "coverart 49",
                                  "cover art not shown: 49 covers replaced by newer ones before they were handed on; "
                                  "the newest one is shown",
                                  "cover art not shown: 3 cover messages without a picture; the cover shown stays"}));
    // A burst cut short by the end of the stream is said as it ends.
    raop_rtp_set_coverart(rtp_, "", 0);
    raop_rtp_set_coverart(rtp_, "", 0);
    // Stopping ends the burst of two empty covers, so its line comes out during stop and is the
    // fourth event.
    raop_rtp_stop(rtp_);
    auto said = wait_events(4);
    ASSERT_EQ(said.size(), 4u);
    EXPECT_EQ(said.back(), "cover art not shown: 2 cover messages without a picture; the cover shown stays");
}

// A receiver with no callbacks at all. Half of its fifty covers are empty and half hold "x", and
// neither kind yields a warning through start, stop and destroy.
TEST_F(RaopRtpTest, WithoutACoverCallbackCoversAreDroppedUnwarned) {
    raop_callback_set callbacks{};
    raop_rtp_t *quiet = raop_rtp_init(logger_, &callbacks, ntp_, "127.0.0.1", 4, KEY, IV);
    ASSERT_NE(quiet, nullptr);
    logger_set_callback(logger_, record_cover_warning, nullptr);
    for (int i = 0; i < 50; ++i) raop_rtp_set_coverart(quiet, i % 2 ? "x" : "", i % 2);
    unsigned short control_rport = 0, control_lport = 0, data_lport = 0;
    unsigned char ct = RAOP_CT_ALAC;
    unsigned int sr = 44100;
    ASSERT_TRUE(raop_rtp_start_audio(quiet, &control_rport, &control_lport, &data_lport, &ct, &sr));
    raop_rtp_stop(quiet);
    raop_rtp_destroy(quiet);
    EXPECT_TRUE(wait_events(0).empty());
}

TEST_F(RaopRtpTest, PacketsFromTheClientAreDeliveredAfterTheSyncAndEmptyOnesOnlyFillTheirNumber) {
    raop_rtp_set_stream(rtp_, 0, RAOP_CT_ALAC, 44100);
    data(packet(10, 1000, "a"), "127.0.0.2");
    sync(1000, "127.0.0.2");
    data(packet(10, 1000, "a"));
    EXPECT_TRUE(wait_events(0).empty());  // not synced: held
    sync(1000);
    data(packet(11, 1352, ""));  // 12 bytes: no payload
    data(packet(12, 1704, "c"));
    data(packet(13, 2056, "dd"));
    EXPECT_EQ(wait_events(3), (std::vector<std::string>{"frame 10 a", "frame 12 c", "frame 13 dd"}));
}

}  // namespace
