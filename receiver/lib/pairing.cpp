/*
 * Keeps the server's pairing identity and one pairing session per connection. The identity holds
 * the long-term Ed25519 key, the client keys PIN-paired in this run and the per-address attempt
 * limit. Each session owns its own copy of the key and moves through status 0 to 3. Pair-setup or
 * PIN pairing sets 1, verify step 1 derives an X25519 shared secret and sets 2, and verify step 2
 * checks the client's signature and sets 3. PIN pairing runs SRP-6a over three calls that hand
 * srp_data along inside the session; each call takes it out and puts it back only on success.
 */
#include "pairing.h"

#include "attempt_limit.h"
#include "srp.h"

#include <openssl/crypto.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using ed_pk = std::array<unsigned char, ED25519_KEY_SIZE>;
using block16 = std::array<unsigned char, AES_128_BLOCK_SIZE>;

// One deleter type serves all three handle kinds, so each unique_ptr frees its handle with the
// matching destroy function.
struct key_deleter {
    void operator()(x25519_key_t *key) const { x25519_key_destroy(key); }
    void operator()(ed25519_key_t *key) const { ed25519_key_destroy(key); }
    void operator()(aes_ctx_t *ctx) const { aes_ctr_destroy(ctx); }
};
using x25519_ptr = std::unique_ptr<x25519_key_t, key_deleter>;
using ed25519_ptr = std::unique_ptr<ed25519_key_t, key_deleter>;
using aes_ptr = std::unique_ptr<aes_ctx_t, key_deleter>;

// The first 16 bytes of SHA-512(label without its NUL, secret): the keys and
// IVs of the verify cipher and of the PIN pairing's key exchange.
block16 derive16(std::string_view label, const unsigned char *secret, size_t secret_len) {
    sha_ctx_t *sha = sha_init();
    sha_update(sha, reinterpret_cast<const unsigned char *>(label.data()), label.size());
    sha_update(sha, secret, secret_len);
    unsigned char digest[SHA512_DIGEST_SIZE];
    sha_final(sha, digest);
    sha_destroy(sha);
    block16 out;
    // Only the first 16 of the 64 digest bytes are kept.
    memcpy(out.data(), digest, out.size());
    return out;
}

// AES-128-CTR of pair-verify: the server's signature takes the first 64 bytes
// of its key stream, the client's the next 64.
aes_ptr verify_cipher(const unsigned char secret[X25519_KEY_SIZE]) {
    block16 key = derive16("Pair-Verify-AES-Key", secret, X25519_KEY_SIZE);
    block16 iv = derive16("Pair-Verify-AES-IV", secret, X25519_KEY_SIZE);
    // Each call builds a new context whose key stream starts at offset 0. A caller that needs the
    // client's half must first consume the server's 64 bytes.
    return aes_ptr(aes_ctr_init(key.data(), iv.data()));
}

// Salt, verifier and server secret of step 1; the session key after step 2.
struct srp_data {
    srp_bytes salt;
    srp_bytes verifier;
    srp_bytes b;
    srp_bytes B;
    srp_bytes session_key;

    // Only the secrets are wiped: the server's private value b and the session key. The salt,
    // verifier and B are left as they are.
    ~srp_data() {
        OPENSSL_cleanse(b.data(), b.size());
        OPENSSL_cleanse(session_key.data(), session_key.size());
    }
};

}  // namespace

struct pairing_s {
    ed25519_ptr ed;
    // Ordered by byte comparison of the raw key; inserting a key already present changes nothing.
    std::set<ed_pk> pin_paired;
    attempt_limit pin_attempts;
};

struct pairing_session_s {
    int status = 0;
    ed25519_ptr ed_ours;
    ed25519_ptr ed_theirs;
    x25519_ptr ecdh_ours;
    x25519_ptr ecdh_theirs;
    // All zero until verify step 1 derives it, and wiped again by clear_handshake.
    unsigned char ecdh_secret[X25519_KEY_SIZE] = {};
    bool known_client = false;
    // One byte beyond the user maximum for the terminating NUL.
    char device_id[PAIRING_PIN_USER_MAX + 1] = {};
    unsigned char client_pk[ED25519_KEY_SIZE] = {};
    bool client_pk_present = false;
    std::unique_ptr<srp_data> srp;

