#include "crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

namespace {

bytes from_hex(std::string_view hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string to_hex(const unsigned char *data, size_t len) {
    std::string out;
    char byte[3];
    for (size_t i = 0; i < len; i++) {
        snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}
std::string to_hex(const bytes &data) { return to_hex(data.data(), data.size()); }

bytes text_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }

// NIST SP 800-38A: the AES-128 key and the four plaintext blocks of the examples.
const bytes nist_key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const bytes nist_plain = from_hex("6bc1bee22e409f96e93d7e117393172a"
                                  "ae2d8a571e03ac9c9eb76fac45af8e51"
                                  "30c81c46a35ce411e5fbc1191a0a52ef"
                                  "f69f2445df4f9b17ad2b417be66c3710");
// F.5.1 CTR-AES128.Encrypt
const bytes ctr_counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const bytes ctr_cipher = from_hex("874d6191b620e3261bef6864990db6ce"
                                  "9806f66b7970fdff8617187bb9fffdff"
                                  "5ae4df3edbd5d35e5b4f09020db03eab"
                                  "1e031dda2fbe03d1792170a0f3009cee");
// F.2.1 / F.2.2 CBC-AES128
const bytes cbc_iv = from_hex("000102030405060708090a0b0c0d0e0f");
const bytes cbc_cipher = from_hex("7649abac8119b246cee98e9b12e9197d"
                                  "5086cb9b507219ee95db113a917678b2"
                                  "73bed6b8e3c1743b7116e69e22229516"
                                  "3ff1caa1681fac09120eca307586e1a7");

struct ctx_deleter {
    void operator()(aes_ctx_t *ctx) const { aes_destroy(ctx); }
};
using aes_ptr = std::unique_ptr<aes_ctx_t, ctx_deleter>;

aes_ptr new_ctr() { return aes_ptr(aes_ctr_init(nist_key.data(), ctr_counter.data())); }

} // namespace

// ---- AES-128-CTR ----

TEST(AesCtr, EncryptsAndDecryptsTheNistExample) {
    bytes out(64);
    aes_ptr enc = new_ctr();
    ASSERT_EQ(aes_ctr_encrypt(enc.get(), nist_plain.data(), out.data(), out.size()), 0);
    EXPECT_EQ(to_hex(out), to_hex(ctr_cipher));

    aes_ptr dec = new_ctr();
    ASSERT_EQ(aes_ctr_decrypt(dec.get(), ctr_cipher.data(), out.data(), out.size()), 0);
    EXPECT_EQ(to_hex(out), to_hex(nist_plain));
}

TEST(AesCtr, KeyStreamRunsOnOverUnalignedChunks) {
    for (auto transform : {aes_ctr_encrypt, aes_ctr_decrypt}) {
        aes_ptr ctx = new_ctr();
        bytes out(64);
        size_t done = 0;
        for (size_t chunk : {1, 7, 16, 5, 20, 15}) {
            ASSERT_EQ(transform(ctx.get(), nist_plain.data() + done, out.data() + done, chunk), 0);
            done += chunk;
        }
        ASSERT_EQ(done, out.size());
        EXPECT_EQ(to_hex(out), to_hex(ctr_cipher));
    }
}

TEST(AesCtr, FreshBlockSkipsTheRestOfTheCurrentBlock) {
    // 10 bytes, then a fresh block: the next 16 bytes meet key-stream block 2.
    aes_ptr fresh = new_ctr();
    bytes head(10), out(16);
    aes_ctr_encrypt(fresh.get(), nist_plain.data(), head.data(), head.size());
    aes_ctr_start_fresh_block(fresh.get());
    aes_ctr_encrypt(fresh.get(), nist_plain.data() + 16, out.data(), out.size());
    EXPECT_EQ(to_hex(out), to_hex(bytes(ctr_cipher.begin() + 16, ctr_cipher.begin() + 32)));

    // The same as skipping the 6 remaining key-stream bytes by hand.
    aes_ptr skipped = new_ctr();
    bytes skip(6), out2(16);
    aes_ctr_encrypt(skipped.get(), nist_plain.data(), head.data(), head.size());
    aes_ctr_encrypt(skipped.get(), skip.data(), skip.data(), skip.size());
    aes_ctr_encrypt(skipped.get(), nist_plain.data() + 16, out2.data(), out2.size());
    EXPECT_EQ(out, out2);
}

TEST(AesCtr, FreshBlockOnABlockBoundaryAndResetLoseNothing) {
    aes_ptr ctx = new_ctr();
    bytes out(32);
    aes_ctr_encrypt(ctx.get(), nist_plain.data(), out.data(), 16);
    aes_ctr_start_fresh_block(ctx.get());
    aes_ctr_encrypt(ctx.get(), nist_plain.data() + 16, out.data() + 16, 16);
    EXPECT_EQ(to_hex(out), to_hex(bytes(ctr_cipher.begin(), ctr_cipher.begin() + 32)));

    aes_ctr_reset(ctx.get());
    aes_ctr_encrypt(ctx.get(), nist_plain.data(), out.data(), 16);
    EXPECT_EQ(to_hex(out.data(), 16), to_hex(ctr_cipher.data(), 16));
}

// ---- AES-128-CBC ----

TEST(AesCbc, EncryptsAndDecryptsTheNistExamples) {
    bytes out(64);
    aes_ptr enc(aes_cbc_init(nist_key.data(), cbc_iv.data(), AES_ENCRYPT));
    ASSERT_EQ(aes_cbc_encrypt(enc.get(), nist_plain.data(), out.data(), out.size()), 0);
    EXPECT_EQ(to_hex(out), to_hex(cbc_cipher));

    // Chaining runs on across calls until a reset.
    aes_ptr dec(aes_cbc_init(nist_key.data(), cbc_iv.data(), AES_DECRYPT));
    ASSERT_EQ(aes_cbc_decrypt(dec.get(), cbc_cipher.data(), out.data(), 32), 0);
    ASSERT_EQ(aes_cbc_decrypt(dec.get(), cbc_cipher.data() + 32, out.data() + 32, 32), 0);
    EXPECT_EQ(to_hex(out), to_hex(nist_plain));
}

TEST(AesCbc, ResetStartsEveryPacketFromTheSameIv) {
    aes_ptr dec(aes_cbc_init(nist_key.data(), cbc_iv.data(), AES_DECRYPT));
    for (int packet = 0; packet < 2; packet++) {
        bytes out(16);
        ASSERT_EQ(aes_cbc_decrypt(dec.get(), cbc_cipher.data(), out.data(), out.size()), 0);
        EXPECT_EQ(to_hex(out), to_hex(nist_plain.data(), 16)) << "packet " << packet;
        aes_cbc_reset(dec.get());
    }
}

TEST(AesCbc, PartialBlockIsRefusedWithoutEndingTheProgram) {
    aes_ptr enc(aes_cbc_init(nist_key.data(), cbc_iv.data(), AES_ENCRYPT));
    bytes out(32, 0xaa);
    EXPECT_EQ(aes_cbc_encrypt(enc.get(), nist_plain.data(), out.data(), 20), -1);
    EXPECT_EQ(out, bytes(32, 0xaa));
    // The context is still usable.
    ASSERT_EQ(aes_cbc_encrypt(enc.get(), nist_plain.data(), out.data(), 16), 0);
    EXPECT_EQ(to_hex(out.data(), 16), to_hex(cbc_cipher.data(), 16));
}

TEST(Aes, GenericResetSwitchesCipherAndDirection) {
    aes_ptr ctx(aes_init(nist_key.data(), cbc_iv.data(), EVP_aes_128_cbc(), AES_ENCRYPT));
    bytes cipher(64), plain(64);
    ASSERT_EQ(aes_encrypt(ctx.get(), nist_plain.data(), cipher.data(), 64), 0);
    EXPECT_EQ(to_hex(cipher), to_hex(cbc_cipher));
    aes_reset(ctx.get(), EVP_aes_128_cbc(), AES_DECRYPT);
    ASSERT_EQ(aes_decrypt(ctx.get(), cipher.data(), plain.data(), 64), 0);
    EXPECT_EQ(plain, nist_plain);
}

// ---- AES-128-GCM with a 16-byte IV ----

// Expected values computed once with python3-cryptography's AESGCM.
const bytes gcm_key = from_hex("000102030405060708090a0b0c0d0e0f");
const bytes gcm_iv = from_hex("101112131415161718191a1b1c1d1e1f");
const std::string gcm_plain = "The quick brown fox jumps over the lazy dog";
const bytes gcm_cipher = from_hex("91f692960cc74debbd38a1f0ce5841f7939258bf0773ca88daa6e8e0263153944b414b6b80630d6e88ea8b");
const bytes gcm_tag = from_hex("dd7500ac587b638b7ab8189779351c1a");

TEST(AesGcm, MatchesAnIndependentImplementation) {
    bytes cipher(gcm_plain.size()), tag(GCM_TAG_SIZE);
    bytes plain = text_bytes(gcm_plain);
    ASSERT_EQ(gcm_encrypt(plain.data(), plain.size(), cipher.data(), gcm_key.data(), gcm_iv.data(), tag.data()),
              static_cast<int>(plain.size()));
    EXPECT_EQ(to_hex(cipher), to_hex(gcm_cipher));
    EXPECT_EQ(to_hex(tag), to_hex(gcm_tag));

    bytes back(cipher.size());
    ASSERT_EQ(gcm_decrypt(cipher.data(), cipher.size(), back.data(), gcm_key.data(), gcm_iv.data(), tag.data()),
              static_cast<int>(back.size()));
    EXPECT_EQ(back, plain);
}

TEST(AesGcm, ChangedTagOrCiphertextFailsAndLeavesNoPlaintext) {
    struct {
        const char *what;
        size_t tag_byte, cipher_byte;
    } cases[] = {{"first tag byte", 0, SIZE_MAX}, {"last tag byte", 15, SIZE_MAX}, {"cipher byte", SIZE_MAX, 7}};
    for (const auto &c : cases) {
        bytes tag = gcm_tag, cipher = gcm_cipher;
        if (c.tag_byte != SIZE_MAX) tag[c.tag_byte] ^= 0x01;
        if (c.cipher_byte != SIZE_MAX) cipher[c.cipher_byte] ^= 0x80;
        bytes out(cipher.size(), 0xaa);
        EXPECT_EQ(gcm_decrypt(cipher.data(), cipher.size(), out.data(), gcm_key.data(), gcm_iv.data(), tag.data()), -1)
            << c.what;
        EXPECT_EQ(out, bytes(out.size(), 0)) << c.what;
    }
}

// ---- X25519 ----

namespace {
// RFC 7748 section 6.1
const bytes alice_private = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const bytes alice_public = from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const bytes bob_private = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const bytes bob_public = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const bytes shared_secret = from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// A key pair from a published private key, held as the engine holds its own.
x25519_key_t *x25519_from_private(const bytes &raw) {
    return new x25519_key_t{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size())};
}
} // namespace

