#pragma once
// Audio packet buffer of one RTP audio receiver: decrypts each packet's
// payload (AES-128-CBC under the session key, every packet from the session
// IV), keeps it in a ring of 256 slots by sequence number, releases payloads
// strictly in sequence order (16-bit wrap-around) and finds the first gap to
// ask the sender for. Only the audio thread uses it, so it has no lock.
#include "logger.h"

#include <cstddef>
#include <cstdint>

#define RAOP_BUFFER_LENGTH 256
#define RAOP_RTP_HEADER_SIZE 12
// The largest datagram an audio receiver reads, and so the largest packet.
#define RAOP_PACKET_LEN 32768

// An RTP packet of 16 bytes carrying these 4 bytes has no audio: it only
// marks its sequence number as received, so that no resend is asked for.
extern const unsigned char RAOP_EMPTY_PACKET_MARKER[4];

typedef struct raop_buffer_s raop_buffer_t;

// Asks the sender to send `count` packets again, from sequence number `seqnum` on.
typedef int (*raop_resend_cb_t)(void *opaque, unsigned short seqnum, unsigned short count);

// Null when memory is short.
raop_buffer_t *raop_buffer_init(logger_t *logger, const unsigned char aeskey[16], const unsigned char aesiv[16]);

// Stores one RTP packet (header included). With use_seqnum the packet's own
// sequence number places it; without, it takes the next one to be released.
// Returns 1 stored, 0 ignored (no payload, too late, duplicate), -1 when the
// length is wrong (under 12 or above RAOP_PACKET_LEN bytes, or no data).
int raop_buffer_enqueue(raop_buffer_t *raop_buffer, const unsigned char *data, size_t datalen, int use_seqnum);

// The next payload in sequence order, or null. The caller owns the payload
// and frees it with free(). While the next packet is missing the buffer waits
// for it, unless no_resend is set (or the ring is full): then one call skips
// it and returns null.
unsigned char *raop_buffer_dequeue(raop_buffer_t *raop_buffer, int *length, uint32_t *rtp_timestamp,
                                   unsigned short *seqnum, int no_resend);

// Calls resend_cb at most once, for the run of missing packets at the front.
void raop_buffer_handle_resends(raop_buffer_t *raop_buffer, raop_resend_cb_t resend_cb, void *opaque);

// Drops every stored packet. next_seq outside 0..65535 leaves the buffer
// empty (the next packet stored starts it afresh); otherwise next_seq is the
// next number to release and earlier ones count as late.
void raop_buffer_flush(raop_buffer_t *raop_buffer, int next_seq);

// Decrypts the payload_len payload bytes of the RTP packet `data` into
// output as enqueue does: whole 16-byte blocks in CBC from the session IV,
// the rest copied as it is. Reports the output length; returns 0.
int raop_buffer_decrypt(raop_buffer_t *raop_buffer, const unsigned char *data, unsigned char *output,
                        unsigned int payload_len, unsigned int *outputlen);

void raop_buffer_destroy(raop_buffer_t *raop_buffer);
