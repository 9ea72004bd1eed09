#pragma once

// The release source of the update framework: fetches the release feed of a
// channel and its detached signature over HTTPS, verifies the signature with
// Ed25519 against the program's public key, checks every entry and only then
// hands the feed over; package downloads pass the same file-name check. Made
// once at start-up and owned by the update manager (updates/updater.h). The
// fetch and download calls block: they run on the update worker threads,
// each with a network manager and event loop of its own; the checks are pure
// and run anywhere.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// Set by the caller to stop a running request: the reply is aborted and the
// call returns an error.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Receives each piece of a response body as it arrives; an error text stops
// the transfer and becomes the call's error.
using ChunkSink = std::function<ErrorText(std::string_view bytes)>;

// The installed application as its install manifest names it.
struct InstalledApp {
  std::string id;
  std::string version;
  std::string channel;
};

// One release of the feed. Keys are read without regard to letter case;
// absent text keys are empty, an absent "Size" is 0.
struct FeedEntry {
  std::string package_id;
  std::string version;
  std::string type;
  std::string file_name;
  std::string sha1;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes_markdown;
  std::string notes_html;
};

struct Feed {
  std::vector<FeedEntry> assets;
};

// Each limit covers a whole request, from sending it to the last byte.
struct RequestLimits {
  std::chrono::milliseconds feed{30'000};
  std::chrono::milliseconds package{900'000};
};

// Letters, digits and "-._~" stay; every other byte becomes "%XX".
std::string percent_encode(std::string_view text);

// Only ASCII letters, digits, "-" and "_"; the empty channel passes.
bool is_valid_channel(std::string_view channel);

// Non-empty, not beginning with ".", only ASCII letters, digits, "-", "."
// and "_": a name that stays inside the package folder.
bool is_valid_package_name(std::string_view file_name);

// Exactly 64 hexadecimal digits of either case.
bool is_valid_sha256(std::string_view text);

// Checks the Base64 Ed25519 signature over the exact feed bytes with the
// Base64 public key. Keys of small order are refused: any signature would
// verify under some of them.
ErrorText verify_feed_signature(std::string_view feed, std::string_view signature, std::string_view key);

// The feed's JSON: an object whose "Assets" holds the entries; only white
// space may follow the value.
Result<Feed> parse_feed(std::string_view text);

// The first entry without a valid SHA-256 or file name fails the feed.
ErrorText check_feed_entries(const Feed& feed);

class SignedSource {
 public:
  // base_url: HTTPS, without a trailing "/". public_key: Base64 of the
  // 32-byte Ed25519 key. extra_ca_pem: PEM certificates trusted besides the
  // system's (empty for none).
  SignedSource(std::string base_url, std::string public_key, std::string extra_ca_pem, RequestLimits limits = {});

  // "releases.<channel>.json" with the query localVersion, id and stagingId,
  // then its ".sig"; verified and checked before it is returned.
  Result<Feed> fetch_signed_feed(std::string_view channel, const InstalledApp& app, std::string_view staging_id,
                                 const CancelFlag& cancel) const;

  // GET of base URL "/" file name; each body piece goes to the sink.
  // Success only with HTTP 200 and a reply without error.
  ErrorText download_entry(std::string_view file_name, const ChunkSink& sink, const CancelFlag& cancel) const;

 private:
  ErrorText get(const std::string& url, std::chrono::milliseconds limit, const ChunkSink& sink,
                const CancelFlag& cancel) const;
  Result<std::string> get_text(const std::string& url, const CancelFlag& cancel) const;

  std::string base_url_;
  std::string public_key_;
  std::string extra_ca_pem_;
  RequestLimits limits_;
};
