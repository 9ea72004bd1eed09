/*
 * Wraps OpenSSL for the receiver: AES-128 in CTR and CBC mode on long-lived contexts, one-shot
 * AES-128-GCM, X25519 key agreement, Ed25519 keys and signatures, SHA-512, MD5 and SHA-1 digests,
 * random bytes and Base64. Each public call wraps a library object in a small struct that only
 * these functions create and free. Failures that outside input cannot cause end the process
 * through crypto_fail, so callers never see them. Failures that a peer's data can cause (a bad
 * length, tag, key, signature or Base64 text) clear the library's error queue and return a failure
 * value, wiping any output that must not be used.
 */
#include "crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Only for failures no outside input can cause: the library or the machine is broken.
[[noreturn]] void crypto_fail(const char *where) {
    // The message shows the oldest queued library error, or a zero code when the queue is empty.
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    fprintf(stderr, "Crypto error at %s: %s\n", where, text);
    exit(1);
}

// OpenSSL's EVP calls return 1 on success; 0 or a negative value here ends the process.
void check(int ok, const char *where) {
    if (ok != 1) crypto_fail(where);
}

template <class T> T *check_new(T *object, const char *where) {
    if (!object) crypto_fail(where);
    return object;
}

// Taking the free function as a template argument gives each unique_ptr below a deleter with no
// stored state, so the smart pointers stay the size of a raw pointer.
template <auto Free> struct deleter {
    template <class T> void operator()(T *p) const { Free(p); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, deleter<EVP_CIPHER_CTX_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using bio_ptr = std::unique_ptr<BIO, deleter<BIO_free>>;

} // namespace

// ---- AES-128 ----

struct aes_ctx_s {
    // Owned by this struct and freed only in aes_destroy.
    EVP_CIPHER_CTX *cipher_ctx;
    // The key and IV are kept so that aes_start can restart the cipher from its first block on
    // reset.
    unsigned char key[16];
    unsigned char iv[16];
    aes_direction_t direction;
    // Always 0 to 15. Example: from 0, encrypting 20 bytes leaves 4.
    uint8_t block_pos; // bytes already used of the current CTR key-stream block
};

// Re-initialising with both key and IV resets the CTR counter and the CBC chaining to their
// starting state. Padding is off, so input must be whole blocks in CBC, and the output length
// always equals the input length.
static void aes_start(aes_ctx_t *ctx, const EVP_CIPHER *cipher, aes_direction_t direction, const char *where) {
    check(EVP_CipherInit_ex(ctx->cipher_ctx, cipher, nullptr, ctx->key, ctx->iv, direction), where);
    check(EVP_CIPHER_CTX_set_padding(ctx->cipher_ctx, 0), where);
    ctx->direction = direction;
    ctx->block_pos = 0;
}

aes_ctx_t *aes_init(const unsigned char key[16], const unsigned char iv[16], const EVP_CIPHER *cipher,
                    aes_direction_t direction) {
    // The cipher context is created before the struct fills in, so a failure here exits before
    // anything leaks.
    auto *ctx = new aes_ctx_s{check_new(EVP_CIPHER_CTX_new(), "aes_init"), {}, {}, direction, 0};
    memcpy(ctx->key, key, sizeof ctx->key);
    memcpy(ctx->iv, iv, sizeof ctx->iv);
    aes_start(ctx, cipher, direction, "aes_init");
    return ctx;
}

void aes_reset(aes_ctx_t *ctx, const EVP_CIPHER *cipher, aes_direction_t direction) {
    aes_start(ctx, cipher, direction, "aes_reset");
}

void aes_destroy(aes_ctx_t *ctx) {
    if (!ctx) return;
    EVP_CIPHER_CTX_free(ctx->cipher_ctx);
    OPENSSL_cleanse(ctx->key, sizeof ctx->key);
    delete ctx;
}

// Returns 0 on success or -1 on a refused length, and on -1 the context is left untouched. The
// finish step follows every update; with padding off it writes no extra bytes, so out needs only
// len bytes.
static int aes_crypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len, const char *where) {
    // A partial block in a block mode would fail inside the library; the
    // length often comes from a peer's packet, so it is the caller's error.
    if (len > INT_MAX || len % EVP_CIPHER_CTX_get_block_size(ctx->cipher_ctx) != 0) return -1;
    int written = 0;
    check(EVP_CipherUpdate(ctx->cipher_ctx, out, &written, in, static_cast<int>(len)), where);
    int final_len = 0;
    check(EVP_CipherFinal_ex(ctx->cipher_ctx, out + written, &final_len), where);
    return 0;
}

