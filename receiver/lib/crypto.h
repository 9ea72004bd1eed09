#pragma once
// The engine's cryptographic primitives over OpenSSL 3 (EVP): AES-128 in CTR,
// CBC and GCM modes, X25519 key agreement, Ed25519 keys and signatures,
// SHA-512, SHA-1 and MD5 digests, random bytes, Base64 and the identity key
// file.
//
// Failures that only a broken library or an exhausted machine can cause print
// "Crypto error at <operation>: <library text>" on standard error and end the
// program with exit status 1. Failures that outside input can cause (a peer's
// key, a packet length, a tag, a key file) are returned to the caller.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#define AES_128_BLOCK_SIZE 16
#define X25519_KEY_SIZE 32
#define ED25519_KEY_SIZE 32
#define ED25519_SIGNATURE_SIZE 64
#define GCM_TAG_SIZE 16
#define SHA512_DIGEST_SIZE 64
#define SHA1_DIGEST_SIZE 20
#define MD5_DIGEST_SIZE 16

typedef enum { AES_DECRYPT = 0, AES_ENCRYPT = 1 } aes_direction_t;

// ---- AES-128 ----

typedef struct aes_ctx_s aes_ctx_t;

// Any 128-bit cipher of the library with a 16-byte key and a 16-byte IV;
// padding is off, so block modes take whole blocks only.
aes_ctx_t *aes_init(const unsigned char key[16], const unsigned char iv[16], const EVP_CIPHER *cipher,
                    aes_direction_t direction);
// One update and final step over len bytes. Returns 0, or -1 when len is not a
// whole number of the cipher's blocks (the output is then untouched).
int aes_encrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len);
int aes_decrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len);
// Starts over with the stored key and IV.
void aes_reset(aes_ctx_t *ctx, const EVP_CIPHER *cipher, aes_direction_t direction);
void aes_destroy(aes_ctx_t *ctx);

// CTR: the key stream runs on across calls, whatever their lengths.
aes_ctx_t *aes_ctr_init(const unsigned char key[16], const unsigned char iv[16]);
// Keeps track of how far into the current key-stream block the stream is.
int aes_ctr_encrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len);
// The same transform, without tracking the block position.
int aes_ctr_decrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len);
// Drops the rest of the current key-stream block, so the next byte starts a
// new block (some senders restart the block with every packet).
void aes_ctr_start_fresh_block(aes_ctx_t *ctx);
void aes_ctr_reset(aes_ctx_t *ctx);
void aes_ctr_destroy(aes_ctx_t *ctx);

// CBC: lengths must be multiples of 16 (else -1).
aes_ctx_t *aes_cbc_init(const unsigned char key[16], const unsigned char iv[16], aes_direction_t direction);
int aes_cbc_encrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len);
int aes_cbc_decrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len);
// Back to the stored IV: every audio packet starts from the same IV.
void aes_cbc_reset(aes_ctx_t *ctx);
void aes_cbc_destroy(aes_ctx_t *ctx);

// AES-128-GCM with a 16-byte IV and no additional data. gcm_encrypt returns
// the length; gcm_decrypt returns the length, or -1 when the tag does not
// verify (the plaintext is then zeroed).
int gcm_encrypt(const unsigned char *plaintext, int len, unsigned char *ciphertext, const unsigned char key[16],
                const unsigned char iv[16], unsigned char tag[GCM_TAG_SIZE]);
int gcm_decrypt(const unsigned char *ciphertext, int len, unsigned char *plaintext, const unsigned char key[16],
                const unsigned char iv[16], const unsigned char tag[GCM_TAG_SIZE]);

// ---- Keys ----

// Owned holders of one library key object. Plain records, so that a caller
// holding a library key (a test with a published private key) can use it.
typedef struct x25519_key_s {
    EVP_PKEY *pkey;
} x25519_key_t;
typedef struct ed25519_key_s {
    EVP_PKEY *pkey;
} ed25519_key_t;

