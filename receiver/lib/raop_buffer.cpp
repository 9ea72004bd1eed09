/*
 * Buffers the audio packets of one RTP stream in a ring indexed by sequence number. Enqueue
 * decrypts each packet's payload into a buffer of its own and files it in its slot. Dequeue hands
 * those payloads out strictly in order and passes ownership to the caller. Handle_resends reports
 * the run of missing numbers at the front, and flush empties the ring or restarts it at a given
 * number. first_seqnum and last_seqnum bound the window that all four share; every comparison goes
 * through seqnum_cmp, so the window survives the wrap from 65535 to 0.
 */
#include "raop_buffer.h"

#include "byteutils.h"
#include "crypto.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Enqueue compares a packet's whole 4-byte payload with this marker; a match is stored as it is,
// without decryption, so the number counts as received.
const unsigned char RAOP_EMPTY_PACKET_MARKER[4] = {0x00, 0x68, 0x34, 0x00};

namespace {

// Payloads are allocated with malloc because dequeue gives them to a caller who releases them with
// free().
struct free_deleter {
    void operator()(unsigned char *p) const { free(p); }
};
using payload_ptr = std::unique_ptr<unsigned char, free_deleter>;

struct aes_deleter {
    void operator()(aes_ctx_t *ctx) const { aes_cbc_destroy(ctx); }
};

// A slot serves every number congruent modulo 256, so seqnum tells 5 from 261 and filled tells a
// used slot from an empty one.
struct raop_buffer_entry_t {
    bool filled = false;
    uint16_t seqnum = 0;
    uint32_t rtp_timestamp = 0;
    int payload_size = 0;
    payload_ptr payload;
};

// a - b in 16-bit wrap-around arithmetic: positive when a is after b.
int16_t seqnum_cmp(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace

struct raop_buffer_s {
    logger_t *logger = nullptr;
    std::unique_ptr<aes_ctx_t, aes_deleter> aes_ctx;
    int is_empty = 1;
    uint16_t first_seqnum = 0;  // the next one to release
    uint16_t last_seqnum = 0;   // the highest one stored
    std::array<raop_buffer_entry_t, RAOP_BUFFER_LENGTH> entries;

    // Slot of a sequence number, e.g. 261 % 256 = slot 5.
    raop_buffer_entry_t &entry(uint16_t seqnum) { return entries[seqnum % RAOP_BUFFER_LENGTH]; }

    void clear_entries() {
        for (auto &e : entries) e = raop_buffer_entry_t{};
    }
};

raop_buffer_t *raop_buffer_init(logger_t *logger, const unsigned char aeskey[16], const unsigned char aesiv[16]) {
    auto *raop_buffer = new (std::nothrow) raop_buffer_s;
    if (!raop_buffer) return nullptr;
    raop_buffer->logger = logger;
    raop_buffer->aes_ctx.reset(aes_cbc_init(aeskey, aesiv, AES_DECRYPT));
    return raop_buffer;
}

void raop_buffer_destroy(raop_buffer_t *raop_buffer) { delete raop_buffer; }

// output must hold payload_len bytes. With payload_len 1000, encrypted_len is 992 (62 blocks), and
// the last 8 bytes are copied unchanged.
int raop_buffer_decrypt(raop_buffer_t *raop_buffer, const unsigned char *data, unsigned char *output,
                        unsigned int payload_len, unsigned int *outputlen) {
    const unsigned char *payload = data + RAOP_RTP_HEADER_SIZE;
    // Senders encrypt only whole blocks; the tail goes in the clear.
    const unsigned int encrypted_len = payload_len / AES_128_BLOCK_SIZE * AES_128_BLOCK_SIZE;
    if (encrypted_len > 0) {
        aes_cbc_decrypt(raop_buffer->aes_ctx.get(), payload, output, encrypted_len);
        // Every packet starts again from the session IV.
        aes_cbc_reset(raop_buffer->aes_ctx.get());
    }
    memcpy(output + encrypted_len, payload + encrypted_len, payload_len - encrypted_len);
    *outputlen = payload_len;
    return 0;
}

int raop_buffer_enqueue(raop_buffer_t *raop_buffer, const unsigned char *data, size_t datalen, int use_seqnum) {
    if (!data || datalen < RAOP_RTP_HEADER_SIZE || datalen > RAOP_PACKET_LEN) return -1;
    if (datalen == RAOP_RTP_HEADER_SIZE) return 0;

    // Without use_seqnum the packet takes the front slot; if that slot already holds the front
    // number, the duplicate check below ignores the packet.
    uint16_t seqnum = raop_buffer->first_seqnum;
    if (use_seqnum) {
        seqnum = byteutils_get_short_be(data, 2);
        // Late packets are dropped only once something has been stored; an empty buffer accepts
        // any number.
        if (!raop_buffer->is_empty && seqnum_cmp(seqnum, raop_buffer->first_seqnum) < 0) return 0;
    }
    // Too far ahead for the ring: the stream has moved on, start over there.
    if (seqnum_cmp(seqnum, raop_buffer->first_seqnum) >= RAOP_BUFFER_LENGTH) {
        raop_buffer->clear_entries();
        raop_buffer->first_seqnum = seqnum;
        raop_buffer->last_seqnum = seqnum - 1;
    }
    raop_buffer_entry_t &entry = raop_buffer->entry(seqnum);
    if (entry.filled && entry.seqnum == seqnum) return 0;

    const auto payload_len = static_cast<unsigned int>(datalen - RAOP_RTP_HEADER_SIZE);
    payload_ptr payload(static_cast<unsigned char *>(malloc(payload_len)));
    // An allocation failure is reported as ignored (0), not as an error.
    if (!payload) return 0;
    if (payload_len == sizeof RAOP_EMPTY_PACKET_MARKER &&
        memcmp(data + RAOP_RTP_HEADER_SIZE, RAOP_EMPTY_PACKET_MARKER, sizeof RAOP_EMPTY_PACKET_MARKER) == 0) {
        memcpy(payload.get(), RAOP_EMPTY_PACKET_MARKER, sizeof RAOP_EMPTY_PACKET_MARKER);
    } else {
        unsigned int outputlen = 0;
        raop_buffer_decrypt(raop_buffer, data, payload.get(), payload_len, &outputlen);
    }
    entry.filled = true;
    entry.seqnum = seqnum;
    // RTP header: sequence number in bytes 2-3, timestamp in bytes 4-7, both big-endian.
    entry.rtp_timestamp = byteutils_get_int_be(data, 4);
    entry.payload_size = static_cast<int>(payload_len);
    entry.payload = std::move(payload);

    // The first packet after creation or an emptying flush opens the window at its own number.
    if (raop_buffer->is_empty) {
        raop_buffer->first_seqnum = seqnum;
        raop_buffer->last_seqnum = seqnum;
        raop_buffer->is_empty = 0;
    } else if (seqnum_cmp(seqnum, raop_buffer->last_seqnum) > 0) {
        raop_buffer->last_seqnum = seqnum;
    }
    return 1;
}

unsigned char *raop_buffer_dequeue(raop_buffer_t *raop_buffer, int *length, uint32_t *rtp_timestamp,
                                   unsigned short *seqnum, int no_resend) {
    if (raop_buffer->is_empty) return nullptr;
    // Numbers from the front up to last, e.g. first 10 and last 12 give 3. After a flush to n,
    // last is n-1 and this is 0.
    const int16_t pending = seqnum_cmp(raop_buffer->last_seqnum + 1, raop_buffer->first_seqnum);
    if (pending <= 0) return nullptr;

    raop_buffer_entry_t &entry = raop_buffer->entry(raop_buffer->first_seqnum);
    if (!entry.filled && !no_resend && pending < RAOP_BUFFER_LENGTH) return nullptr;
    // The front advances even over a missing packet, so with no_resend or a full window the gap is
    // skipped: this call returns null and the next call tries the following number.
    raop_buffer->first_seqnum++;
    if (!entry.filled) return nullptr;

    *length = entry.payload_size;
    *rtp_timestamp = entry.rtp_timestamp;
    *seqnum = entry.seqnum;
    // The caller now owns the payload; clearing the slot frees it for the number 256 later.
    unsigned char *payload = entry.payload.release();
    entry = raop_buffer_entry_t{};
    return payload;
}

void raop_buffer_handle_resends(raop_buffer_t *raop_buffer, raop_resend_cb_t resend_cb, void *opaque) {
    // An emptied buffer keeps the numbers of the stream before: nothing to ask for.
    if (raop_buffer->is_empty) return;
    const uint16_t first = raop_buffer->first_seqnum;
    const uint16_t last = raop_buffer->last_seqnum;
    if (seqnum_cmp(first, last) >= 0) return;
    logger_log(raop_buffer->logger, LOGGER_DEBUG, "raop_buffer_handle_resends first_seqnum=%u last seqnum=%u", first,
               last);
    // A packet at the front means no gap there; later gaps wait until they reach the front.
    if (raop_buffer->entry(first).filled) return;
    uint16_t count = 0;
    // With first 10 and last 14, where 10 and 11 are missing and 12 is stored, count is 2 and
    // resend_cb gets (10, 2).
    for (uint16_t seqnum = first; seqnum_cmp(seqnum, last) < 0 && !raop_buffer->entry(seqnum).filled; seqnum++)
        count++;
    resend_cb(opaque, first, count);
}

void raop_buffer_flush(raop_buffer_t *raop_buffer, int next_seq) {
    raop_buffer->clear_entries();
    // A valid next_seq leaves is_empty as it was.
    if (next_seq < 0 || next_seq > 0xFFFF) {
        raop_buffer->is_empty = 1;
        return;
    }
    raop_buffer->first_seqnum = static_cast<uint16_t>(next_seq);
    raop_buffer->last_seqnum = raop_buffer->first_seqnum - 1;
}