TEST(X25519, AgreesOnTheRfc7748Secret) {
    x25519_key_t *alice = x25519_from_private(alice_private);
    x25519_key_t *bob = x25519_from_private(bob_private);
    unsigned char raw[32];
    x25519_key_get_raw(raw, alice);
    EXPECT_EQ(to_hex(raw, 32), to_hex(alice_public));

    struct {
        x25519_key_t *ours;
        const bytes &peer_public;
    } sides[] = {{alice, bob_public}, {bob, alice_public}};
    for (const auto &side : sides) {
        x25519_key_t *peer = x25519_key_from_raw(side.peer_public.data());
        ASSERT_NE(peer, nullptr);
        unsigned char secret[32];
        ASSERT_EQ(x25519_derive_secret(secret, side.ours, peer), 0);
        EXPECT_EQ(to_hex(secret, 32), to_hex(shared_secret));
        x25519_key_destroy(peer);
    }
    x25519_key_destroy(alice);
    x25519_key_destroy(bob);
}

TEST(X25519, GeneratedPairsAgree) {
    x25519_key_t *a = x25519_key_generate();
    x25519_key_t *b = x25519_key_generate();
    unsigned char a_raw[32], b_raw[32], ab[32], ba[32];
    x25519_key_get_raw(a_raw, a);
    x25519_key_get_raw(b_raw, b);
    EXPECT_NE(to_hex(a_raw, 32), to_hex(b_raw, 32));
    x25519_key_t *a_pub = x25519_key_from_raw(a_raw);
    x25519_key_t *b_pub = x25519_key_from_raw(b_raw);
    ASSERT_EQ(x25519_derive_secret(ab, a, b_pub), 0);
    ASSERT_EQ(x25519_derive_secret(ba, b, a_pub), 0);
    EXPECT_EQ(to_hex(ab, 32), to_hex(ba, 32));
    for (auto *k : {a, b, a_pub, b_pub}) x25519_key_destroy(k);
}

