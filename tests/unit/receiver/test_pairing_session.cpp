// The per-connection pairing session: pair-verify against an independent
// sender, its state machine, PIN pairing over SRP-6a, nonces, the Digest
// check and the shared PIN-attempt limits.
// First: it asks for OpenSSL's SRP helpers before any OpenSSL header.
#include "pairing_test_client.h"
#include "pairing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace pairing_test;

namespace {

// Lets std::unique_ptr release a generated identity through pairing_destroy instead of delete;
// session_deleter below does the same for sessions with pairing_session_destroy.
struct identity_deleter {
    void operator()(pairing_t *p) const { pairing_destroy(p); }
};
struct session_deleter {
    void operator()(pairing_session_t *s) const { pairing_session_destroy(s); }
};

// Each test gets a newly generated identity and one session made from it. Members are destroyed in
// reverse order, so the session goes before the identity it was made from.
class PairingSession : public ::testing::Test {
protected:
    void SetUp() override {
        int created = 0;
        // The created flag and the identity pointer are not checked here. Only the session must be
        // non-null, because every test drives it.
        identity.reset(pairing_init_generate("01:02:03:04:05:06", "", &created));
        session.reset(pairing_session_init(identity.get()));
        ASSERT_NE(session, nullptr);
    }

    // The identity's 32-byte public key. Verify clients use it to check the server's signature in
    // the step 1 answer, and nonce and PIN tests compare against it.
    bytes server_pk() const {
        bytes pk(32);
        pairing_get_public_key(identity.get(), pk.data());
        return pk;
    }

    // Runs verify step 1 for the client on the session; returns the 96-byte answer.
    bytes step1(pairing_session_t *s, const verify_client &client) {
        // The request carries a 4-byte prefix that the session never sees. The client's 32-byte
        // X25519 key starts at offset 4, and the second argument starts at offset 36.
        bytes request = client.step1();
        EXPECT_EQ(pairing_session_handshake(s, request.data() + 4, request.data() + 36), 0);
        // The answer is laid out as the client expects it: the session's 32-byte ephemeral public
        // key, then a 64-byte signature at offset 32.
        bytes answer(96);
        EXPECT_EQ(pairing_session_get_public_key(s, answer.data()), 0);
        EXPECT_EQ(pairing_session_get_signature(s, answer.data() + 32), 0);
        return answer;
    }

    // Declared before session so that it outlives the session during fixture teardown.
    std::unique_ptr<pairing_t, identity_deleter> identity;
    std::unique_ptr<pairing_session_t, session_deleter> session;
};

}  // namespace

// A full pair-verify run. The session reaches status 2 after step 1 and status 3 after step 2, and
// both sides end up with the same 32-byte shared secret.
TEST_F(PairingSession, VerifiesWithAnIndependentSender) {
    // Only after set-up does the session accept a handshake: on a new session
    // pairing_session_check_handshake_status returns -1, and after set-up it returns 0.
    pairing_session_set_setup_status(session.get());
    verify_client client;
    client.take_answer(step1(session.get(), client), server_pk());
    EXPECT_EQ(pairing_session_get_status(session.get()), 2);

    bytes request = client.step2();
    EXPECT_EQ(pairing_session_finish(session.get(), request.data() + 4), 0);
    EXPECT_EQ(pairing_session_get_status(session.get()), 3);

    bytes secret(32);
    // The secret getter reports 1 when it copied a key and 0 when none is held. It does not use
    // the negative error codes of the other calls.
    EXPECT_EQ(pairing_get_ecdh_secret_key(session.get(), secret.data()), 1);
    EXPECT_EQ(secret, client.secret);
}

