/*
 * Computes the server half of SRP-6a over SHA-1: a verifier v from salt, user and password, the
 * public key B from v and a secret b, and a per-exchange verifier object holding the session key
 * and both proofs. Each entry point seeds the random pool once, looks up the chosen OpenSSL group
 * and does its arithmetic on BIGNUMs whose owners clear them on release. srp_verifier_new derives
 * B again from v and b, so it needs the same b that srp_create_server_ephemeral_key was given. Any
 * OpenSSL failure prints the library's error and ends the process instead of returning.
 */
#include "srp.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srp.h>
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Output size of SHA-1, which every hash here yields.
constexpr size_t SHA1_LEN = 20;

// Set by the first seed_once call or by srp_random_seed; once set, seed_once does nothing.
std::atomic<bool> g_initialized{false};

// Reports only the oldest queued OpenSSL error, then exits with status 1, so callers never see a
// failure return.
[[noreturn]] void srp_error(const char *operation) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    fprintf(stderr, "SRP error at %s: %s\n", operation, text);
    exit(1);
}

// BN_clear_free zeroes the number before freeing it, so secrets such as b, x and S do not stay in
// freed memory.
struct bn_deleter {
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;
struct ctx_deleter {
    void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_deleter>;

bn_ptr bn_new() {
    BIGNUM *bn = BN_new();
    if (!bn) srp_error("BN_new");
    return bn_ptr(bn);
}

bn_ptr bn_from(const srp_bytes &bytes) {
    BIGNUM *bn = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    if (!bn) srp_error("BN_bin2bn");
    return bn_ptr(bn);
}

ctx_ptr ctx_new() {
    BN_CTX *ctx = BN_CTX_new();
    if (!ctx) srp_error("BN_CTX_new");
    return ctx_ptr(ctx);
}

// Minimal big-endian form with leading zero bytes dropped; M, HAMK and the session key hash A, B,
// N, g and S in this form, not padded.
srp_bytes to_bytes(const BIGNUM *bn) {
    srp_bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// Left-pads with zeros to len bytes: a one-byte value with len 256 gives 255 zero bytes, then that
// byte. A value longer than len ends the process.
srp_bytes padded(const BIGNUM *bn, size_t len) {
    srp_bytes out(len);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0) srp_error("BN_bn2binpad");
    return out;
}

// The RFC 5054 groups, as OpenSSL carries them.
struct ng_constants {
    // N and g point into OpenSSL's group table; nothing here frees them.
    const BIGNUM *N;
    const BIGNUM *g;
    // Byte length of N, 128 for the 1024-bit group and 256 for the 2048-bit one; the width PAD
    // fills to.
    size_t n_len;
};

// Any type other than SRP_NG_1024 selects the 2048-bit group.
ng_constants new_ng(srp_ng_type type) {
    const SRP_gN *gN = SRP_get_default_gN(type == SRP_NG_1024 ? "1024" : "2048");
    if (!gN) {
        fprintf(stderr, "Memory allocation failure (ng)\n");
        exit(1);
    }
    return {gN->N, gN->g, static_cast<size_t>(BN_num_bytes(gN->N))};
}

void seed_once() {
    // The exchange lets only the first caller seed; if getrandom returns fewer than 64 bytes,
    // nothing is seeded, yet the flag stays set.
    if (g_initialized.exchange(true)) return;
    unsigned char seed[64];
    if (getrandom(seed, sizeof(seed), 0) == static_cast<ssize_t>(sizeof(seed))) RAND_seed(seed, sizeof(seed));
}

// SHA-1 context for one digest: update calls chain, and final yields the 20-byte result.
class hash {
public:
    hash() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) srp_error("hash_init");
    }
    ~hash() { EVP_MD_CTX_free(ctx_); }
    hash(const hash &) = delete;
    hash &operator=(const hash &) = delete;
    hash &update(const void *data, size_t len) {
        if (EVP_DigestUpdate(ctx_, data, len) != 1) srp_error("hash_update");
        return *this;
    }
    hash &update(const srp_bytes &bytes) { return update(bytes.data(), bytes.size()); }
    srp_bytes final() {
        srp_bytes out(SHA1_LEN);
        if (EVP_DigestFinal_ex(ctx_, out.data(), nullptr) != 1) srp_error("hash_final");
        return out;
    }

private:
    EVP_MD_CTX *ctx_;
};

