/*
 * Plays the sender's side of pair-verify and PIN pairing in tests, computed directly with OpenSSL.
 * The byte and cipher helpers at the top feed two classes. verify_client makes fresh keys, builds
 * step 1, reads the server's 96-byte answer through take_answer, and only then can build step 2,
 * because step 2 needs the server's key and the keystream that take_answer stores. srp_client
 * makes its secret and A when it is built, and proof sets K and M1. The server-proof check and the
 * sealing and opening of keys all read K or M1, so proof must run before any of them.
 */
#pragma once
// The sender's side of pair-verify and PIN pairing, written straight on
// OpenSSL (EVP and its SRP helpers) so that the engine's pairing is checked
// against an implementation of its own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/srp.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace pairing_test {

using bytes = std::vector<unsigned char>;

// Joins the parts in the order given, so the layout of each pairing message can be written as one
// list.
inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hashes every part as one stream, which gives the same result as hashing their concatenation. The
// output size comes from the digest: 64 bytes for SHA-512 and 20 for SHA-1.
inline bytes digest(const EVP_MD *md, std::initializer_list<bytes> parts) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (const auto &p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
}

inline bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// The first 16 bytes of SHA-512(label, secret).
inline bytes derive16(const std::string &label, const bytes &secret) {
    bytes d = digest(EVP_sha512(), {text(label), secret});
    return bytes(d.begin(), d.begin() + 16);
}

// AES-128 in CTR mode, where the key and IV must each be 16 bytes. Encrypting a buffer of zeros
// returns the raw keystream, which is how take_answer gets the stream it XORs by hand.
inline bytes aes_ctr(const bytes &key, const bytes &iv, const bytes &in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
    bytes out(in.size());
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// AES-128-GCM with a 16-byte IV; decryption returns false when the tag fails.
inline void gcm_seal(const bytes &key, const bytes &iv, const bytes &plain, bytes &cipher, bytes &tag) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    // GCM expects a 12-byte IV unless told otherwise, so the length has to be set after the cipher
    // is chosen and before the key and IV are loaded.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
    cipher.assign(plain.size(), 0);
    int len = 0;
    EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len);
    tag.assign(16, 0);
    // The tag can only be read after the final call has completed the GCM computation.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
}