int aes_encrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return aes_crypt(ctx, in, out, len, "aes_encrypt");
}

int aes_decrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return aes_crypt(ctx, in, out, len, "aes_decrypt");
}

aes_ctx_t *aes_ctr_init(const unsigned char key[16], const unsigned char iv[16]) {
    return aes_init(key, iv, EVP_aes_128_ctr(), AES_ENCRYPT);
}

// CTR's block size in the library is 1, so any length up to INT_MAX passes, and the stream
// position is tracked here instead.
int aes_ctr_encrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    int result = aes_encrypt(ctx, in, out, len);
    ctx->block_pos = (ctx->block_pos + len) % AES_128_BLOCK_SIZE;
    return result;
}

int aes_ctr_decrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return aes_decrypt(ctx, in, out, len);
}

// Example: with block_pos 4, twelve zero bytes are encrypted and thrown away, which brings
// block_pos back to 0. The next data then starts at the beginning of a key-stream block, the same
// as on the peer's side.
void aes_ctr_start_fresh_block(aes_ctx_t *ctx) {
    if (ctx->block_pos == 0) return;
    // Per call rather than shared: the mirror and audio threads both get here.
    unsigned char scratch[AES_128_BLOCK_SIZE] = {};
    aes_ctr_encrypt(ctx, scratch, scratch, AES_128_BLOCK_SIZE - ctx->block_pos);
}

// Restarts the key stream at the stored IV and sets block_pos to 0.
void aes_ctr_reset(aes_ctx_t *ctx) { aes_reset(ctx, EVP_aes_128_ctr(), AES_ENCRYPT); }

void aes_ctr_destroy(aes_ctx_t *ctx) { aes_destroy(ctx); }

aes_ctx_t *aes_cbc_init(const unsigned char key[16], const unsigned char iv[16], aes_direction_t direction) {
    return aes_init(key, iv, EVP_aes_128_cbc(), direction);
}

int aes_cbc_encrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return aes_encrypt(ctx, in, out, len);
}

int aes_cbc_decrypt(aes_ctx_t *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return aes_decrypt(ctx, in, out, len);
}

// Keeps the direction chosen at init, since a CBC context either encrypts or decrypts.
void aes_cbc_reset(aes_ctx_t *ctx) { aes_reset(ctx, EVP_aes_128_cbc(), ctx->direction); }

void aes_cbc_destroy(aes_ctx_t *ctx) { aes_destroy(ctx); }

// ---- AES-128-GCM ----

static cipher_ctx_ptr gcm_start(const unsigned char key[16], const unsigned char iv[16], aes_direction_t direction,
                                const char *where) {
    // A fresh context per call: GCM must never reuse a key and IV pair, so no state is kept
    // between messages.
    cipher_ctx_ptr ctx(check_new(EVP_CIPHER_CTX_new(), where));
    check(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, direction), where);
    // The IV length must be set before the key and IV are given, because GCM's default IV is 12
    // bytes and this one is 16.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr), where);
    check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, direction), where);
    return ctx;
}