TEST(X25519, PeerKeyOfSmallOrderIsAnErrorNotAnExit) {
    // All zeros, and the point of order 8 from the known small-order list.
    for (const bytes &peer_raw : {bytes(32, 0), from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
        x25519_key_t *ours = x25519_key_generate();
        x25519_key_t *peer = x25519_key_from_raw(peer_raw.data());
        ASSERT_NE(peer, nullptr);
        unsigned char secret[32];
        memset(secret, 0xaa, sizeof secret);
        EXPECT_EQ(x25519_derive_secret(secret, ours, peer), -1) << to_hex(peer_raw);
        EXPECT_EQ(to_hex(secret, 32), std::string(64, '0'));
        x25519_key_destroy(peer);
        x25519_key_destroy(ours);
    }
}

// ---- Ed25519 and the identity key file ----

namespace {

// RFC 8032 section 7.1, tests 1 and 2.
struct ed25519_vector {
    const char *secret, *public_key, *message, *signature;
};
const ed25519_vector rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
};

class KeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "crypto-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        path = (dir / "identity.pem").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string read(const std::string &file) const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    void write(const std::string &file, const std::string &content) const {
        std::ofstream(file, std::ios::binary) << content;
    }
    // A private key in PEM, as the library writes it.
    std::string pem_of(EVP_PKEY *pkey) const {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        char *data;
        long len = BIO_get_mem_data(bio, &data);
        std::string pem(data, len);
        BIO_free(bio);
        EVP_PKEY_free(pkey);
        return pem;
    }
    static std::string public_hex(const ed25519_key_t *key) {
        unsigned char raw[32];
        ed25519_key_get_raw(raw, key);
        return to_hex(raw, 32);
    }
    size_t files_in_dir() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

    fs::path dir;
    std::string path;
};

} // namespace