// Both cases must give -2 (bad signature) rather than -1 (wrong state), and the session must stay
// in status 2. Each iteration starts with set-up again.
TEST_F(PairingSession, ClientSignatureMustCoverTheKeysInOrderAndUnderTheRightKeyStream) {
    struct Case {
        const char *name;
        bool swapped;
        int flip;  // byte of the encrypted signature to change, or -1
    } cases[] = {{"keys in the wrong order", true, -1}, {"one bit changed", false, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pairing_session_set_setup_status(session.get());
        verify_client client;
        client.take_answer(step1(session.get(), client), server_pk());
        bytes request = client.step2(c.swapped);
        // The encrypted signature begins right after the 4-byte prefix, so this flips the lowest
        // bit of its byte 10.
        if (c.flip >= 0) request[4 + c.flip] ^= 1;
        EXPECT_EQ(pairing_session_finish(session.get(), request.data() + 4), -2);
        EXPECT_EQ(pairing_session_get_status(session.get()), 2);
    }
}

// Walks the state machine. Calls that come before their step return -1, and the secret getter
// returns 0 instead.
TEST_F(PairingSession, StepsOutOfOrderAreRefused) {
    unsigned char buffer[64] = {};
    // New session: nothing but set-up or a handshake is possible.
    EXPECT_EQ(pairing_session_check_handshake_status(session.get()), -1);
    EXPECT_EQ(pairing_session_get_public_key(session.get(), buffer), -1);
    EXPECT_EQ(pairing_session_get_signature(session.get(), buffer), -1);
    EXPECT_EQ(pairing_session_finish(session.get(), buffer), -1);
    // No handshake has happened yet, so there is no key to copy.
    EXPECT_EQ(pairing_get_ecdh_secret_key(session.get(), buffer), 0);

    pairing_session_set_setup_status(session.get());
    EXPECT_EQ(pairing_session_check_handshake_status(session.get()), 0);
    // Status 1 allows a handshake but not step 2, which needs a pending step 1.
    EXPECT_EQ(pairing_session_finish(session.get(), buffer), -1);

    // A new step 1 from status 2 starts over with a new ephemeral key.
    verify_client first, second;
    // Two step 1s in a row. The second replaces the first, so only the second client can finish.
    bytes answer1 = step1(session.get(), first);
    bytes answer2 = step1(session.get(), second);
    // Compares only the first 32 bytes, the session's ephemeral public keys. The signatures would
    // differ anyway because the client keys differ.
    EXPECT_NE(bytes(answer1.begin(), answer1.begin() + 32), bytes(answer2.begin(), answer2.begin() + 32));
    second.take_answer(answer2, server_pk());
    bytes request = second.step2();
    // Succeeds because answer2 is the step 1 the session currently holds.
    ASSERT_EQ(pairing_session_finish(session.get(), request.data() + 4), 0);

    // Verified: no new handshake, and step 2 cannot be replayed.
    bytes again = first.step1();
    // Once verified (status 3), both the handshake check and a new handshake are refused, and
    // replaying the same step 2 gives -1.
    EXPECT_EQ(pairing_session_check_handshake_status(session.get()), -1);
    EXPECT_EQ(pairing_session_handshake(session.get(), again.data() + 4, again.data() + 36), -1);
    EXPECT_EQ(pairing_session_finish(session.get(), request.data() + 4), -1);
    EXPECT_EQ(pairing_session_get_status(session.get()), 3);
}

// Calling set-up again after step 1 throws away the pending ephemeral state. The step 2 that
// matches it is refused and no secret is left.
TEST_F(PairingSession, SetUpAgainDropsAPendingStep1) {
    pairing_session_set_setup_status(session.get());
    verify_client client;
    client.take_answer(step1(session.get(), client), server_pk());
    pairing_session_set_setup_status(session.get());
    bytes request = client.step2();
    EXPECT_EQ(pairing_session_finish(session.get(), request.data() + 4), -1);
    bytes secret(32);
    EXPECT_EQ(pairing_get_ecdh_secret_key(session.get(), secret.data()), 0);
}

// Key agreement with a degenerate client key fails with -1. It leaves the session in status 1 with
// nothing to hand out, so a later handshake can still succeed.
TEST_F(PairingSession, FailedKeyAgreementKeepsNoKeyMaterial) {
    // A client X25519 key of small order (all zero) gives the all-zero secret.
    pairing_session_set_setup_status(session.get());
    verify_client client;
    bytes request = client.step1();
    // Overwrites bytes 4 to 35 of the request, the client's X25519 key, with zeros.
    std::fill(request.begin() + 4, request.begin() + 36, 0);
    EXPECT_EQ(pairing_session_handshake(session.get(), request.data() + 4, request.data() + 36), -1);
    EXPECT_EQ(pairing_session_get_status(session.get()), 1);
    unsigned char buffer[64];
    EXPECT_EQ(pairing_session_get_public_key(session.get(), buffer), -1);
    EXPECT_EQ(pairing_session_get_signature(session.get(), buffer), -1);
    EXPECT_EQ(pairing_get_ecdh_secret_key(session.get(), buffer), 0);

    // The session is still usable for a sound client.
    client.take_answer(step1(session.get(), client), server_pk());
}

// The known-client mark only counts once the step 1 it was set after has finished verification. It
// is not inherited by other sessions on the same identity.
TEST_F(PairingSession, KnownClientCountsOnlyForTheVerifiedStep1ItWasSetFor) {
    pairing_session_set_setup_status(session.get());
    verify_client client;
    bytes answer = step1(session.get(), client);
    // Set between step 1 and step 2. Until step 2 succeeds, the query still reports false.
    pairing_session_set_known_client(session.get());
    EXPECT_FALSE(pairing_session_verified_known_client(session.get()));
    client.take_answer(answer, server_pk());
    bytes request = client.step2();
    ASSERT_EQ(pairing_session_finish(session.get(), request.data() + 4), 0);
    EXPECT_TRUE(pairing_session_verified_known_client(session.get()));

    // Verified without the key check: not enough for PIN mode.
    std::unique_ptr<pairing_session_t, session_deleter> other(pairing_session_init(identity.get()));
    // A second session on the same identity, never marked known, verifies fully but must not
    // report a known client.
    pairing_session_set_setup_status(other.get());
    verify_client stranger;
    stranger.take_answer(step1(other.get(), stranger), server_pk());
    request = stranger.step2();
    ASSERT_EQ(pairing_session_finish(other.get(), request.data() + 4), 0);
    EXPECT_FALSE(pairing_session_verified_known_client(other.get()));
}

// Destroys the identity first. The session is still expected to complete a handshake and produce a
// signature without it.
TEST_F(PairingSession, SessionOutlivesItsIdentity) {
    identity.reset();
    pairing_session_set_setup_status(session.get());
    verify_client client;
    bytes request = client.step1();
    EXPECT_EQ(pairing_session_handshake(session.get(), request.data() + 4, request.data() + 36), 0);
    bytes answer(96);
    EXPECT_EQ(pairing_session_get_signature(session.get(), answer.data() + 32), 0);
}

// Expected nonce: SHA-512 over the 8 bytes of value as they lie in memory, then the URL text, then
// the server public key. A request for n bytes gives the first n of the 64.
TEST_F(PairingSession, NonceIsTheHashOfValueUrlAndServerKey) {
    uint64_t value = 0x0102030405060708ull;
    bytes value_bytes(8);
    // memcpy keeps host byte order, so on a little-endian host the bytes run 08 down to 01.
    memcpy(value_bytes.data(), &value, 8);
    bytes expected = digest(EVP_sha512(), {value_bytes, text("rtsp://10.0.0.1/123"), server_pk()});

    unsigned char nonce[64];
    ASSERT_EQ(pairing_session_make_nonce(session.get(), value, "rtsp://10.0.0.1/123", nonce, 16), 0);
    EXPECT_EQ(bytes(nonce, nonce + 16), bytes(expected.begin(), expected.begin() + 16));
    ASSERT_EQ(pairing_session_make_nonce(session.get(), value, "rtsp://10.0.0.1/123", nonce, 64), 0);
    EXPECT_EQ(bytes(nonce, nonce + 64), expected);

    // Lengths above the 64-byte digest give -1. A zero length, a null URL or a null session gives
    // -2.
    EXPECT_EQ(pairing_session_make_nonce(session.get(), value, "u", nonce, 65), -1);
    EXPECT_EQ(pairing_session_make_nonce(session.get(), value, "u", nonce, 0), -2);
    EXPECT_EQ(pairing_session_make_nonce(session.get(), value, nullptr, nonce, 16), -2);
    EXPECT_EQ(pairing_session_make_nonce(nullptr, value, "u", nonce, 16), -2);
}

// ---- PIN pairing ----

namespace {

// Copies of step 1's output: the salt and the server's public SRP value B.
struct pin_run {
    bytes salt, B;
};

// Copies the returned buffers into vectors at once, so the run no longer depends on the pointers
// handed back.
pin_run pin_step1(pairing_session_t *session, pairing_t *identity, const char *user, const char *pin) {
    const unsigned char *salt = nullptr, *pk = nullptr;
    int salt_len = 0, pk_len = 0;
    EXPECT_EQ(srp_new_user(session, identity, user, pin, &salt, &salt_len, &pk, &pk_len), 0);
    return {bytes(salt, salt + salt_len), bytes(pk, pk + pk_len)};
}

// The client's proof is computed from the run's salt and B before A is taken. On success the proof
// buffer holds the server's proof, which the caller compares.
int pin_step2(pairing_session_t *session, pairing_t *identity, srp_client &client, const pin_run &run, bytes &proof) {
    proof = client.proof(run.salt, run.B);
    bytes A = client.A();
    return srp_validate_proof(session, identity, A.data(), static_cast<int>(A.size()), proof.data(),
                              static_cast<int>(proof.size()));
}

}  // namespace

// The full PIN flow: SRP step 1 and step 2, then step 3, where the device's Ed25519 key is sealed
// to the server, and the server's key comes back sealed.
TEST_F(PairingSession, PinPairingWithAnIndependentSrpClient) {
    const char *user = "AA:BB:CC:DD:EE:FF";
    pin_run run = pin_step1(session.get(), identity.get(), user, "0042");
    // The salt is always 16 bytes, including when its first byte is zero.
    EXPECT_EQ(run.salt.size(), 16u);

    srp_client client(user, "0042");
    bytes proof;
    ASSERT_EQ(pin_step2(session.get(), identity.get(), client, run, proof), 0);
    EXPECT_EQ(proof, client.expected_server_proof());

    verify_client device;
    bytes epk, tag;
    client.seal_key(device.ed.raw_public(), epk, tag);
    EXPECT_FALSE(pairing_is_pin_paired_client(identity.get(), device.ed.raw_public().data()));
    // Returns 32, the length of the server key sealed back. The client must be able to open it and
    // find server_pk().
    ASSERT_EQ(srp_confirm_pair_setup(session.get(), identity.get(), epk.data(), tag.data()), 32);
    bytes server_key;
    ASSERT_TRUE(client.open_key(epk, tag, server_key));
    EXPECT_EQ(server_key, server_pk());
    // After step 3 the session is back in status 1, ready for pair-verify.
    EXPECT_EQ(pairing_session_get_status(session.get()), 1);
    EXPECT_TRUE(pairing_is_pin_paired_client(identity.get(), device.ed.raw_public().data()));

    const char *device_id = nullptr;
    char *pk = nullptr;
    // device_id is the SRP user name. pk is a newly allocated base64 form of the device's key: 32
    // bytes pad to 44 characters. Both pk and the helper's string are freed by the caller.
    get_pairing_session_client_data(session.get(), &device_id, &pk);
    EXPECT_STREQ(device_id, user);
    ASSERT_NE(pk, nullptr);
    char *expected = ed25519_pk_to_base64(device.ed.raw_public().data());
    EXPECT_STREQ(pk, expected);
    EXPECT_EQ(strlen(pk), 44u);
    free(pk);
    free(expected);
}

// A wrong PIN gives -2 and drops the SRP data. Retrying step 2 with the right PIN then gives -1,
// and step 3 is refused too.
TEST_F(PairingSession, WrongPinFailsAndStep2CannotBeRetried) {
    pin_run run = pin_step1(session.get(), identity.get(), "device", "1234");
    srp_client wrong("device", "4321");
    bytes proof;
    EXPECT_EQ(pin_step2(session.get(), identity.get(), wrong, run, proof), -2);
    // The SRP data is gone: even the right PIN needs a new step 1.
    srp_client right("device", "1234");
    EXPECT_EQ(pin_step2(session.get(), identity.get(), right, run, proof), -1);
    bytes epk(32), tag(16);
    EXPECT_EQ(srp_confirm_pair_setup(session.get(), identity.get(), epk.data(), tag.data()), -1);
}

// Step 1 alone does not allow step 3. The call fails with -1, nothing is stored and the status
// stays 0.
TEST_F(PairingSession, Step3NeedsASuccessfulStep2OnThisSession) {
    pin_step1(session.get(), identity.get(), "device", "1234");
    bytes epk(32), tag(16);
    EXPECT_EQ(srp_confirm_pair_setup(session.get(), identity.get(), epk.data(), tag.data()), -1);
    const char *device_id = nullptr;
    char *pk = nullptr;
    get_pairing_session_client_data(session.get(), &device_id, &pk);
    EXPECT_EQ(pk, nullptr);
    EXPECT_EQ(pairing_session_get_status(session.get()), 0);
}

// A changed authentication tag makes step 3 return -2. No client key is stored on the session or
// the identity, and the status stays 0.
TEST_F(PairingSession, TamperedTagStoresNoClientKey) {
    pin_run run = pin_step1(session.get(), identity.get(), "device", "1234");
    srp_client client("device", "1234");
    bytes proof;
    ASSERT_EQ(pin_step2(session.get(), identity.get(), client, run, proof), 0);
    verify_client device;
    bytes epk, tag;
    client.seal_key(device.ed.raw_public(), epk, tag);
    tag[0] ^= 0x80;
    EXPECT_EQ(srp_confirm_pair_setup(session.get(), identity.get(), epk.data(), tag.data()), -2);
    const char *device_id = nullptr;
    char *pk = nullptr;
    get_pairing_session_client_data(session.get(), &device_id, &pk);
    EXPECT_EQ(pk, nullptr);
    EXPECT_FALSE(pairing_is_pin_paired_client(identity.get(), device.ed.raw_public().data()));
    EXPECT_EQ(pairing_session_get_status(session.get()), 0);
}

// 24 characters is the longest user name accepted; 25 is refused with -1.
TEST_F(PairingSession, UserNameLongerThan24CharactersIsRefused) {
    const unsigned char *salt = nullptr, *pk = nullptr;
    int salt_len = 0, pk_len = 0;
    EXPECT_EQ(srp_new_user(session.get(), identity.get(), std::string(25, 'u').c_str(), "1234", &salt, &salt_len, &pk,
                           &pk_len),
              -1);
    EXPECT_EQ(srp_new_user(session.get(), identity.get(), std::string(24, 'u').c_str(), "1234", &salt, &salt_len, &pk,
                           &pk_len),
              0);
}

// With one chance in 256 per draw, 4000 draws all miss a zero first byte with probability about
// e^-15.6, roughly 1.6e-7.
TEST_F(PairingSession, SaltWithALeadingZeroByteStillPairs) {
    // One salt in 256 starts with a zero byte; it must go out whole and pair.
    pin_run run;
    for (int i = 0; i < 4000; i++) {
        run = pin_step1(session.get(), identity.get(), "device", "1234");
        // The salt must keep its full 16 bytes even when it starts with zero.
        ASSERT_EQ(run.salt.size(), 16u);
        if (run.salt[0] == 0) break;
    }
    ASSERT_EQ(run.salt[0], 0) << "no salt with a leading zero byte drawn";
    srp_client client("device", "1234");
    bytes proof;
    EXPECT_EQ(pin_step2(session.get(), identity.get(), client, run, proof), 0);
}

// Every draw lies in 1..9999. Values below 1000 must also appear; missing them all in 2000 draws
// would be about e^-210 if draws were uniform.
TEST(RandomPin, DrawsFourDigitPinsOtherThanZero) {
    bool seen_small = false;
    for (int i = 0; i < 2000; i++) {
        int pin = random_pin();
        ASSERT_GE(pin, 1);
        ASSERT_LE(pin, 9999);
        seen_small |= pin < 1000;
    }
    EXPECT_TRUE(seen_small);
}

// ---- PIN attempt limits ----

TEST(PinAttempts, ThreeFailuresLockTheAddressOutForAMinute) {
    int created = 0;
    std::unique_ptr<pairing_t, identity_deleter> identity(pairing_init_generate("id", "", &created));
    // Addresses are raw bytes with their length, here 4. Addresses a and b are counted apart.
    const unsigned char a[4] = {10, 0, 0, 2}, b[4] = {10, 0, 0, 3};
    pairing_t *p = identity.get();
    uint64_t t = 1000;
    // Failures at t, t+1 and t+2. Two are not enough to lock; the third locks the address.
    pairing_pin_attempt_failed(p, a, 4, t);
    pairing_pin_attempt_failed(p, a, 4, t + 1);
    EXPECT_TRUE(pairing_pin_attempt_allowed(p, a, 4, t + 2));
    pairing_pin_attempt_failed(p, a, 4, t + 2);
    EXPECT_FALSE(pairing_pin_attempt_allowed(p, a, 4, t + 2));
    // Still locked at t+61. At t+62, 60 after the third failure, the address is free again, while
    // b was never affected.
    EXPECT_FALSE(pairing_pin_attempt_allowed(p, a, 4, t + 61));
    EXPECT_TRUE(pairing_pin_attempt_allowed(p, b, 4, t + 3));
    EXPECT_TRUE(pairing_pin_attempt_allowed(p, a, 4, t + 62));
    // After the lock-out three new failures are needed again.
    pairing_pin_attempt_failed(p, a, 4, t + 63);
    // The lock-out cleared the count, so one new failure still leaves the address allowed.
    EXPECT_TRUE(pairing_pin_attempt_allowed(p, a, 4, t + 63));
}

// Two failures, a success, then two more: the count is back to two, not four, so attempts stay
// allowed.
TEST(PinAttempts, SuccessStartsTheCountAgain) {
    int created = 0;
    std::unique_ptr<pairing_t, identity_deleter> identity(pairing_init_generate("id", "", &created));
    // A 16-byte address whose unlisted bytes are zero.
    const unsigned char a[16] = {0xfe, 0x80, 1};
    pairing_t *p = identity.get();
    pairing_pin_attempt_failed(p, a, 16, 5);
    pairing_pin_attempt_failed(p, a, 16, 6);
    pairing_pin_attempt_succeeded(p, a, 16);
    pairing_pin_attempt_failed(p, a, 16, 7);
    pairing_pin_attempt_failed(p, a, 16, 8);
    EXPECT_TRUE(pairing_pin_attempt_allowed(p, a, 16, 9));
}

// ---- HTTP Digest ----

TEST(DigestVerify, FollowsRfc2617) {
    // RFC 2617, section 3.5.
    const char *rfc =
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
        "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
    // Without qop: MD5(HA1:nonce:HA2), as senders answer the receiver's challenge.
    std::string ha1 = "939e7578ed9e3c518a452acee763bce9";  // MD5("Mufasa:testrealm@host.com:Circle Of Life")
    std::string ha2 = "39aff3a2bab6126f332b942af96d3366";  // MD5("GET:/dir/index.html")
    // The no-qop response is MD5 of HA1, nonce and HA2 joined by colons. get_md5 returns an
    // allocated string, freed below once it is copied into plain.
    char *plain_response = get_md5((ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2).c_str());
    std::string plain = std::string("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", ") +
                        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", response=\"" +
                        plain_response + "\"";
    std::string upper = plain;
    // Upper-cases only the response value: it starts 10 characters past the opening response=" and
    // stops at the closing quote. The table expects this to fail, so only the lower-case hex form
    // matches.
    for (size_t i = upper.find("response=\"") + 10; upper[i] != '"'; i++) upper[i] = static_cast<char>(toupper(upper[i]));
    free(plain_response);

    // Each header is checked against its method and password. Missing response or uri fields, an
    // empty header and a null header must all be rejected.
    struct Case {
        const char *name;
        std::string method, header, password;
        bool expected;
    } cases[] = {
        {"with qop, nc and cnonce", "GET", rfc, "Circle Of Life", true},
        {"wrong password", "GET", rfc, "circle of life", false},
        {"other method", "POST", rfc, "Circle Of Life", false},
        {"without qop", "GET", plain, "Circle Of Life", true},
        {"upper-case response", "GET", upper, "Circle Of Life", false},
        {"no response", "GET", plain.substr(0, plain.find(", response")), "Circle Of Life", false},
        {"no uri", "GET", "Digest username=\"Mufasa\", realm=\"r\", nonce=\"n\", response=\"x\"", "p", false},
        {"empty header", "GET", "", "p", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairing_digest_verify(c.method.c_str(), c.header.c_str(), c.password.c_str()), c.expected);
    }
    EXPECT_FALSE(pairing_digest_verify("GET", nullptr, "p"));
}