// Returns the ciphertext length, which equals len for GCM. The 16-byte tag is written to tag.
int gcm_encrypt(const unsigned char *plaintext, int len, unsigned char *ciphertext, const unsigned char key[16],
                const unsigned char iv[16], unsigned char tag[GCM_TAG_SIZE]) {
    cipher_ctx_ptr ctx = gcm_start(key, iv, AES_ENCRYPT, "gcm_encrypt");
    int written = 0, final_len = 0;
    check(EVP_EncryptUpdate(ctx.get(), ciphertext, &written, plaintext, len), "gcm_encrypt");
    check(EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &final_len), "gcm_encrypt");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, tag), "gcm_encrypt");
    return written + final_len;
}

int gcm_decrypt(const unsigned char *ciphertext, int len, unsigned char *plaintext, const unsigned char key[16],
                const unsigned char iv[16], const unsigned char tag[GCM_TAG_SIZE]) {
    cipher_ctx_ptr ctx = gcm_start(key, iv, AES_DECRYPT, "gcm_decrypt");
    int written = 0, final_len = 0;
    check(EVP_DecryptUpdate(ctx.get(), plaintext, &written, ciphertext, len), "gcm_decrypt");
    unsigned char expected[GCM_TAG_SIZE];
    // The tag is copied because the control call takes a non-const pointer.
    memcpy(expected, tag, sizeof expected);
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, expected), "gcm_decrypt");
    // The tag is checked only in the finish step, so the decrypted bytes are already in plaintext
    // at this point.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext + written, &final_len) != 1) {
        // A wrong tag: nothing of the unverified plaintext may be used.
        ERR_clear_error();
        // All len bytes are wiped, covering everything the update step wrote.
        OPENSSL_cleanse(plaintext, static_cast<size_t>(len));
        return -1;
    }
    return written + final_len;
}

// ---- Keys ----

namespace {

// A null return from the library ends the process.
EVP_PKEY *generate_key(const char *type, const char *where) {
    return check_new(EVP_PKEY_Q_keygen(nullptr, nullptr, type), where);
}

// A peer's raw public key: a refusal is the peer's fault, not the library's.
EVP_PKEY *public_key_from_raw(int type, const unsigned char *data) {
    // Both key types used here have 32-byte raw public keys. The library refuses a key it cannot
    // parse, and that refusal is returned as null.
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(type, nullptr, data, 32);
    if (!pkey) ERR_clear_error();
    return pkey;
}

void public_key_to_raw(unsigned char *data, EVP_PKEY *pkey, const char *where) {
    size_t len = 32;
    check(EVP_PKEY_get_raw_public_key(pkey, data, &len), where);
    // Any other length breaks the fixed-size output contract, so it is treated as a library fault.
    if (len != 32) crypto_fail(where);
}

} // namespace

x25519_key_t *x25519_key_generate() {
    return new x25519_key_t{generate_key("X25519", "x25519_key_generate")};
}

x25519_key_t *x25519_key_from_raw(const unsigned char data[X25519_KEY_SIZE]) {
    EVP_PKEY *pkey = public_key_from_raw(EVP_PKEY_X25519, data);
    return pkey ? new x25519_key_t{pkey} : nullptr;
}

void x25519_key_get_raw(unsigned char data[X25519_KEY_SIZE], const x25519_key_t *key) {
    public_key_to_raw(data, key->pkey, "x25519_key_get_raw");
}

// Returns 0 with the shared secret, or -1 with the secret zeroed.
int x25519_derive_secret(unsigned char secret[X25519_KEY_SIZE], const x25519_key_t *ours,
                         const x25519_key_t *theirs) {
    pkey_ctx_ptr ctx(check_new(EVP_PKEY_CTX_new(ours->pkey, nullptr), "x25519_derive_secret"));
    check(EVP_PKEY_derive_init(ctx.get()), "x25519_derive_secret");
    size_t len = X25519_KEY_SIZE;
    // The peer chose its key: a refused key or an all-zero secret is its fault.
    if (EVP_PKEY_derive_set_peer(ctx.get(), theirs->pkey) != 1 || EVP_PKEY_derive(ctx.get(), secret, &len) != 1 ||
        len != X25519_KEY_SIZE) {
        ERR_clear_error();
        OPENSSL_cleanse(secret, X25519_KEY_SIZE);
        return -1;
    }
    return 0;
}