TEST_F(KeyFile, SignsTheRfc8032VectorsWithAStoredKey) {
    for (const auto &v : rfc8032) {
        bytes secret = from_hex(v.secret);
        write(path, pem_of(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size())));
        int created = -1;
        ed25519_key_t *key = ed25519_key_generate("01:02:03:04:05:06", path.c_str(), &created);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(public_hex(key), v.public_key);

        bytes message = from_hex(v.message);
        unsigned char signature[64];
        ed25519_sign(signature, sizeof signature, message.data(), message.size(), key);
        EXPECT_EQ(to_hex(signature, 64), v.signature);

        // A peer holding only the public key accepts it, and nothing altered.
        bytes public_raw = from_hex(v.public_key);
        ed25519_key_t *peer = ed25519_key_from_raw(public_raw.data());
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(ed25519_verify(signature, 64, message.data(), message.size(), peer), 1);
        bytes longer = message;
        longer.push_back(0);
        EXPECT_EQ(ed25519_verify(signature, 64, longer.data(), longer.size(), peer), 0);
        signature[10] ^= 0x04;
        EXPECT_EQ(ed25519_verify(signature, 64, message.data(), message.size(), peer), 0);
        EXPECT_EQ(ed25519_verify(signature, 63, message.data(), message.size(), peer), 0);
        ed25519_key_destroy(peer);
        ed25519_key_destroy(key);
    }
}

