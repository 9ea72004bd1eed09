// Stream key derivation and the continuous AES-CTR key stream of the mirror
// stream, checked against key streams computed outside the engine.
#include "mirror_buffer.h"

#include "logger.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

// The 16-byte session key given to mirror_buffer_init and appended to each derivation text by
// sender_encrypt.
const unsigned char session_key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> out;
    // Reads two hex digits per byte; a trailing odd digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The sender's side: SHA-512 of the texts, and one AES-128-CTR run over the
// whole stream, made with the library directly.
std::vector<unsigned char> sender_encrypt(uint64_t id, const std::vector<unsigned char> &plain) {
    // Hashes the text followed by the session key with SHA-512 and keeps the first 16 of the 64
    // digest bytes.
    auto derive = [](const std::string &text, unsigned char out[16]) {
        std::vector<unsigned char> input(text.begin(), text.end());
        input.insert(input.end(), session_key, session_key + 16);
        unsigned char digest[64];
        unsigned int len = 0;
        EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha512(), nullptr);
        memcpy(out, digest, 16);
    };
    unsigned char key[16], iv[16];
    // The id is written in decimal, so id 42 ends the text with "42".
    derive("AirPlayStreamKey" + std::to_string(id), key);
    derive("AirPlayStreamIV" + std::to_string(id), iv);
    std::vector<unsigned char> cipher(plain.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    int len = 0;
    // One update over the whole buffer is the reference the engine must match however the payloads
    // are split. CTR output is as long as its input, so len is not read.
    EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return cipher;
}

// Members are set up in declaration order, the logger before the buffer that receives it, and the
// destructor frees the buffer first.
struct buffer_fixture : ::testing::Test {
    logger_t *logger = logger_init();
    mirror_buffer_t *buffer = mirror_buffer_init(logger, session_key);
    ~buffer_fixture() override {
        mirror_buffer_destroy(buffer);
        logger_destroy(logger);
    }
};

TEST_F(buffer_fixture, stream_key_matches_known_answers) {
    // Key streams computed independently (Python, hashlib and cryptography).
    const struct {
        uint64_t id;
        const char *key_stream;
    } cases[] = {
        {0, "94f324cbd43ef7e9afdfd9e32dde0fe4cdfe0b60bb64f96a236013202089a2d0"},
        {UINT64_MAX, "c4831e91fb7b52220809e91530156e1b2aa33700347c4e9f2eeef23284ceda28"},
        {1234567890123ULL, "5ee3ecc639fc76ca1dc866116668043f4210f2121ab5861497f9afefff3f20a2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(mirror_buffer_init_aes(buffer, &c.id), nullptr);
        // Decrypting zeros in CTR mode yields the key stream itself; out starts as 0xee so any
        // byte left unwritten would show.
        std::vector<unsigned char> zeros(32, 0), out(32, 0xee);
        ASSERT_EQ(mirror_buffer_decrypt(buffer, zeros.data(), out.data(), out.size()), 0);
        EXPECT_EQ(out, from_hex(c.key_stream));
    }
}

TEST_F(buffer_fixture, payloads_of_any_length_decrypt_as_one_stream) {
    // Splits that leave key stream over, use part of what is left (payloads
    // shorter than the leftover), are empty, or are large and unaligned.
    const std::vector<std::vector<size_t>> splits = {
        {16, 32, 48},
        {1, 15, 17, 33, 7, 9},
        {5, 3, 2, 1, 1, 20},
        {0, 13, 0, 0, 3, 0},
        {100000, 3, 70001, 5},
        {15, 1, 15, 1, 31},
    };
    for (const auto &split : splits) {
        // In place passes the same pointer as input and output, which must give the same result as
        // separate buffers.
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(split) + (in_place ? " in place" : ""));
            uint64_t id = 987654321;
            size_t total = std::accumulate(split.begin(), split.end(), size_t{0});
            std::vector<unsigned char> plain(total);
            // A varying byte pattern, i * 7 + 3 kept to its low 8 bits, so a key stream byte
            // applied at the wrong position changes the result.
            for (size_t i = 0; i < total; i++) plain[i] = static_cast<unsigned char>(i * 7 + 3);
            std::vector<unsigned char> stream = sender_encrypt(id, plain);

            ASSERT_NE(mirror_buffer_init_aes(buffer, &id), nullptr);
            std::vector<unsigned char> decrypted;
            size_t offset = 0;
            // Each payload continues the key stream where the previous one stopped. With {15, 1,
            // 15, 1, 31}, the 1-byte payload must use the last byte of the first block.
            for (size_t len : split) {
                std::vector<unsigned char> payload(stream.begin() + offset, stream.begin() + offset + len);
                std::vector<unsigned char> out(len);
                unsigned char *target = in_place ? payload.data() : out.data();
                ASSERT_EQ(mirror_buffer_decrypt(buffer, payload.data(), target, len), 0);
                decrypted.insert(decrypted.end(), target, target + len);
                offset += len;
            }
            EXPECT_EQ(decrypted, plain);
        }
    }
}

TEST_F(buffer_fixture, new_stream_key_restarts_the_key_stream) {
    uint64_t id = 42;
    std::vector<unsigned char> plain(40, 0x5a);
    std::vector<unsigned char> stream = sender_encrypt(id, plain);
    std::vector<unsigned char> out(40);
    ASSERT_NE(mirror_buffer_init_aes(buffer, &id), nullptr);
    // Leave key stream over from a partial block, then derive again.
    ASSERT_EQ(mirror_buffer_decrypt(buffer, stream.data(), out.data(), 7), 0);
    // Deriving again for the same id must drop the 9 bytes left from the first block and restart
    // the key stream, so the whole stream decrypts from byte 0.
    ASSERT_NE(mirror_buffer_init_aes(buffer, &id), nullptr);
    ASSERT_EQ(mirror_buffer_decrypt(buffer, stream.data(), out.data(), stream.size()), 0);
    EXPECT_EQ(out, plain);
}

TEST_F(buffer_fixture, decrypt_without_stream_key_fails_and_writes_nothing) {
    std::vector<unsigned char> in(20, 1), out(20, 9);
    // Without mirror_buffer_init_aes the call returns -1, and out keeps its 9s.
    EXPECT_EQ(mirror_buffer_decrypt(buffer, in.data(), out.data(), in.size()), -1);
    EXPECT_EQ(out, std::vector<unsigned char>(20, 9));
}

}  // namespace
