/*
 * Tests the parts of the signed update source that work without a network: percent-encoding, the
 * channel-name check, Ed25519 verification of the feed signature, parsing the JSON feed and
 * checking its entries, and the early refusals of fetch and download. Signer makes real key pairs
 * and signatures with OpenSSL, so verification is tested against genuine data. Failures come back
 * as German messages that the tests compare exactly.
 */
#include "updates/signed_source.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <memory>
#include <string>
#include <vector>

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// Only letters, digits and -._~ stay as they are. Every other byte, including each byte of a
// multi-byte character, becomes a percent sign and two upper-case hex digits. The explicit length
// keeps the NUL in the last case.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"Vantorel App", "Vantorel%20App"},
      {"a&b=c", "a%26b%3Dc"},
      {"/?#%+", "%2F%3F%23%25%2B"},
      {"ä", "%C3%A4"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.input), c.expected) << c.input;
}

// The empty channel counts as valid; points, slashes, blanks and non-ASCII letters do not.
TEST(Channel, OnlyLettersDigitsHyphenAndUnderscore) {
  for (const char* good : {"", "stable", "Beta-2_x"}) EXPECT_TRUE(is_valid_channel(good)) << good;
  for (const char* bad : {"a/b", "a.b", "../x", "a b", "ä", "x?y"}) EXPECT_FALSE(is_valid_channel(bad)) << bad;
}

// A fresh Ed25519 key pair that signs what the tests hand it.
class Signer {
 public:
  // Failures of key generation are recorded as test failures rather than thrown, and key_ takes
  // ownership of the new key.
  Signer() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(context.get(), &key), 1);
    key_.reset(key);
  }
  // An Ed25519 public key is 32 raw bytes, returned as Base64.
  std::string public_key() const {
    unsigned char raw[32];
    size_t length = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &length), 1);
    return base64(std::string(reinterpret_cast<char*>(raw), length));
  }
  // Ed25519 signs the message in one pass with no separate digest, hence the null digest in the
  // init call and the one-shot EVP_DigestSign. The signature is 64 bytes.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t length = sizeof signature;
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    return base64(std::string(reinterpret_cast<char*>(signature), length));
  }
  static std::string base64(std::string_view bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

const std::string kFeed = R"({"Assets":[]})";

TEST(VerifyFeedSignature, EveryOutcome) {
  Signer signer;
  const std::string key = signer.public_key();
  const std::string signature = signer.sign(kFeed);
  std::string changed = kFeed;
  changed[2] ^= 0x20;  // "assets": still valid JSON
  struct Case {
    const char* name;
    std::string feed, signature, key;
    std::optional<std::string> error;
  };
  // Blanks and line ends around the signature and key are accepted, but the feed bytes must match
  // exactly, so one extra line feed fails. The empty key decodes but has the wrong length, as do a
  // 31-byte key and a 63-byte signature.
  const std::vector<Case> cases = {
      {"valid", kFeed, signature, key, std::nullopt},
      {"trailing line feed and blanks", kFeed, " " + signature + "\n", "\t" + key + "\r\n", std::nullopt},
      {"one byte changed", changed, signature, key, "Signatur des Update-Feeds ist ungültig"},
      {"line feed added to the feed", kFeed + "\n", signature, key, "Signatur des Update-Feeds ist ungültig"},
      {"other key", kFeed, signature, Signer().public_key(), "Signatur des Update-Feeds ist ungültig"},
      {"key not Base64", kFeed, signature, "!!!!", "Öffentlicher Schlüssel: kein gültiges Base64"},
      {"key too short", kFeed, signature, Signer::base64(std::string(31, 'k')), "Öffentlicher Schlüssel: falsche Länge"},
      {"empty key", kFeed, signature, "", "Öffentlicher Schlüssel: falsche Länge"},
      {"signature not Base64", kFeed, "so*nicht", key, "Signatur: kein gültiges Base64"},
      {"signature too short", kFeed, Signer::base64(std::string(63, 's')), key, "Signatur: falsche Länge"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_feed_signature(c.feed, c.signature, c.key), c.error) << c.name;
}

// Each pair of hex digits becomes one byte, so the input must have an even length.
std::string hex_bytes(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// OpenSSL takes every 32 bytes as a key; under the zero key it accepts the
// all-zero signature for about one message in four.
TEST(VerifyFeedSignature, SmallOrderKeysAreNoKeys) {
  const std::string zero_key(32, '\0');
  const std::string zero_signature(64, '\0');
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(zero_key.data()), 32),
      EVP_PKEY_free);
  ASSERT_TRUE(pkey);
  std::optional<std::string> forged;
  // Tries the feed with 0 to 63 spaces appended. At about one hit in four, missing all 64 has odds
  // near (3/4)^64, about 1e-8. The messages are fixed, so each run tries the same ones.
  for (int i = 0; i < 64 && !forged; ++i) {
    const std::string message = R"({"Assets":[]})" + std::string(static_cast<size_t>(i), ' ');
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(zero_signature.data()), 64,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1)
      forged = message;
  }
  // The check below only means something if OpenSSL would accept this forgery.
  ASSERT_TRUE(forged) << "OpenSSL no longer accepts the zero signature under the zero key";
  // The key itself must be refused with the small-order message, so the forged feed is never
  // accepted.
  EXPECT_EQ(verify_feed_signature(*forged, Signer::base64(zero_signature), Signer::base64(zero_key)),
            "Öffentlicher Schlüssel ungültig: Punkt kleiner Ordnung");

  const std::vector<std::string> small_order = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // Each listed encoding is tried as given and with bit 7 of its last byte set, so all 14 keys
  // must be refused with the same message.
  for (const auto& hex : small_order) {
    for (bool sign_bit : {false, true}) {
      std::string key = hex_bytes(hex);
      if (sign_bit) key[31] = static_cast<char>(key[31] | 0x80);
      EXPECT_EQ(verify_feed_signature(*forged, Signer::base64(zero_signature), Signer::base64(key)),
                "Öffentlicher Schlüssel ungültig: Punkt kleiner Ordnung")
          << hex << " sign " << sign_bit;
    }
  }
}