TEST_F(KeyFile, IsCreatedPrivateOnFirstStartAndReusedAfterwards) {
    mode_t old_mask = umask(0); // even a permissive umask must not widen the key file
    int created = -1;
    ed25519_key_t *first = ed25519_key_generate("01:02:03:04:05:06", path.c_str(), &created);
    umask(old_mask);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(created, 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(files_in_dir(), 1u) << "no temporary file is left behind";

    ed25519_key_t *second = ed25519_key_generate("01:02:03:04:05:06", path.c_str(), &created);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(public_hex(second), public_hex(first));

    // A copy shares the key and outlives the original.
    ed25519_key_t *copy = ed25519_key_copy(second);
    ed25519_key_destroy(second);
    EXPECT_EQ(public_hex(copy), public_hex(first));
    ed25519_key_destroy(copy);
    ed25519_key_destroy(first);
}

TEST_F(KeyFile, FileWithoutKeyIsReplaced) {
    for (const std::string &garbage : {std::string(), std::string("not a key\n"),
                                       std::string("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2Vw\n")}) {
        write(path, garbage);
        chmod(path.c_str(), 0644);
        int created = -1;
        ed25519_key_t *key = ed25519_key_generate("", path.c_str(), &created);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(created, 1);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        ed25519_key_t *again = ed25519_key_generate("", path.c_str(), &created);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(public_hex(again), public_hex(key));
        ed25519_key_destroy(again);
        ed25519_key_destroy(key);
    }
}

TEST_F(KeyFile, KeyOfAnotherKindOrUnreadablePathIsLeftAlone) {
    // Neither is ours to overwrite: the new key serves this run only.
    const std::string other = pem_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    const struct {
        const char *what;
        std::function<void()> prepare;
        std::function<bool()> untouched;
    } cases[] = {
        {"X25519 key", [&] { write(path, other); }, [&] { return read(path) == other; }},
        {"folder", [&] { fs::create_directory(path); }, [&] { return fs::is_directory(path); }},
    };
    for (const auto &c : cases) {
        fs::remove_all(path);
        c.prepare();
        int created = -1;
        ed25519_key_t *key = ed25519_key_generate("", path.c_str(), &created);
        ASSERT_NE(key, nullptr) << c.what;
        EXPECT_EQ(created, 0) << c.what;
        EXPECT_TRUE(c.untouched()) << c.what;
        EXPECT_EQ(files_in_dir(), 1u) << c.what;
        ed25519_key_destroy(key);
    }
}

TEST_F(KeyFile, UnwritableFolderGivesAKeyForThisRunOnly) {
    const std::string missing = (dir / "no-such-folder" / "identity.pem").string();
    int created = -1;
    ed25519_key_t *key = ed25519_key_generate("", missing.c_str(), &created);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(files_in_dir(), 0u);
    ed25519_key_destroy(key);
}

TEST(Ed25519, WithoutKeyFileEachStartHasAFreshKey) {
    // The device ID is advertised: a key derived from it would be public.
    int created = -1;
    ed25519_key_t *a = ed25519_key_generate("01:02:03:04:05:06", "", &created);
    EXPECT_EQ(created, 0);
    ed25519_key_t *b = ed25519_key_generate("01:02:03:04:05:06", "", &created);
    EXPECT_EQ(created, 0);
    unsigned char raw_a[32], raw_b[32];
    ed25519_key_get_raw(raw_a, a);
    ed25519_key_get_raw(raw_b, b);
    EXPECT_NE(to_hex(raw_a, 32), to_hex(raw_b, 32));

    // The fresh key signs and verifies.
    const unsigned char msg[] = "pair-verify";
    unsigned char signature[64];
    ed25519_sign(signature, sizeof signature, msg, sizeof msg, a);
    EXPECT_EQ(ed25519_verify(signature, 64, msg, sizeof msg, a), 1);
    EXPECT_EQ(ed25519_verify(signature, 64, msg, sizeof msg, b), 0);
    ed25519_key_destroy(a);
    ed25519_key_destroy(b);
}

TEST(Ed25519DeathTest, LibraryFailureEndsTheProgramWithTheCryptoErrorLine) {
    // Signing with a public key only is no peer's doing: the caller is broken.
    bytes public_raw = from_hex(rfc8032[0].public_key);
    ed25519_key_t *peer = ed25519_key_from_raw(public_raw.data());
    unsigned char signature[64];
    EXPECT_EXIT(ed25519_sign(signature, sizeof signature, public_raw.data(), 4, peer), ::testing::ExitedWithCode(1),
                "^Crypto error at ed25519_sign: error:");
    ed25519_key_destroy(peer);
}

// ---- Digests ----

namespace {
struct digest_vector {
    std::string message;
    const char *digest;
};
const std::string long_sha2_message = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnop"
                                      "qrlmnopqrsmnopqrstnopqrstu";
} // namespace

TEST(Sha512, MatchesFips180ExamplesInOneOrManyUpdates) {
    const digest_vector vectors[] = {
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                "454d4423643ce80e2a9ac94fa54ca49f"},
        {long_sha2_message, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b"
                            "99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    };
    sha_ctx_t *ctx = sha_init();
    unsigned char out[SHA512_DIGEST_SIZE];
    for (const auto &v : vectors) {
        bytes msg = text_bytes(v.message);
        sha_update(ctx, msg.data(), msg.size());
        sha_final(ctx, out);
        EXPECT_EQ(to_hex(out, sizeof out), v.digest);

        sha_reset(ctx);
        for (unsigned char byte : msg) sha_update(ctx, &byte, 1);
        sha_final(ctx, out);
        EXPECT_EQ(to_hex(out, sizeof out), v.digest);
        sha_reset(ctx);
    }
    sha_destroy(ctx);
}

TEST(Sha1, MatchesFips180Examples) {
    const digest_vector vectors[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto &v : vectors) {
        bytes msg = text_bytes(v.message);
        unsigned char out[SHA1_DIGEST_SIZE];
        sha1_digest(msg.data(), msg.size(), out);
        EXPECT_EQ(to_hex(out, sizeof out), v.digest) << v.message;
    }
}

TEST(Md5, MatchesRfc1321Examples) {
    const digest_vector vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    md5_ctx_t *ctx = md5_init();
    for (const auto &v : vectors) {
        char *hex = get_md5(v.message.c_str());
        EXPECT_STREQ(hex, v.digest) << v.message;
        free(hex);

        bytes msg = text_bytes(v.message);
        unsigned char out[MD5_DIGEST_SIZE];
        size_t half = msg.size() / 2;
        md5_update(ctx, msg.data(), half);
        md5_update(ctx, msg.data() + half, msg.size() - half);
        md5_final(ctx, out);
        md5_reset(ctx);
        EXPECT_EQ(to_hex(out, sizeof out), v.digest) << v.message;
    }
    md5_destroy(ctx);
}

// ---- Random bytes and Base64 ----

TEST(Random, DrawsDifferentBytes) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(get_random_bytes(a, sizeof a), 1);
    ASSERT_EQ(get_random_bytes(b, sizeof b), 1);
    EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
}

TEST(Base64, EncodesAndDecodesTheRfc4648Examples) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : vectors) {
        bytes data = text_bytes(plain);
        char text[16];
        memset(text, 'x', sizeof text);
        EXPECT_EQ(pk_to_base64(data.data(), data.size(), text, sizeof text), static_cast<int>(encoded.size()));
        EXPECT_EQ(std::string(text), encoded);

        unsigned char back[8];
        EXPECT_EQ(base64_decode(encoded.data(), encoded.size(), back, sizeof back), static_cast<int>(plain.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), plain.size()), plain);
    }
}