void x25519_key_destroy(x25519_key_t *key) {
    if (!key) return;
    EVP_PKEY_free(key->pkey);
    delete key;
}

namespace {

// Never ask on the terminal for a pass phrase: an encrypted key file is not ours.
int no_pass_phrase(char *, int, int, void *) { return -1; }

enum class read_result { ok, missing, unreadable };

// Appends to content. Only ENOENT counts as missing; any other open or read error counts as
// unreadable, and reads interrupted by a signal are retried.
read_result read_file(const char *path, std::string &content) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? read_result::missing : read_result::unreadable;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // A zero from read means the whole file was read. A negative value means the loop broke on an
    // error.
    return n == 0 ? read_result::ok : read_result::unreadable;
}

pkey_ptr private_key_from_pem(const std::string &pem) {
    // The where label names the public entry point, ed25519_key_generate, because that is the only
    // caller.
    bio_ptr bio(check_new(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "ed25519_key_generate"));
    // Returns null for text with no private key in it; the parse error is dropped.
    pkey_ptr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    ERR_clear_error();
    return pkey;
}

// Loops over short writes. A write that returns 0 counts as failure, so the loop cannot spin
// forever.
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the key to a new 0600 file in the target's folder and renames it
// over the target, so a crash never leaves a half-written key file.
bool store_private_key(EVP_PKEY *pkey, const std::string &path) {
    // The key is kept in memory as PEM text.
    bio_ptr bio(check_new(BIO_new(BIO_s_mem()), "ed25519_key_generate"));
    check(PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr), "ed25519_key_generate");
    char *pem = nullptr;
    long pem_len = BIO_get_mem_data(bio.get(), &pem);

    // mkostemp replaces the six Xs with a unique suffix. Because the temporary file sits in the
    // same folder as the target, rename replaces the target atomically.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC); // mode 0600 whatever the umask
    if (fd < 0) return false;
    // The fsync runs before the rename, so the new name never points at data that is still
    // unwritten.
    bool ok = write_all(fd, pem, static_cast<size_t>(pem_len)) && fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

} // namespace

// Outcomes: an Ed25519 key in the file is loaded and returned. A file holding a key of another
// kind, an unreadable file, or a null or empty path each give a new key that is not stored. A
// missing file, or one with no key in it, gives a new key that is stored. created is 1 only when
// the store succeeded.
ed25519_key_t *ed25519_key_generate(const char * /*device_id*/, const char *keyfile, int *created) {
    *created = 0;
    bool may_store = false;
    if (keyfile && *keyfile) {
        std::string pem;
        switch (read_file(keyfile, pem)) {
        case read_result::ok:
            if (pkey_ptr pkey = private_key_from_pem(pem)) {
                if (EVP_PKEY_get_id(pkey.get()) == EVP_PKEY_ED25519) return new ed25519_key_t{pkey.release()};
                // Somebody's key of another kind: never overwrite it.
            } else {
                may_store = true; // no key in it: replace it
            }
            break;
        case read_result::missing:
            may_store = true;
            break;
        case read_result::unreadable:
            break;
        }
    }
    // A failed store still returns the new key, which then lives in memory only.
    EVP_PKEY *pkey = generate_key("ED25519", "ed25519_key_generate");
    if (may_store && store_private_key(pkey, keyfile)) *created = 1;
    return new ed25519_key_t{pkey};
}

ed25519_key_t *ed25519_key_from_raw(const unsigned char data[ED25519_KEY_SIZE]) {
    EVP_PKEY *pkey = public_key_from_raw(EVP_PKEY_ED25519, data);
    return pkey ? new ed25519_key_t{pkey} : nullptr;
}

void ed25519_key_get_raw(unsigned char data[ED25519_KEY_SIZE], const ed25519_key_t *key) {
    public_key_to_raw(data, key->pkey, "ed25519_key_get_raw");
}