// H(PAD(a), PAD(b)) over the length of N, as RFC 5054 computes k and u.
bn_ptr H_nn_rfc5054(const ng_constants &ng, const BIGNUM *a, const BIGNUM *b) {
    // For k this is H(N, PAD(g)), since N already has n_len bytes; for u both public keys are
    // widened to n_len.
    return bn_from(hash().update(padded(a, ng.n_len)).update(padded(b, ng.n_len)).final());
}

bn_ptr calculate_x(const srp_bytes &salt, std::string_view user, std::string_view password) {
    // x = H(salt | H(user ":" password)); the user is hashed as given, so the verifier only
    // matches a client that sends the same name.
    srp_bytes inner = hash().update(user.data(), user.size()).update(":", 1).update(password.data(), password.size()).final();
    return bn_from(hash().update(salt).update(inner).final());
}

srp_bytes calculate_M(const ng_constants &ng, std::string_view user, const srp_bytes &salt, const BIGNUM *A,
                      const BIGNUM *B, const srp_bytes &K) {
    // H(N) xor H(g), byte by byte, is the first term of M.
    srp_bytes hN = hash().update(to_bytes(ng.N)).final();
    srp_bytes hg = hash().update(to_bytes(ng.g)).final();
    for (size_t i = 0; i < SHA1_LEN; i++) hN[i] ^= hg[i];
    srp_bytes hI = hash().update(user.data(), user.size()).final();
    // M = H(H(N) xor H(g), H(user), salt, A, B, K), with A and B unpadded.
    return hash().update(hN).update(hI).update(salt).update(to_bytes(A)).update(to_bytes(B)).update(K).final();
}

}  // namespace

// State of one exchange, kept from srp_verifier_new until srp_verifier_delete; authenticated turns
// true only on a matching client proof.
struct srp_verifier_s {
    std::string username;
    srp_bytes session_key;
    srp_bytes M;
    srp_bytes HAMK;
    bool authenticated = false;
};

void srp_random_seed(const unsigned char *bytes, int count) {
    // Marks the pool as seeded, so later seed_once calls skip the system random source.
    g_initialized = true;
    RAND_seed(bytes, count);
}

srp_bytes srp_create_salted_verification_key(srp_ng_type type, std::string_view user, std::string_view password,
                                             const srp_bytes &salt) {
    seed_once();
    ng_constants ng = new_ng(type);
    bn_ptr x = calculate_x(salt, user, password);
    bn_ptr v = bn_new();
    ctx_ptr ctx = ctx_new();
    // v = g^x mod N, returned unpadded, so it may be shorter than n_len.
    if (BN_mod_exp(v.get(), ng.g, x.get(), ng.N, ctx.get()) != 1) srp_error("srp_create_salted_verification_key");
    return to_bytes(v.get());
}

static bn_ptr server_B(const ng_constants &ng, const BIGNUM *v, const BIGNUM *b, BN_CTX *ctx) {
    // k is recomputed from the group on each call.
    bn_ptr k = H_nn_rfc5054(ng, ng.N, ng.g);
    bn_ptr gb = bn_new();
    bn_ptr kv = bn_new();
    bn_ptr B = bn_new();
    if (BN_mod_exp(gb.get(), ng.g, b, ng.N, ctx) != 1 || BN_mod_mul(kv.get(), k.get(), v, ng.N, ctx) != 1 ||
        BN_mod_add(B.get(), kv.get(), gb.get(), ng.N, ctx) != 1) {
        srp_error("srp_create_server_ephemeral_key");
    }
    return B;
}

srp_bytes srp_create_server_ephemeral_key(srp_ng_type type, const srp_bytes &v, const srp_bytes &b) {
    seed_once();
    ng_constants ng = new_ng(type);
    ctx_ptr ctx = ctx_new();
    // The returned B is unpadded; the same b must later reach srp_verifier_new.
    return to_bytes(server_B(ng, bn_from(v).get(), bn_from(b).get(), ctx.get()).get());
}