TEST(Base64, PublicKeyTakesFortyFourCharactersAndTheNul) {
    bytes key(32);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<unsigned char>(0xf0 + i * 7);
    char text[45];
    ASSERT_EQ(pk_to_base64(key.data(), key.size(), text, sizeof text), 44);
    EXPECT_EQ(strlen(text), 44u);
    EXPECT_EQ(text[43], '=');
    EXPECT_NE(text[42], '=');
    unsigned char back[32];
    EXPECT_EQ(base64_decode(text, 44, back, sizeof back), 32);
    EXPECT_EQ(bytes(back, back + 32), key);

    // One byte short of room for the NUL: refused, and the text is cleared.
    char small[44];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(pk_to_base64(key.data(), key.size(), small, sizeof small), -1);
    EXPECT_EQ(small[0], '\0');
}

TEST(Base64, RefusesTextThatIsNotStrictBase64) {
    const char *invalid[] = {"Zg=", "Zg", "Zg=a", "Z===", "====", "=Zg=", "Zm9v\n", " Zm9v", "Zm!v", "Zm9-", "Zm9_"};
    for (const char *text : invalid) {
        unsigned char out[16];
        EXPECT_EQ(base64_decode(text, strlen(text), out, sizeof out), -1) << '"' << text << '"';
    }
    unsigned char out[5];
    EXPECT_EQ(base64_decode("Zm9vYmFy", 8, out, sizeof out), -1) << "6 bytes do not fit into 5";
}
