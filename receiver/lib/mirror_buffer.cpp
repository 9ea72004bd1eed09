#include "mirror_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

struct mirror_buffer_s {
    logger_t *logger = nullptr;
    aes_ctx_t *aes_ctx = nullptr;
    // Key-stream bytes of the last block that the previous payload did not use;
    // they sit at the end of `block`.
    int nextDecryptCount = 0;
    unsigned char block[AES_128_BLOCK_SIZE] = {};
    unsigned char aeskey[16] = {};
};

namespace {

// The first 16 bytes of SHA-512(text, session key).
void derive(const char *text, const unsigned char *session_key, unsigned char out[16]) {
    unsigned char digest[SHA512_DIGEST_SIZE];
    sha_ctx_t *sha = sha_init();
    sha_update(sha, reinterpret_cast<const unsigned char *>(text), strlen(text));
    sha_update(sha, session_key, 16);
    sha_final(sha, digest);
    sha_destroy(sha);
    memcpy(out, digest, 16);
    OPENSSL_cleanse(digest, sizeof digest);
}

}  // namespace

mirror_buffer_t *mirror_buffer_init(logger_t *logger, const unsigned char *aeskey) {
    auto *mirror_buffer = new (std::nothrow) mirror_buffer_s();
    if (!mirror_buffer) return nullptr;
    mirror_buffer->logger = logger;
    memcpy(mirror_buffer->aeskey, aeskey, sizeof mirror_buffer->aeskey);
    return mirror_buffer;
}

aes_ctx_t *mirror_buffer_init_aes(mirror_buffer_t *mirror_buffer, const uint64_t *streamConnectionID) {
    char text[48];
    unsigned char key[16], iv[16];
    snprintf(text, sizeof text, "AirPlayStreamKey%llu", static_cast<unsigned long long>(*streamConnectionID));
    derive(text, mirror_buffer->aeskey, key);
    snprintf(text, sizeof text, "AirPlayStreamIV%llu", static_cast<unsigned long long>(*streamConnectionID));
    derive(text, mirror_buffer->aeskey, iv);

    mirror_buffer->nextDecryptCount = 0;
    memset(mirror_buffer->block, 0, sizeof mirror_buffer->block);
    aes_ctr_destroy(mirror_buffer->aes_ctx);
    mirror_buffer->aes_ctx = aes_ctr_init(key, iv);
    OPENSSL_cleanse(key, sizeof key);
    return mirror_buffer->aes_ctx;
}

int mirror_buffer_decrypt(mirror_buffer_t *mirror_buffer, const unsigned char *input, unsigned char *output,
                          size_t len) {
    if (!mirror_buffer->aes_ctx) {
        logger_log(mirror_buffer->logger, LOGGER_ERR, "mirror_buffer: video payload before the stream key was set");
        return -1;
    }
    // Payloads need not end on a block boundary, but the sender's key stream
    // runs on: the first bytes of this payload use what is left of the last
    // block of the previous one. A payload shorter than that leaves the rest
    // for the next.
    int &left = mirror_buffer->nextDecryptCount;
    size_t head = std::min(len, static_cast<size_t>(left));
    const unsigned char *stream = mirror_buffer->block + AES_128_BLOCK_SIZE - left;
    for (size_t i = 0; i < head; i++) output[i] = input[i] ^ stream[i];
    left -= static_cast<int>(head);

    size_t rest = len - head;
    size_t whole = rest - rest % AES_128_BLOCK_SIZE;
    if (whole) aes_ctr_decrypt(mirror_buffer->aes_ctx, input + head, output + head, whole);

    size_t tail = rest % AES_128_BLOCK_SIZE;
    if (tail) {
        // A whole block through the cipher keeps the context on block
        // boundaries; its unused bytes are pure key stream for what follows.
        unsigned char *block = mirror_buffer->block;
        memset(block, 0, AES_128_BLOCK_SIZE);
        memcpy(block, input + head + whole, tail);
        aes_ctr_decrypt(mirror_buffer->aes_ctx, block, block, AES_128_BLOCK_SIZE);
        memcpy(output + head + whole, block, tail);
        left = static_cast<int>(AES_128_BLOCK_SIZE - tail);
    }
    return 0;
}

void mirror_buffer_destroy(mirror_buffer_t *mirror_buffer) {
    if (!mirror_buffer) return;
    aes_ctr_destroy(mirror_buffer->aes_ctx);
    OPENSSL_cleanse(mirror_buffer->aeskey, sizeof mirror_buffer->aeskey);
    OPENSSL_cleanse(mirror_buffer->block, sizeof mirror_buffer->block);
    delete mirror_buffer;
}