// Both wrappers share one library key through its reference count, and each wrapper must be
// destroyed on its own.
ed25519_key_t *ed25519_key_copy(const ed25519_key_t *key) {
    check(EVP_PKEY_up_ref(key->pkey), "ed25519_key_copy");
    return new ed25519_key_t{key->pkey};
}

// Ed25519 signs in one step with no separate digest, which is why the digest argument is null. If
// signature_len is too small for the 64-byte signature, the call fails and the process ends.
void ed25519_sign(unsigned char *signature, size_t signature_len, const unsigned char *data, size_t data_len,
                  const ed25519_key_t *key) {
    md_ctx_ptr ctx(check_new(EVP_MD_CTX_new(), "ed25519_sign"));
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->pkey), "ed25519_sign");
    check(EVP_DigestSign(ctx.get(), signature, &signature_len, data, data_len), "ed25519_sign");
}

int ed25519_verify(const unsigned char *signature, size_t signature_len, const unsigned char *data,
                   size_t data_len, const ed25519_key_t *key) {
    md_ctx_ptr ctx(check_new(EVP_MD_CTX_new(), "ed25519_verify"));
    check(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->pkey), "ed25519_verify");
    // Signature, message and key all come from the peer: any refusal means invalid.
    int valid = EVP_DigestVerify(ctx.get(), signature, signature_len, data, data_len) == 1;
    if (!valid) ERR_clear_error();
    return valid;
}

void ed25519_key_destroy(ed25519_key_t *key) {
    if (!key) return;
    EVP_PKEY_free(key->pkey);
    delete key;
}

// ---- Digests ----

namespace {

// The first field of the sha and md5 context types, which derive from this struct without adding
// fields.
struct digest_ctx {
    EVP_MD_CTX *md_ctx;
    const EVP_MD *md;
    const char *name; // the operation prefix in error messages
};

// Builds the error label from the operation name and step, for example "sha_update".
void digest_op(int ok, const digest_ctx &ctx, const char *step) {
    if (ok == 1) return;
    std::string where = std::string(ctx.name) + "_" + step;
    crypto_fail(where.c_str());
}

void digest_reset(digest_ctx &ctx) { digest_op(EVP_DigestInit_ex(ctx.md_ctx, ctx.md, nullptr), ctx, "init"); }

// md_ctx is set after construction so that its failure message can carry the operation's name.
template <class T> T *digest_new(const EVP_MD *md, const char *name) {
    auto *ctx = new T{{nullptr, md, name}};
    ctx->md_ctx = check_new(EVP_MD_CTX_new(), (std::string(name) + "_init").c_str());
    digest_reset(*ctx);
    return ctx;
}

void digest_update(digest_ctx &ctx, const unsigned char *data, size_t len) {
    digest_op(EVP_DigestUpdate(ctx.md_ctx, data, len), ctx, "update");
}

// The library requires a reset after finishing before the context takes new data.
void digest_final(digest_ctx &ctx, unsigned char *out) {
    digest_op(EVP_DigestFinal_ex(ctx.md_ctx, out, nullptr), ctx, "final");
}

template <class T> void digest_destroy(T *ctx) {
    if (!ctx) return;
    EVP_MD_CTX_free(ctx->md_ctx);
    delete ctx;
}

void digest_once(const EVP_MD *md, const void *data, size_t len, unsigned char *out, const char *where) {
    check(EVP_Digest(data, len, out, nullptr, md, nullptr), where);
}

} // namespace

struct sha_ctx_s : digest_ctx {};
struct md5_ctx_s : digest_ctx {};

sha_ctx_t *sha_init() { return digest_new<sha_ctx_s>(EVP_sha512(), "sha"); }
void sha_update(sha_ctx_t *ctx, const unsigned char *data, size_t len) { digest_update(*ctx, data, len); }
void sha_final(sha_ctx_t *ctx, unsigned char out[SHA512_DIGEST_SIZE]) { digest_final(*ctx, out); }
void sha_reset(sha_ctx_t *ctx) { digest_reset(*ctx); }
void sha_destroy(sha_ctx_t *ctx) { digest_destroy(ctx); }

