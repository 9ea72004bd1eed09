#pragma once

// What the update manager and the updater share about packages and install
// manifests: SHA-256 hashing, the verification of a package file against
// the feed's size and hash, and reading and writing "install.json". Any
// thread.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "result.h"
#include "updates/signed_source.h"
#include "win.h"

namespace updater {

inline constexpr std::string_view kManifestName = "install.json";
inline constexpr std::string_view kLogTarget = "Vantorel::updater";
// The updater's arguments: "--apply-update <pid> <package> <sha256> <size>
// <version>"; the variable names the inherited read end of the pipe that
// reaches end of file when the program has ended.
inline constexpr std::string_view kApplyUpdateArgument = "--apply-update";
inline constexpr std::string_view kWaitFdVariable = "VANTOREL_UPDATE_WAIT_FD";

// SHA-256 over bytes given piece by piece.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // Lower-case hexadecimal; the hasher is spent afterwards.
  std::string hex_digest();

 private:
  struct Deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> context_;
};

// Lower-case hexadecimal digits of the bytes.
std::string hex_text(std::span<const unsigned char> bytes);

// Equal hexadecimal digests, letter case aside.
bool same_digest(std::string_view a, std::string_view b);

// Opens a package for reading; a symbolic link is refused.
Result<win::UniqueFd> open_package(const std::filesystem::path& path);

// Reads the open package from its start: a regular file of exactly `size`
// bytes whose SHA-256 is `sha256`.
ErrorText verify_package_fd(int fd, std::string_view sha256, std::uint64_t size);

// The same for a path, which must not be a symbolic link.
ErrorText verify_package(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size);

// An install manifest: id and version must be texts with a non-empty id and
// a valid version; the channel may be absent (empty).
Result<InstalledApp> read_manifest(const std::filesystem::path& path);
std::string manifest_text(const InstalledApp& app);

}  // namespace updater