    // Drops only the verify-handshake material and the known-client flag. The own identity key,
    // device ID, client key and SRP data survive.
    void clear_handshake() {
        ed_theirs.reset();
        ecdh_ours.reset();
        ecdh_theirs.reset();
        OPENSSL_cleanse(ecdh_secret, sizeof(ecdh_secret));
        known_client = false;
    }
};

// ---- Identity ----

pairing_t *pairing_init_generate(const char *device_id, const char *keyfile, int *created) {
    auto *pairing = new pairing_s();
    pairing->ed.reset(ed25519_key_generate(device_id, keyfile, created));
    return pairing;
}

void pairing_get_public_key(pairing_t *pairing, unsigned char public_key[ED25519_KEY_SIZE]) {
    ed25519_key_get_raw(public_key, pairing->ed.get());
}

void pairing_destroy(pairing_t *pairing) { delete pairing; }

bool pairing_is_pin_paired_client(pairing_t *pairing, const unsigned char client_pk[ED25519_KEY_SIZE]) {
    ed_pk key;
    // Copied into the array type so that it can be looked up in the set.
    memcpy(key.data(), client_pk, key.size());
    return pairing->pin_paired.count(key) > 0;
}

bool pairing_pin_attempt_allowed(pairing_t *pairing, const unsigned char *address, int address_len, uint64_t now) {
    return pairing->pin_attempts.allowed(address, address_len, now);
}

void pairing_pin_attempt_failed(pairing_t *pairing, const unsigned char *address, int address_len, uint64_t now) {
    pairing->pin_attempts.failed(address, address_len, now);
}

void pairing_pin_attempt_succeeded(pairing_t *pairing, const unsigned char *address, int address_len) {
    pairing->pin_attempts.succeeded(address, address_len);
}

// ---- Session ----

pairing_session_t *pairing_session_init(pairing_t *pairing) {
    if (!pairing) return nullptr;
    auto *session = new pairing_session_s();
    // The session's own copy of the key is what lets a session outlive the identity.
    session->ed_ours.reset(ed25519_key_copy(pairing->ed.get()));
    return session;
}

void pairing_session_destroy(pairing_session_t *session) {
    if (!session) return;
    session->clear_handshake();
    delete session;
}

int pairing_session_get_status(const pairing_session_t *session) { return session->status; }

void pairing_session_set_setup_status(pairing_session_t *session) {
    session->clear_handshake();
    session->status = 1;
}

int pairing_session_check_handshake_status(const pairing_session_t *session) {
    return session->status == 1 || session->status == 2 ? 0 : -1;
}

int pairing_session_handshake(pairing_session_t *session, const unsigned char ecdh_key[X25519_KEY_SIZE],
                              const unsigned char ed_key[ED25519_KEY_SIZE]) {
    // A verified session refuses a new step 1.
    if (session->status == 3) return -1;
    // Going to status 1 first clears any earlier handshake. A failure below therefore leaves
    // status 1 with no key material.
    pairing_session_set_setup_status(session);
    session->ecdh_theirs.reset(x25519_key_from_raw(ecdh_key));
    session->ed_theirs.reset(ed25519_key_from_raw(ed_key));
    if (session->ecdh_theirs && session->ed_theirs) {
        session->ecdh_ours.reset(x25519_key_generate());
        // x25519_derive_secret signals success with 0.
        if (x25519_derive_secret(session->ecdh_secret, session->ecdh_ours.get(), session->ecdh_theirs.get()) == 0) {
            session->status = 2;
            return 0;
        }
    }
    session->clear_handshake();
    return -1;
}

int pairing_session_get_public_key(pairing_session_t *session, unsigned char ecdh_key[X25519_KEY_SIZE]) {
    if (session->status != 2) return -1;
    // Status 2 is reached only after ecdh_ours was generated, so the key is present here.
    x25519_key_get_raw(ecdh_key, session->ecdh_ours.get());
    return 0;
}

namespace {

// The signed message: one side's X25519 key followed by the other's.
std::array<unsigned char, 2 * X25519_KEY_SIZE> key_pair_message(const x25519_key_t *first, const x25519_key_t *second) {
    std::array<unsigned char, 2 * X25519_KEY_SIZE> message;
    x25519_key_get_raw(message.data(), first);
    x25519_key_get_raw(message.data() + X25519_KEY_SIZE, second);
    return message;
}

}  // namespace