// 64 hex digits, the length the entry check requires for SHA-256.
const std::string kHash = std::string(64, 'a');

// Builds one asset object with the given file name and hash; the other fields are fixed.
std::string entry(const std::string& file_name, const std::string& sha256) {
  return R"({"PackageId":"vantorel","Version":"1.0","Type":"Full","FileName":")" + file_name + R"(","SHA1":"","SHA256":")" +
         sha256 + R"(","Size":10,"NotesMarkdown":"","NotesHtml":""})";
}

// Key names match regardless of case, unknown keys such as Extra are ignored, and blanks, CR, LF
// and tab around the document are allowed.
TEST(Feed, ParsesKeysWithoutRegardToCase) {
  auto feed = parse_feed(R"( {"assets":[{"packageid":"p","VERSION":"2.1","filename":"p-2.1.tar.gz","sha256":")" + kHash +
                         R"(","SIZE":12345,"Extra":1}]} )" "\r\n\t");
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_EQ(feed.value().assets.size(), 1u);
  const FeedEntry& first = feed.value().assets[0];
  EXPECT_EQ(first.package_id, "p");
  EXPECT_EQ(first.version, "2.1");
  EXPECT_EQ(first.file_name, "p-2.1.tar.gz");
  EXPECT_EQ(first.size, 12345u);
  EXPECT_FALSE(check_feed_entries(feed.value()));
}

// Refused inputs: an empty text, a top level that is not an object, anything after the object, a
// missing or non-array Assets, a non-object element, and keys repeated in another case. Also
// refused are a wrong field type and a size that is negative, fractional or a string.
TEST(Feed, RefusesWhatIsNotAFeed) {
  const std::vector<std::string> bad = {
      "",
      "[]",
      R"({"Assets":[]} x)",
      R"({"Assets":[]}{})",
      R"({"Other":[]})",
      R"({"Assets":{}})",
      R"({"Assets":[1]})",
      R"({"Assets":[], "ASSETS":[]})",
      R"({"Assets":[{"FileName":"a","filename":"b"}]})",
      R"({"Assets":[{"FileName":5}]})",
      R"({"Assets":[{"Size":-1}]})",
      R"({"Assets":[{"Size":1.5}]})",
      R"({"Assets":[{"Size":"10"}]})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_feed(text)) << text;
}

TEST(Feed, EntryChecksFailTheWholeFeed) {
  struct Case {
    std::string file_name, sha256;
    bool valid;
  };
  // A file name may not be empty, start with a point, be two points, or hold a slash or blank. The
  // hash must be exactly 64 hex digits, and upper-case digits are accepted.
  const std::vector<Case> cases = {
      {"vantorel-1.0.tar.gz", kHash, true},
      {"V_1.0-x", std::string(32, 'A') + std::string(32, 'f'), true},
      {".hidden", kHash, false},
      {"a/b", kHash, false},
      {"..", kHash, false},
      {"", kHash, false},
      {"a b", kHash, false},
      {"a", std::string(63, 'a'), false},
      {"a", std::string(65, 'a'), false},
      {"a", std::string(63, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    // The bad entry second: a good first entry does not save the feed.
    auto feed = parse_feed(R"({"Assets":[)" + entry("good.tar", kHash) + "," + entry(c.file_name, c.sha256) + "]}");
    ASSERT_TRUE(feed) << feed.error();
    // The error quotes the bad entry's file name.
    const ErrorText error = check_feed_entries(feed.value());
    if (c.valid)
      EXPECT_FALSE(error) << c.file_name;
    else
      EXPECT_EQ(error, "Feed-Eintrag ohne gültigen SHA-256 oder Namen: " + c.file_name) << c.file_name;
  }
}

// Both refusals come from argument checks: the channel and the package name are checked before any
// connection is made.
TEST(SignedSourceOffline, BadChannelFailsBeforeAnyRequest) {
  // No server answers at this address: a request would fail differently.
  SignedSource source("https://127.0.0.1:1", "", "");
  for (const char* channel : {"a/b", "a.b"}) {
    auto feed = source.fetch_signed_feed(channel, InstalledApp{"id", "1.0", channel}, "staging", nullptr);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error(), "Ungültiger Update-Kanal");
  }
  EXPECT_EQ(source.download_entry("../x", [](std::string_view) { return ErrorText(); }, nullptr),
            "Ungültiger Paketname: ../x");
}

}  // namespace
