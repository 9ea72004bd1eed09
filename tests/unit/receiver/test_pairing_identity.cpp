/*
 * Checks that a key file keeps the pairing identity: the first pairing_init_generate creates the
 * file, a second for the same path reads it, and both give the same public key.
 */
#include "pairing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST(PairingIdentity, KeyFileKeepsTheIdentityAcrossStarts) {
    std::string templ = (fs::temp_directory_path() / "pairing-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const std::string path = templ + "/.taviro.pem";

    // Starts at -1 so the checks prove each call wrote 1 or 0.
    int created = -1;
    pairing_t *first = pairing_init_generate("01:02:03:04:05:06", path.c_str(), &created);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(created, 1);
    pairing_t *second = pairing_init_generate("01:02:03:04:05:06", path.c_str(), &created);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(created, 0);

    unsigned char pk_first[ED25519_KEY_SIZE], pk_second[ED25519_KEY_SIZE];
    pairing_get_public_key(first, pk_first);
    pairing_get_public_key(second, pk_second);
    EXPECT_EQ(memcmp(pk_first, pk_second, ED25519_KEY_SIZE), 0);

    pairing_destroy(first);
    pairing_destroy(second);
    // A null pointer is expected to be accepted.
    pairing_destroy(nullptr);
    fs::remove_all(templ);
}