md5_ctx_t *md5_init() { return digest_new<md5_ctx_s>(EVP_md5(), "md5"); }
void md5_update(md5_ctx_t *ctx, const unsigned char *data, size_t len) { digest_update(*ctx, data, len); }
void md5_final(md5_ctx_t *ctx, unsigned char out[MD5_DIGEST_SIZE]) { digest_final(*ctx, out); }
void md5_reset(md5_ctx_t *ctx) { digest_reset(*ctx); }
void md5_destroy(md5_ctx_t *ctx) { digest_destroy(ctx); }

// Returns a 32-character lowercase hex string with its NUL terminator, from malloc, which the
// caller frees. Each snprintf writes two hex digits and a NUL, and the next pair overwrites that
// NUL.
char *get_md5(const char *text) {
    unsigned char digest[MD5_DIGEST_SIZE];
    digest_once(EVP_md5(), text, strlen(text), digest, "get_md5");
    char *hex = check_new(static_cast<char *>(malloc(2 * MD5_DIGEST_SIZE + 1)), "get_md5");
    for (size_t i = 0; i < MD5_DIGEST_SIZE; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

void sha1_digest(const unsigned char *data, size_t len, unsigned char out[SHA1_DIGEST_SIZE]) {
    digest_once(EVP_sha1(), data, len, out, "sha1_digest");
}

// ---- Random bytes and Base64 ----

int get_random_bytes(unsigned char *buf, size_t count) {
    // Returns 1 on success or 0 on failure. Counts above INT_MAX are refused, since the library
    // takes an int.
    if (count > INT_MAX || RAND_bytes(buf, static_cast<int>(count)) != 1) {
        ERR_clear_error();
        return 0;
    }
    return 1;
}

// Example: 32 bytes need 4*(34/3) = 44 characters, so out_size must be at least 45 to leave room
// for the NUL. Returns the text length, or -1 with out holding an empty string (when out_size is
// nonzero).
int pk_to_base64(const unsigned char *data, size_t count, char *out, size_t out_size) {
    memset(out, 0, out_size);
    size_t text_len = 4 * ((count + 2) / 3);
    // The first test keeps text_len's int conversion in the library from overflowing.
    if (count > INT_MAX / 2 || text_len >= out_size) return -1;
    return EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), data, static_cast<int>(count));
}

// The standard Base64 alphabet only, with no URL-safe characters and no white space.
static bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int base64_decode(const char *text, size_t len, unsigned char *out, size_t out_size) {
    // The library's decoder skips white space and counts "=" as data, so the
    // text is checked here first.
    if (len % 4 != 0 || len > INT_MAX) return -1;
    // At most two trailing "=" are taken as padding. Any other "=" fails the character check
    // below.
    size_t padding = 0;
    while (padding < 2 && padding < len && text[len - 1 - padding] == '=') padding++;
    for (size_t i = 0; i < len - padding; i++)
        if (!is_base64_char(text[i])) return -1;
    // Example: "QUI=" has length 4 and padding 1, so it decodes to 4/4*3-1 = 2 bytes.
    size_t decoded_len = len / 4 * 3 - padding;
    if (decoded_len > out_size) return -1;
    if (len == 0) return 0;
    // The library writes whole groups of three, padding bytes included.
    std::unique_ptr<unsigned char[]> decoded(new unsigned char[len / 4 * 3]);
    // Returns the decoded length, or -1. Nothing is written to out on failure.
    if (EVP_DecodeBlock(decoded.get(), reinterpret_cast<const unsigned char *>(text), static_cast<int>(len)) < 0)
        return -1;
    memcpy(out, decoded.get(), decoded_len);
    return static_cast<int>(decoded_len);
}
