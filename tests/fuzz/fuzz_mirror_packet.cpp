// Feeds arbitrary bytes through the mirror stream's packet handling the way
// the mirror thread does: the input is a stream of 128-byte headers, each
// followed by as much payload as its size field asks for (what is left when
// the input ends short), handled packet by packet by one receiver whose
// codec, prefix and key-stream state run on across packets.
#include "logger.h"
#include "raop.h"
#include "raop_ntp.h"
#include "raop_rtp_mirror.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void audio_process(void *, raop_ntp_t *, audio_frame_info *) {}

// Reads every byte handed on, so that a frame reaching past its buffer shows.
void video_process(void *, raop_ntp_t *, video_frame_info *info) {
    volatile unsigned sum = 0;
    for (int32_t i = 0; i < info->data_len; i++) sum += info->data[i];
}

int video_set_codec_and_size(void *, int, int, int, int, int, int, int) { return 0; }

struct fixture {
    logger_t *logger = logger_init();
    raop_callback_set callbacks = {};
    raop_ntp_t *ntp = nullptr;

    fixture() {
        // The most detailed logging, so that the dump paths see the input too.
        logger_set_level(logger, LOGGER_DEBUG_DATA);
        callbacks.audio_process = audio_process;
        callbacks.video_process = video_process;
        callbacks.video_set_codec_and_size = video_set_codec_and_size;
        int protocol = NTP_PROTOCOL;
        ntp = raop_ntp_init(logger, &callbacks, "127.0.0.1", 4, 7010, &protocol);
    }
};

fixture &shared() {
    static fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fixture &f = shared();
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(f.logger, &f.callbacks, f.ntp, "127.0.0.1", 4, key);
    uint64_t stream_id = 7;
    raop_rtp_mirror_init_aes(mirror, &stream_id);
    size_t pos = 0;
    while (size - pos >= MIRROR_HEADER_SIZE) {
        const uint8_t *header = data + pos;
        pos += MIRROR_HEADER_SIZE;
        int payload_size = raop_rtp_mirror_payload_size(header);
        if (payload_size < 0) break;
        size_t take = std::min(static_cast<size_t>(payload_size), size - pos);
        // An exact-size copy, so that any read past the payload is caught.
        std::vector<unsigned char> payload(data + pos, data + pos + take);
        pos += take;
        if (!raop_rtp_mirror_handle_packet(mirror, header, payload.data(), static_cast<int>(take))) break;
    }
    raop_rtp_mirror_destroy(mirror);
    return 0;
}
