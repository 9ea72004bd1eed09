// Drives the audio packet buffer with arbitrary packets in arbitrary order,
// mixed with releases, resend searches and flushes, as the audio thread does
// with whatever arrives on its sockets. Input: a series of steps, each an
// operation byte, then for a packet a 2-byte length and that many bytes, for
// a flush a 2-byte sequence number.
#include "raop_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned char KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char IV[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

int check_resend(void *, unsigned short, unsigned short count) {
    if (count == 0 || count >= RAOP_BUFFER_LENGTH) __builtin_trap();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    raop_buffer_t *buffer = raop_buffer_init(nullptr, KEY, IV);
    size_t pos = 0;
    auto take16 = [&]() -> unsigned {
        if (size - pos < 2) {
            pos = size;
            return 0;
        }
        unsigned value = data[pos] << 8 | data[pos + 1];
        pos += 2;
        return value;
    };
    while (pos < size) {
        const uint8_t op = data[pos++];
        const bool flag = op & 0x10;
        switch (op % 4) {
        case 0: {
            size_t len = take16();
            if (len > size - pos) len = size - pos;
            // A heap copy of exactly the claimed length, so any over-read shows.
            auto *packet = static_cast<unsigned char *>(malloc(len ? len : 1));
            if (len) memcpy(packet, data + pos, len);
            pos += len;
            const int result = raop_buffer_enqueue(buffer, packet, len, flag ? 0 : 1);
            if (result == 1 && (len <= RAOP_RTP_HEADER_SIZE || len > RAOP_PACKET_LEN)) __builtin_trap();
            free(packet);
            break;
        }
        case 1: {
            int length = -1;
            uint32_t ts = 0;
            unsigned short seqnum = 0;
            unsigned char *payload = raop_buffer_dequeue(buffer, &length, &ts, &seqnum, flag);
            if (payload) {
                if (length < 1 || length > RAOP_PACKET_LEN - RAOP_RTP_HEADER_SIZE) __builtin_trap();
                volatile unsigned char last = payload[length - 1];
                (void)last;
                free(payload);
            }
            break;
        }
        case 2: raop_buffer_handle_resends(buffer, check_resend, nullptr); break;
        case 3: raop_buffer_flush(buffer, flag ? -1 : static_cast<int>(take16())); break;
        }
    }
    raop_buffer_destroy(buffer);
    return 0;
}