srp_verifier_t *srp_verifier_new(srp_ng_type type, std::string_view user, const srp_bytes &salt, const srp_bytes &v,
                                 const srp_bytes &A_bytes, const srp_bytes &b_bytes) {
    seed_once();
    ng_constants ng = new_ng(type);
    ctx_ptr ctx = ctx_new();
    bn_ptr A = bn_from(A_bytes);
    bn_ptr b = bn_from(b_bytes);
    bn_ptr vn = bn_from(v);
    // A must lie in 1..N-1: zero (or N) would force the shared secret to a
    // known value, and a larger one does not fit the padded hash input.
    if (BN_is_zero(A.get()) || BN_cmp(A.get(), ng.N) >= 0) return nullptr;

    // B is derived again from v and b rather than passed in, so it matches what the client got
    // only if b is unchanged.
    bn_ptr B = server_B(ng, vn.get(), b.get(), ctx.get());
    bn_ptr u = H_nn_rfc5054(ng, A.get(), B.get());
    bn_ptr vu = bn_new();
    bn_ptr base = bn_new();
    bn_ptr S = bn_new();
    // S = (A * v^u)^b mod N, the server's side of the shared secret.
    if (BN_mod_exp(vu.get(), vn.get(), u.get(), ng.N, ctx.get()) != 1 ||
        BN_mod_mul(base.get(), A.get(), vu.get(), ng.N, ctx.get()) != 1 ||
        BN_mod_exp(S.get(), base.get(), b.get(), ng.N, ctx.get()) != 1) {
        srp_error("srp_verifier_new");
    }
    srp_bytes s_bytes = to_bytes(S.get());
    static const unsigned char zero[4] = {0, 0, 0, 0};
    static const unsigned char one[4] = {0, 0, 0, 1};
    auto *ver = new srp_verifier_s();
    ver->username.assign(user);
    // The session key is 40 bytes: H(S | 00000000) followed by H(S | 00000001), with S unpadded.
    ver->session_key = hash().update(s_bytes).update(zero, 4).final();
    srp_bytes second = hash().update(s_bytes).update(one, 4).final();
    ver->session_key.insert(ver->session_key.end(), second.begin(), second.end());
    ver->M = calculate_M(ng, user, salt, A.get(), B.get(), ver->session_key);
    // HAMK = H(A, M, K), the server's proof, handed out once the client's proof matches.
    ver->HAMK = hash().update(to_bytes(A.get())).update(ver->M).update(ver->session_key).final();
    // S is wiped once K, M and HAMK have been derived; its BIGNUM is cleared by bn_ptr.
    OPENSSL_cleanse(s_bytes.data(), s_bytes.size());
    return ver;
}

srp_bytes srp_verifier_verify_session(srp_verifier_t *ver, const unsigned char *user_M, size_t user_M_len) {
    // The length is checked first, so CRYPTO_memcmp never reads past either buffer, and its time
    // does not depend on where bytes differ. A wrong proof leaves authenticated as it was.
    if (user_M_len != ver->M.size() || CRYPTO_memcmp(user_M, ver->M.data(), ver->M.size()) != 0) return {};
    ver->authenticated = true;
    return ver->HAMK;
}

bool srp_verifier_is_authenticated(const srp_verifier_t *ver) { return ver->authenticated; }

// The pointer stays valid until srp_verifier_delete; key_length may be null.
const unsigned char *srp_verifier_get_session_key(const srp_verifier_t *ver, int *key_length) {
    if (key_length) *key_length = static_cast<int>(ver->session_key.size());
    return ver->session_key.data();
}

int srp_verifier_get_session_key_length(const srp_verifier_t *ver) { return static_cast<int>(ver->session_key.size()); }

const char *srp_verifier_get_username(const srp_verifier_t *ver) { return ver->username.c_str(); }

void srp_verifier_delete(srp_verifier_t *ver) {
    if (!ver) return;
    // The key bytes are wiped before the object is freed.
    OPENSSL_cleanse(ver->session_key.data(), ver->session_key.size());
    delete ver;
}