x25519_key_t *x25519_key_generate();
// A peer's public key; null when the library refuses it.
x25519_key_t *x25519_key_from_raw(const unsigned char data[X25519_KEY_SIZE]);
void x25519_key_get_raw(unsigned char data[X25519_KEY_SIZE], const x25519_key_t *key);
// Shared secret of our key pair and the peer's public key. Returns 0, or -1
// when the agreement fails (a peer key of small order gives the all-zero
// secret, which the library refuses).
int x25519_derive_secret(unsigned char secret[X25519_KEY_SIZE], const x25519_key_t *ours,
                         const x25519_key_t *theirs);
void x25519_key_destroy(x25519_key_t *key);

// The identity key. With a key file: the Ed25519 key it holds, else a new key
// stored there (mode 0600, written beside it and renamed over it; *created =
// 1). A file that holds no private key is replaced; a file that cannot be read
// or holds a key of another kind is left alone, and so is a folder that cannot
// be written: the new key then serves this run only (*created = 0). Without a
// key file (empty path) a fresh random key. The device ID is never key
// material: it is advertised, so a key derived from it could be recomputed by
// anyone. Never null: only a library failure could stop it, and that ends the
// program.
ed25519_key_t *ed25519_key_generate(const char *device_id, const char *keyfile, int *created);
// A peer's public key; null when the library refuses it.
ed25519_key_t *ed25519_key_from_raw(const unsigned char data[ED25519_KEY_SIZE]);
void ed25519_key_get_raw(unsigned char data[ED25519_KEY_SIZE], const ed25519_key_t *key);
// A second holder of the same key object, freed independently.
ed25519_key_t *ed25519_key_copy(const ed25519_key_t *key);
// Pure Ed25519 with a private key; signature_len at least 64.
void ed25519_sign(unsigned char *signature, size_t signature_len, const unsigned char *data, size_t data_len,
                  const ed25519_key_t *key);
// 1 valid, 0 invalid (a bad signature, or a peer key that is no curve point).
int ed25519_verify(const unsigned char *signature, size_t signature_len, const unsigned char *data,
                   size_t data_len, const ed25519_key_t *key);
void ed25519_key_destroy(ed25519_key_t *key);

// ---- Digests ----

// After a final step the context must be reset before it is used again.
typedef struct sha_ctx_s sha_ctx_t;
sha_ctx_t *sha_init();
void sha_update(sha_ctx_t *ctx, const unsigned char *data, size_t len);
void sha_final(sha_ctx_t *ctx, unsigned char out[SHA512_DIGEST_SIZE]);
void sha_reset(sha_ctx_t *ctx);
void sha_destroy(sha_ctx_t *ctx);

typedef struct md5_ctx_s md5_ctx_t;
md5_ctx_t *md5_init();
void md5_update(md5_ctx_t *ctx, const unsigned char *data, size_t len);
void md5_final(md5_ctx_t *ctx, unsigned char out[MD5_DIGEST_SIZE]);
void md5_reset(md5_ctx_t *ctx);
void md5_destroy(md5_ctx_t *ctx);

// MD5 of the text as 32 lower-case hexadecimal characters; free with free().
char *get_md5(const char *text);
// SHA-1 of one buffer.
void sha1_digest(const unsigned char *data, size_t len, unsigned char out[SHA1_DIGEST_SIZE]);

// ---- Random bytes and Base64 ----

// The library's cryptographically strong generator; 1 on success, 0 when it
// cannot deliver.
int get_random_bytes(unsigned char *buf, size_t count);

// Standard Base64 with "=" padding and no line breaks (4 * ceil(count / 3)
// characters) into out, which is cleared first and must leave room for the
// NUL (45 bytes for a 32-byte key). Returns the text's length, or -1 when it
// does not fit.
int pk_to_base64(const unsigned char *data, size_t count, char *out, size_t out_size);
// Decodes strict standard Base64 (padded to a multiple of 4 characters, no
// white space). Returns the number of bytes, or -1 when the text is not
// Base64 or the bytes do not fit into out_size.
int base64_decode(const char *text, size_t len, unsigned char *out, size_t out_size);