int pairing_session_get_signature(pairing_session_t *session, unsigned char signature[ED25519_SIGNATURE_SIZE]) {
    if (session->status != 2) return -1;
    // The message is own key first, then the client's key; pairing_session_finish checks the
    // reverse order.
    auto message = key_pair_message(session->ecdh_ours.get(), session->ecdh_theirs.get());
    unsigned char plain[ED25519_SIGNATURE_SIZE];
    ed25519_sign(plain, sizeof(plain), message.data(), message.size(), session->ed_ours.get());
    // A new cipher on every call, so the server's signature always takes key-stream bytes 0 to 63.
    aes_ptr cipher = verify_cipher(session->ecdh_secret);
    aes_ctr_encrypt(cipher.get(), plain, signature, ED25519_SIGNATURE_SIZE);
    return 0;
}

int pairing_session_finish(pairing_session_t *session, const unsigned char signature[ED25519_SIGNATURE_SIZE]) {
    if (session->status != 2) return -1;
    aes_ptr cipher = verify_cipher(session->ecdh_secret);
    unsigned char skipped[ED25519_SIGNATURE_SIZE] = {};
    // Encrypting 64 zero bytes moves the key stream past the server's part, so the client's
    // signature is decrypted with bytes 64 to 127.
    aes_ctr_encrypt(cipher.get(), skipped, skipped, sizeof(skipped));
    unsigned char plain[ED25519_SIGNATURE_SIZE];
    aes_ctr_decrypt(cipher.get(), signature, plain, sizeof(plain));
    auto message = key_pair_message(session->ecdh_theirs.get(), session->ecdh_ours.get());
    // Only a result of 1 counts as valid. On failure the status stays 2, so step 2 can be tried
    // again with the same secret.
    if (ed25519_verify(plain, sizeof(plain), message.data(), message.size(), session->ed_theirs.get()) != 1) return -2;
    session->status = 3;
    return 0;
}

int pairing_get_ecdh_secret_key(pairing_session_t *session, unsigned char ecdh_secret[X25519_KEY_SIZE]) {
    // Status 2 or 3 both have a derived secret, so it stays available after verification.
    if (session->status < 2) return 0;
    memcpy(ecdh_secret, session->ecdh_secret, X25519_KEY_SIZE);
    return 1;
}

void pairing_session_set_known_client(pairing_session_t *session) { session->known_client = true; }

bool pairing_session_verified_known_client(const pairing_session_t *session) {
    return session->status == 3 && session->known_client;
}

int pairing_session_make_nonce(pairing_session_t *session, uint64_t value, const char *url, unsigned char *nonce,
                               int count) {
    // The size bound is checked before the null checks, so a too-large count yields -1 even with
    // missing arguments.
    if (count > SHA512_DIGEST_SIZE) return -1;
    if (!session || !url || !nonce || count < 1) return -2;
    unsigned char pk[ED25519_KEY_SIZE];
    ed25519_key_get_raw(pk, session->ed_ours.get());
    unsigned char bytes[sizeof(value)];
    // The value enters the hash in host byte order, so the nonce depends on the machine's
    // endianness.
    memcpy(bytes, &value, sizeof(value));
    sha_ctx_t *sha = sha_init();
    sha_update(sha, bytes, sizeof(bytes));
    // The URL is hashed without its terminating NUL.
    sha_update(sha, reinterpret_cast<const unsigned char *>(url), strlen(url));
    sha_update(sha, pk, sizeof(pk));
    unsigned char digest[SHA512_DIGEST_SIZE];
    sha_final(sha, digest);
    sha_destroy(sha);
    memcpy(nonce, digest, static_cast<size_t>(count));
    return 0;
}

