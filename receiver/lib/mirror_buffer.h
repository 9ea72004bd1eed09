#pragma once
// Decryption state of one mirror stream: the stream key derived from the
// session key and the stream connection ID, and AES-128-CTR as one continuous
// key stream over payloads of any length.
#include "crypto.h"
#include "logger.h"

#include <cstddef>
#include <cstdint>

typedef struct mirror_buffer_s mirror_buffer_t;

// Copies the 16-byte session key; null when out of memory.
mirror_buffer_t *mirror_buffer_init(logger_t *logger, const unsigned char *aeskey);
// Derives the stream key and IV from the stream connection ID and starts a new
// key stream (any earlier one is dropped). The context stays owned by the
// buffer; it is returned so that the caller sees that decryption is set up.
aes_ctx_t *mirror_buffer_init_aes(mirror_buffer_t *mirror_buffer, const uint64_t *streamConnectionID);
// Decrypts len bytes of the stream into output (which may be the input
// itself), going on from where the previous payload ended. Returns 0, or -1
// when no stream key has been derived yet (nothing is written).
int mirror_buffer_decrypt(mirror_buffer_t *mirror_buffer, const unsigned char *input, unsigned char *output,
                          size_t len);
void mirror_buffer_destroy(mirror_buffer_t *mirror_buffer);