// The tag is taken by value because setting it needs a writable buffer.
inline bool gcm_open(const bytes &key, const bytes &iv, const bytes &cipher, bytes tag, bytes &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
    plain.assign(cipher.size(), 0);
    int len = 0;
    EVP_DecryptUpdate(ctx, plain.data(), &len, cipher.data(), static_cast<int>(cipher.size()));
    // The expected tag must be set before the final call, which checks it and returns 1 only on a
    // match.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Owns one key pair generated in the constructor; in this file the type is X25519 or Ed25519.
// Copies are deleted so that each key is freed exactly once.
class evp_key {
public:
    explicit evp_key(int type) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(type, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~evp_key() { EVP_PKEY_free(key_); }
    evp_key(const evp_key &) = delete;
    evp_key &operator=(const evp_key &) = delete;

    // Both X25519 and Ed25519 public keys are 32 bytes raw, so a fixed buffer fits either type.
    bytes raw_public() const {
        bytes out(32);
        size_t len = out.size();
        EVP_PKEY_get_raw_public_key(key_, out.data(), &len);
        return out;
    }
    // Reads the peer's 32 raw bytes as an X25519 public key and returns the 32-byte shared secret.
    bytes derive(const bytes &peer_raw) const {
        EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_raw.data(), peer_raw.size());
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        bytes out(32);
        size_t len = out.size();
        EVP_PKEY_derive(ctx, out.data(), &len);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        return out;
    }
    // Ed25519 signs the whole message without a separate digest, which is why the digest argument
    // is null. The signature is always 64 bytes.
    bytes sign(const bytes &message) const {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        bytes out(64);
        size_t len = out.size();
        EVP_DigestSign(ctx, out.data(), &len, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        return out;
    }

private:
    EVP_PKEY *key_ = nullptr;
};

// Returns true only when the 64-byte signature checks out against the message under the given raw
// Ed25519 public key.
inline bool ed25519_verify_raw(const bytes &public_raw, const bytes &message, const bytes &signature) {
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_raw.data(), public_raw.size());
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    bool ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// One sender's pair-verify: its long-term Ed25519 key and a fresh X25519 key.
class verify_client {
public:
    // Each verify_client builds both key pairs new, so every test run gets its own identity and
    // ephemeral key.
    evp_key ed{EVP_PKEY_ED25519};
    evp_key ecdh{EVP_PKEY_X25519};

    // Step 1 is 68 bytes: the four bytes 1, 0, 0, 0, then the 32-byte X25519 key, then the 32-byte
    // Ed25519 key.
    bytes step1() const { return concat({{1, 0, 0, 0}, ecdh.raw_public(), ed.raw_public()}); }

    // Takes the 96-byte answer of step 1; checks the server's encrypted
    // signature with its public key.
    void take_answer(const bytes &answer, const bytes &server_ed_pk) {
        ASSERT_EQ(answer.size(), 96u);
        // The answer is laid out as the server's 32-byte X25519 key followed by its 64-byte
        // encrypted signature.
        server_ecdh.assign(answer.begin(), answer.begin() + 32);
        secret = ecdh.derive(server_ecdh);
        // The 128 bytes form one continuous CTR stream. Bytes 0 to 63 decrypt the server's
        // signature here, and bytes 64 to 127 encrypt the client's signature in step 2.
        key_stream = aes_ctr(derive16("Pair-Verify-AES-Key", secret), derive16("Pair-Verify-AES-IV", secret),
                             bytes(128, 0));
        bytes signature(64);
        for (size_t i = 0; i < 64; i++) signature[i] = answer[32 + i] ^ key_stream[i];
        // The server signs its own X25519 key followed by the client's.
        EXPECT_TRUE(ed25519_verify_raw(server_ed_pk, concat({server_ecdh, ecdh.raw_public()}), signature));
    }

    // Step 2 with the client's signature over (first, second); the right
    // order is (client's, server's X25519 key).
    bytes step2(bool swapped = false) const {
        // Setting swapped lets a test sign the keys in the wrong order, to produce a step 2 the
        // server should reject.
        bytes message = swapped ? concat({server_ecdh, ecdh.raw_public()}) : concat({ecdh.raw_public(), server_ecdh});
        bytes signature = ed.sign(message);
        // Step 2 is 68 bytes: four zero bytes, then the signature XORed with the second half of
        // the keystream.
        bytes out = {0, 0, 0, 0};
        for (size_t i = 0; i < 64; i++) out.push_back(signature[i] ^ key_stream[64 + i]);
        return out;
    }

    // These are filled by take_answer, and step2 reads them, so step2 is only meaningful after
    // take_answer.
    bytes server_ecdh, secret, key_stream;
};

// The sender's side of SRP-6a (RFC 5054, 2048-bit group, SHA-1) with
// OpenSSL's own SRP helpers, and the key exchange of PIN pairing step 3.
class srp_client {
public:
    srp_client(std::string user, std::string pin) : user_(std::move(user)), pin_(std::move(pin)) {
        gN_ = SRP_get_default_gN("2048");
        a_ = BN_new();
        // a is a random 256-bit secret, and A = g^a mod N is sent to the server in step 1.
        BN_rand(a_, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        A_ = SRP_Calc_A(a_, gN_->N, gN_->g);
    }
    ~srp_client() {
        BN_free(a_);
        BN_free(A_);
    }
    srp_client(const srp_client &) = delete;
    srp_client &operator=(const srp_client &) = delete;

    bytes A() const { return bn_bytes(A_); }

    // From the salt and B of step 1: the proof M1 of step 2.
    bytes proof(const bytes &salt, const bytes &B_bytes) {
        BIGNUM *B = BN_bin2bn(B_bytes.data(), static_cast<int>(B_bytes.size()), nullptr);
        // x = H(s, H(user ":" PIN)) over the salt's bytes as sent, leading
        // zeros included (OpenSSL's SRP_Calc_x would drop them).
        bytes xh = digest(EVP_sha1(), {salt, digest(EVP_sha1(), {text(user_ + ":" + pin_)})});
        BIGNUM *x = BN_bin2bn(xh.data(), static_cast<int>(xh.size()), nullptr);
        // u is computed from A and B with OpenSSL's helper, using the padding to N that the helper
        // applies.
        BIGNUM *u = SRP_Calc_u(A_, B, gN_->N);
        BIGNUM *S = SRP_Calc_client_key(gN_->N, B, gN_->g, x, a_, u);
        bytes S_bytes = bn_bytes(S);
        // K is 40 bytes: SHA-1 of S followed by 0,0,0,0, then SHA-1 of S followed by 0,0,0,1.
        K = concat({digest(EVP_sha1(), {S_bytes, {0, 0, 0, 0}}), digest(EVP_sha1(), {S_bytes, {0, 0, 0, 1}})});
        bytes hN = digest(EVP_sha1(), {bn_bytes(gN_->N)});
        bytes hg = digest(EVP_sha1(), {bn_bytes(gN_->g)});
        // This gives H(N) XOR H(g), byte by byte over the two 20-byte hashes.
        for (size_t i = 0; i < hN.size(); i++) hN[i] ^= hg[i];
        // M1 = H(H(N) XOR H(g), H(user), salt, A, B, K), where salt and B are hashed exactly as
        // they were received.
        M1 = digest(EVP_sha1(), {hN, digest(EVP_sha1(), {text(user_)}), salt, A(), B_bytes, K});
        BN_free(B);
        BN_free(x);
        BN_free(u);
        BN_free(S);
        return M1;
    }

    // H(A, M1, K), to compare with the server's proof in step 2. It needs proof to have run first.
    bytes expected_server_proof() const { return digest(EVP_sha1(), {A(), M1, K}); }

    // Step 3: the client's Ed25519 key sealed with the IV's last byte + 1.
    void seal_key(const bytes &client_pk, bytes &epk, bytes &tag) const {
        gcm_seal(derive16("Pair-Setup-AES-Key", K), iv(1), client_pk, epk, tag);
    }
    // The server's answer is sealed with the IV's last byte + 2.
    bool open_key(const bytes &epk, const bytes &tag, bytes &server_pk) const {
        return gcm_open(derive16("Pair-Setup-AES-Key", K), iv(2), epk, tag, server_pk);
    }

    bytes K, M1;

private:
    // Writes the big-endian bytes with no leading zeros, so the length can be shorter than the
    // group size.
    static bytes bn_bytes(const BIGNUM *bn) {
        bytes out(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        return out;
    }
    bytes iv(unsigned char add) const {
        bytes v = derive16("Pair-Setup-AES-IV", K);
        // Only the last byte changes, and it wraps mod 256: for example 0xFF + 1 gives 0x00 with
        // no carry into byte 14.
        v[15] = static_cast<unsigned char>(v[15] + add);
        return v;
    }

    std::string user_, pin_;
    // Points to OpenSSL's built-in 2048-bit group, which this class never frees.
    const SRP_gN *gN_;
    BIGNUM *a_;
    BIGNUM *A_;
};

}  // namespace pairing_test