// ---- HTTP Digest ----

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The name=value and name="value" pairs of a Digest header (the scheme word
// first is skipped); the first of repeated names counts.
std::map<std::string, std::string, std::less<>> digest_params(std::string_view header) {
    header = trim(header);
    // The scheme word is matched case-insensitively and only when whitespace follows. "Digest
    // username=x" loses its first seven characters, while "Digestx=1" is parsed as it stands.
    if (header.size() > 6 && strncasecmp(header.data(), "Digest", 6) == 0 && isspace(static_cast<unsigned char>(header[6]))) {
        header.remove_prefix(7);
    }
    std::map<std::string, std::string, std::less<>> params;
    while (!header.empty()) {
        // Each pair is split at its first '='. A quoted value may still hold ',' or '=', because
        // its end is found by the closing quote.
        size_t eq = header.find('=');
        if (eq == std::string_view::npos) break;
        std::string_view name = trim(header.substr(0, eq));
        std::string_view rest = trim(header.substr(eq + 1));
        std::string_view value;
        if (!rest.empty() && rest.front() == '"') {
            size_t close = rest.find('"', 1);
            // An unterminated quote ends parsing; the pairs read so far are kept.
            if (close == std::string_view::npos) break;
            value = rest.substr(1, close - 1);
            rest.remove_prefix(close + 1);
            size_t comma = rest.find(',');
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        } else {
            size_t comma = rest.find(',');
            value = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        // emplace leaves an existing entry alone, which is how the first of repeated names wins.
        params.emplace(std::string(name), std::string(value));
        header = rest;
    }
    return params;
}

std::string md5_hex(const std::string &text) {
    // get_md5 returns allocated hexadecimal text, which is released with free once copied.
    char *hex = get_md5(text.c_str());
    std::string out(hex);
    free(hex);
    return out;
}

}  // namespace

bool pairing_digest_verify(const char *method, const char *authorization, const char *password) {
    if (!method || !authorization || !password) return false;
    auto params = digest_params(authorization);
    auto get = [&](std::string_view name) -> std::optional<std::string> {
        auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };
    auto username = get("username"), realm = get("realm"), nonce = get("nonce"), uri = get("uri"),
         response = get("response");
    if (!username || !realm || !nonce || !uri || !response) return false;
    // HA1 = MD5(username:realm:password) and HA2 = MD5(method:uri), as hexadecimal text.
    std::string ha1 = md5_hex(*username + ":" + *realm + ":" + password);
    std::string ha2 = md5_hex(std::string(method) + ":" + *uri);
    std::string expected;
    if (auto qop = get("qop")) {
        // With qop the response is MD5(HA1:nonce:nc:cnonce:qop:HA2); a missing nc or cnonce enters
        // as an empty string.
        expected = md5_hex(ha1 + ":" + *nonce + ":" + get("nc").value_or("") + ":" + get("cnonce").value_or("") +
                           ":" + *qop + ":" + ha2);
    } else {
        expected = md5_hex(ha1 + ":" + *nonce + ":" + ha2);
    }
    // The lengths must match before CRYPTO_memcmp compares the bytes in constant time. The
    // comparison is case-sensitive, so upper-case hexadecimal fails.
    return response->size() == expected.size() && CRYPTO_memcmp(response->data(), expected.data(), expected.size()) == 0;
}

char *ed25519_pk_to_base64(const unsigned char pk[ED25519_KEY_SIZE]) {
    // 32 key bytes give 44 Base64 characters, plus the NUL.
    auto *text = static_cast<char *>(malloc(45));
    if (text) pk_to_base64(pk, ED25519_KEY_SIZE, text, 45);
    return text;
}

// ---- PIN pairing ----

int random_pin() {
    for (;;) {
        unsigned char bytes[2];
        if (get_random_bytes(bytes, sizeof(bytes)) != 1) return -1;
        // Two random bytes give 0 to 65535, reduced modulo 10000. A 0 is drawn again because 0 in
        // the PIN slot means that no PIN is waiting. For example, bytes 0x27 0x10 give 10000,
        // which becomes 0 and is redrawn.
        int pin = ((bytes[0] << 8) | bytes[1]) % 10000;
        if (pin != 0) return pin;
    }
}

int srp_new_user(pairing_session_t *session, pairing_t *, const char *user, const char *pin,
                 const unsigned char **salt, int *salt_len, const unsigned char **pk, int *pk_len) {
    // Checked before the copy, so snprintf never truncates the device ID.
    if (strlen(user) > PAIRING_PIN_USER_MAX) return -1;
    snprintf(session->device_id, sizeof(session->device_id), "%s", user);
    // Earlier SRP data is dropped first. If the random source then fails, the session is left with
    // no SRP data and step 2 returns -1.
    session->srp.reset();
    auto data = std::make_unique<srp_data>();
    data->salt.resize(SRP_SALT_SIZE);
    data->b.resize(32);
    if (get_random_bytes(data->salt.data(), data->salt.size()) != 1 ||
        get_random_bytes(data->b.data(), data->b.size()) != 1) {
        return -2;
    }
    // The salt goes out as all its 16 bytes, leading zeros included, and the
    // client hashes exactly what it receives; the verifier only enters the
    // arithmetic as a number.
    data->verifier = srp_create_salted_verification_key(SRP_NG_2048, user, pin, data->salt);
    // B is computed from the verifier and the fresh b.
    data->B = srp_create_server_ephemeral_key(SRP_NG_2048, data->verifier, data->b);
    session->srp = std::move(data);
    *salt = session->srp->salt.data();
    *salt_len = static_cast<int>(session->srp->salt.size());
    *pk = session->srp->B.data();
    *pk_len = static_cast<int>(session->srp->B.size());
    return 0;
}

int srp_validate_proof(pairing_session_t *session, pairing_t *, const unsigned char *A, int A_len,
                       unsigned char *proof, int proof_len) {
    // Taken out of the session so that every early return discards it; only the success path puts
    // it back.
    std::unique_ptr<srp_data> data = std::move(session->srp);
    if (!data || A_len <= 0) return -1;
    if (proof_len != SRP_PROOF_SIZE) return -2;
    // The device ID kept in step 1 serves as the SRP user name.
    srp_verifier_t *ver = srp_verifier_new(SRP_NG_2048, session->device_id, data->salt, data->verifier,
                                           srp_bytes(A, A + A_len), data->b);
    if (!ver) return -1;
    // An empty M2 means the client's proof M1 did not match.
    srp_bytes M2 = srp_verifier_verify_session(ver, proof, static_cast<size_t>(proof_len));
    int result = -2;
    if (!M2.empty()) {
        int key_len = 0;
        const unsigned char *key = srp_verifier_get_session_key(ver, &key_len);
        data->session_key.assign(key, key + key_len);
        // The client's proof buffer is overwritten in place with the server's proof M2.
        memcpy(proof, M2.data(), M2.size());
        session->srp = std::move(data);
        result = 0;
    }
    srp_verifier_delete(ver);
    return result;
}

int srp_confirm_pair_setup(pairing_session_t *session, pairing_t *pairing, unsigned char epk[ED25519_KEY_SIZE],
                           unsigned char auth_tag[GCM_TAG_SIZE]) {
    // Taken out and never put back, so the SRP data is discarded whatever the outcome.
    std::unique_ptr<srp_data> data = std::move(session->srp);
    if (!data || data->session_key.empty()) return -1;
    block16 key = derive16("Pair-Setup-AES-Key", data->session_key.data(), data->session_key.size());
    block16 iv = derive16("Pair-Setup-AES-IV", data->session_key.data(), data->session_key.size());
    // Once key and IV are derived, the session key is no longer needed; destroying the data
    // cleanses it.
    data.reset();

    // The last IV byte is raised once before decrypting the client's key and once more before
    // encrypting the server's key, so the two GCM operations never share an IV.
    iv[AES_128_BLOCK_SIZE - 1]++;
    unsigned char client_pk[ED25519_KEY_SIZE];
    if (gcm_decrypt(epk, ED25519_KEY_SIZE, client_pk, key.data(), iv.data(), auth_tag) < 0) {
        OPENSSL_cleanse(key.data(), key.size());
        return -2;
    }
    memcpy(session->client_pk, client_pk, ED25519_KEY_SIZE);
    session->client_pk_present = true;
    ed_pk paired;
    memcpy(paired.data(), client_pk, paired.size());
    // Stored in the identity, so pair-verify on any later connection of this run treats the key as
    // known.
    pairing->pin_paired.insert(paired);

    iv[AES_128_BLOCK_SIZE - 1]++;
    unsigned char server_pk[ED25519_KEY_SIZE];
    ed25519_key_get_raw(server_pk, session->ed_ours.get());
    // epk and auth_tag are overwritten in place with the server's encrypted key and its tag.
    int len = gcm_encrypt(server_pk, ED25519_KEY_SIZE, epk, key.data(), iv.data(), auth_tag);
    OPENSSL_cleanse(key.data(), key.size());
    // Status 1 also clears any half-finished verify step 1 on this session.
    pairing_session_set_setup_status(session);
    return len;
}

void get_pairing_session_client_data(pairing_session_t *session, const char **device_id, char **pk_base64) {
    *device_id = session->device_id;
    *pk_base64 = session->client_pk_present ? ed25519_pk_to_base64(session->client_pk) : nullptr;
}
