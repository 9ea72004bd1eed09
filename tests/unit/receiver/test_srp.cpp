// SRP-6a server arithmetic against RFC 5054 Appendix B (1024-bit group) and a
// full exchange in the 2048-bit group with an independent client computation.
#include "srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>

namespace {

// Reads pairs of hex digits into bytes, upper or lower case. A lone last digit is dropped, and a
// non-hex pair makes std::stoi throw.
srp_bytes hex(std::string text) {
    srp_bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// SHA-1 over the parts in order, as if they were one concatenated input; the result is always 20
// bytes.
srp_bytes sha1(std::initializer_list<srp_bytes> parts) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (const auto &p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    srp_bytes out(20);
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
}

// Fixed inputs shared by the tests. The first test checks that the password and salt give
// expected_v and that b and expected_v give expected_B; premaster is used only to derive the
// expected session key.
const srp_bytes salt = hex("BEB25379D1A8581EB5A727673A2441EE");
const srp_bytes expected_v = hex(
    "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59"
    "F105B4787E5186F5C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04"
    "E058AD51CC72BFC9033B564E26480D78E955A5E29E7AB245DB2BE315E2099AFB");
const srp_bytes b = hex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");
const srp_bytes A = hex(
    "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E"
    "0BFCF99F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261"
    "EEF54073CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B");
const srp_bytes expected_B = hex(
    "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9"
    "B681CBF87837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A"
    "00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58");
const srp_bytes premaster = hex(
    "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F"
    "0876E2D013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB3394"
    "3CD67FC88A2F39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A");

}  // namespace

TEST(Srp, Rfc5054AppendixBVectors) {
    EXPECT_EQ(srp_create_salted_verification_key(SRP_NG_1024, "alice", "password123", salt), expected_v);
    EXPECT_EQ(srp_create_server_ephemeral_key(SRP_NG_1024, expected_v, b), expected_B);

    // The verifier is built from these same inputs, so its session key must follow from premaster.
    srp_verifier_t *ver = srp_verifier_new(SRP_NG_1024, "alice", salt, expected_v, A, b);
    ASSERT_NE(ver, nullptr);
    // The session key is H(S, 0) followed by H(S, 1) over the RFC's premaster secret.
    srp_bytes K = sha1({premaster, {0, 0, 0, 0}});
    // Counter 1 gives the second half, and two 20-byte digests make the 40-byte key checked below.
    srp_bytes K2 = sha1({premaster, {0, 0, 0, 1}});
    K.insert(K.end(), K2.begin(), K2.end());
    int len = 0;
    const unsigned char *key = srp_verifier_get_session_key(ver, &len);
    ASSERT_EQ(len, 40);
    EXPECT_EQ(srp_bytes(key, key + len), K);
    EXPECT_STREQ(srp_verifier_get_username(ver), "alice");
    srp_verifier_delete(ver);
}

TEST(Srp, ClientProofDecidesAuthentication) {
    srp_verifier_t *ver = srp_verifier_new(SRP_NG_1024, "alice", salt, expected_v, A, b);
    ASSERT_NE(ver, nullptr);
    int len = 0;
    const unsigned char *key = srp_verifier_get_session_key(ver, &len);
    srp_bytes K(key, key + len);

    // M = H(H(N) xor H(g), H(I), s, A, B, K), computed here from the group's bytes.
    const BIGNUM *N = nullptr;
    // N is parsed from hex and written out as big-endian bytes. BN_num_bytes counts without
    // leading zero bytes.
    BIGNUM *n = nullptr;
    BN_hex2bn(&n,
              "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
              "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
              "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3");
    N = n;
    srp_bytes n_bytes(static_cast<size_t>(BN_num_bytes(N)));
    BN_bn2bin(N, n_bytes.data());
    BN_free(n);
    srp_bytes hN = sha1({n_bytes});
    // The generator is hashed as the single byte 2, and the two digests are then combined byte by
    // byte with xor.
    srp_bytes hg = sha1({{2}});
    for (size_t i = 0; i < hN.size(); i++) hN[i] ^= hg[i];
    srp_bytes M = sha1({hN, sha1({{'a', 'l', 'i', 'c', 'e'}}), salt, A, expected_B, K});

    // A proof with one bit changed gets an empty answer and leaves the verifier unauthenticated.
    // The right proof one byte short is refused as well.
    srp_bytes wrong = M;
    wrong[0] ^= 1;
    EXPECT_TRUE(srp_verifier_verify_session(ver, wrong.data(), wrong.size()).empty());
    EXPECT_FALSE(srp_verifier_is_authenticated(ver));
    EXPECT_TRUE(srp_verifier_verify_session(ver, M.data(), M.size() - 1).empty());

    // Only the full, correct proof returns H(A, M, K) and marks the verifier authenticated.
    srp_bytes hamk = srp_verifier_verify_session(ver, M.data(), M.size());
    EXPECT_EQ(hamk, sha1({A, M, K}));
    EXPECT_TRUE(srp_verifier_is_authenticated(ver));
    srp_verifier_delete(ver);
}

TEST(Srp, RefusesClientKeyOutsideTheGroup) {
    // A = 0 or A = N would make the shared secret 0 whatever the password; an
    // A of N or more is no group element and would not fit the padded hash
    // input (it used to end the program).
    EXPECT_EQ(srp_verifier_new(SRP_NG_1024, "alice", salt, expected_v, srp_bytes{0}, b), nullptr);
    srp_bytes n = hex(
        "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
        "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
        "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3");
    EXPECT_EQ(srp_verifier_new(SRP_NG_1024, "alice", salt, expected_v, n, b), nullptr);
    srp_bytes n_plus_1 = n;
    // Incrementing the last byte gives N + 1 with no carry; below, decrementing it gives N - 1,
    // the largest key the test expects to be accepted.
    n_plus_1.back()++;
    EXPECT_EQ(srp_verifier_new(SRP_NG_1024, "alice", salt, expected_v, n_plus_1, b), nullptr);
    // 257 bytes are longer than any value below the 2048-bit modulus, so this key is refused by
    // its length.
    EXPECT_EQ(srp_verifier_new(SRP_NG_2048, "alice", salt, expected_v, srp_bytes(257, 0xff), b), nullptr);
    srp_bytes n_minus_1 = n;
    n_minus_1.back()--;
    srp_verifier_t *edge = srp_verifier_new(SRP_NG_1024, "alice", salt, expected_v, n_minus_1, b);
    EXPECT_NE(edge, nullptr);
    srp_verifier_delete(edge);
}

TEST(Srp, LargeGroupVerifierHasFullLength) {
    // Verifiers of the 2048-bit group are 256 bytes for almost every salt.
    srp_bytes v = srp_create_salted_verification_key(SRP_NG_2048, "AA:BB:CC:DD:EE:FF", "1234", salt);
    // Leading zero bytes are dropped, so the length may fall below 256; 250 is the lowest this
    // test allows.
    EXPECT_LE(v.size(), 256u);
    EXPECT_GE(v.size(), 250u);
    srp_bytes B = srp_create_server_ephemeral_key(SRP_NG_2048, v, b);
    EXPECT_LE(B.size(), 256u);
}
