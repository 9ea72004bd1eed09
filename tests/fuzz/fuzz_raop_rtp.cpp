// Feeds the audio receiver's packet handling with arbitrary control and data
// datagrams from the client or a stranger, as its thread does with whatever
// arrives on its sockets. Input: a first byte choosing the compression type,
// whether the client named a control port (resend requests are then built)
// and whether the mirror stream's arrival offset is known; then a series of
// steps, each an operation byte (bit 0: control or data, bit 1: from a
// stranger) and a 2-byte length followed by that many bytes.
#include "logger.h"
#include "raop_ntp.h"
#include "raop_rtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned char KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char IV[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void audio_process(void *, raop_ntp_t *, audio_frame_info *frame) {
    if (frame->data_len < 1 || frame->data_len > 32768 - 12) __builtin_trap();
    volatile unsigned char last = frame->data[frame->data_len - 1];
    (void)last;
}
void video_process(void *, raop_ntp_t *, video_frame_info *) {}

sockaddr_storage address(bool stranger) {
    sockaddr_storage addr{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(6001);
    sin->sin_addr.s_addr = htonl(stranger ? 0x7f000002 : 0x7f000001);
    return addr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    raop_callback_set callbacks{};
    callbacks.audio_process = audio_process;
    callbacks.video_process = video_process;
    // Every log line is formatted (debug dumps included) and then dropped.
    static logger_t *logger = [] {
        logger_t *l = logger_init();
        logger_set_level(l, LOGGER_DEBUG_DATA);
        return l;
    }();
    int protocol = data[0] & 0x10 ? NTP_PROTOCOL : NTP_UNSPECIFIED;
    raop_ntp_t *ntp = raop_ntp_init(logger, &callbacks, "127.0.0.1", 4, 7000, &protocol);
    raop_rtp_t *rtp = raop_rtp_init(logger, &callbacks, ntp, "127.0.0.1", 4, KEY, IV);
    if (data[0] & 0x20) {
        int64_t offset = 123456789;
        raop_ntp_set_video_arrival_offset(ntp, &offset);
    }
    raop_rtp_set_stream(rtp, data[0] & 0x40 ? 6001 : 0, data[0] & 1 ? RAOP_CT_AAC_ELD : RAOP_CT_ALAC, 44100);
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        size_t len = 0;
        if (size - pos >= 2) {
            len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
            pos += 2;
        }
        if (len > size - pos) len = size - pos;
        // A heap copy of exactly the datagram's length, so any over-read shows.
        auto *packet = static_cast<unsigned char *>(malloc(len ? len : 1));
        if (len) memcpy(packet, data + pos, len);
        pos += len;
        sockaddr_storage from = address(op & 2);
        if (op & 1) {
            raop_rtp_handle_control_packet(rtp, packet, static_cast<long>(len), &from, sizeof(sockaddr_in));
        } else {
            raop_rtp_handle_data_packet(rtp, packet, static_cast<long>(len), &from);
        }
        free(packet);
    }
    raop_rtp_destroy(rtp);
    raop_ntp_destroy(ntp);
    return 0;
}
