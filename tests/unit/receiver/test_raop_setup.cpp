// The session key rule of SETUP, against a key computed here from the
// sender's side of pair-verify.
#include "pairing_test_client.h"
#include "pairing.h"
#include "raop_setup.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace pairing_test;

namespace {

bytes sha512_prefix(const bytes &a, const bytes &b, size_t n) {
    unsigned char digest[64];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return bytes(digest, digest + n);
}

}  // namespace

TEST(SessionKey, VerifiedConnectionHashesTheEkeyWithTheSharedSecret) {
    int created = 0;
    pairing_t *identity = pairing_init_generate("01:02:03:04:05:06", "", &created);
    pairing_session_t *session = pairing_session_init(identity);
    const bytes ekey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    bytes key(RAOP_SESSION_KEY_SIZE);

    // Before pair-verify has finished, the ekey is the key.
    ASSERT_EQ(raop_session_key(ekey.data(), 16, session, key.data()), 0);
    EXPECT_EQ(key, ekey);

    pairing_session_set_setup_status(session);
    verify_client client;
    bytes request = client.step1();
    ASSERT_EQ(pairing_session_handshake(session, request.data() + 4, request.data() + 36), 0);
    bytes answer(96);
    pairing_session_get_public_key(session, answer.data());
    pairing_session_get_signature(session, answer.data() + 32);
    bytes pk(32);
    pairing_get_public_key(identity, pk.data());
    client.take_answer(answer, pk);
    // Step 1 alone gives no verified connection: still the plain ekey.
    ASSERT_EQ(raop_session_key(ekey.data(), 16, session, key.data()), 0);
    EXPECT_EQ(key, ekey);

    bytes step2 = client.step2();
    ASSERT_EQ(pairing_session_finish(session, step2.data() + 4), 0);
    ASSERT_EQ(raop_session_key(ekey.data(), 16, session, key.data()), 0);
    EXPECT_EQ(key, sha512_prefix(ekey, client.secret, 16));

    // Keys of any other length set up nothing.
    bytes untouched(RAOP_SESSION_KEY_SIZE, 0x5a);
    EXPECT_EQ(raop_session_key(ekey.data(), 15, session, untouched.data()), -1);
    EXPECT_EQ(raop_session_key(ekey.data(), 0, session, untouched.data()), -1);
    EXPECT_EQ(untouched, bytes(RAOP_SESSION_KEY_SIZE, 0x5a));

    pairing_session_destroy(session);
    pairing_destroy(identity);
}
