/*
 * Hashes and checks update packages, and reads and writes install manifests. Sha256 wraps an
 * OpenSSL digest context; a failure at any step drops the context, which makes hex_digest empty
 * and same_digest reject the result. verify_package opens the file through open_package and hands
 * the descriptor to verify_package_fd, which checks the file's type and size with fstat before
 * hashing it all. read_manifest and manifest_text convert between InstalledApp and the JSON of
 * install.json.
 */
#include "updates/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <array>

#include "updates/updater.h"
#include "win.h"

namespace updater {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // A failed allocation or initialisation leaves a null context, which update then ignores.
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
}

void Sha256::update(std::string_view bytes) {
  if (context_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) context_.reset();
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A hasher that failed yields an empty digest, which matches no feed hash.
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return {};
  // Dropping the context after finishing makes every later call return an empty digest.
  context_.reset();
  return hex_text(std::span(digest, length));
}

std::string hex_text(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

bool same_digest(std::string_view a, std::string_view b) {
  // Because of the empty check, an empty digest from a failed hasher never matches, not even an
  // empty expected hash; "AB12" and "ab12" do match.
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ErrorText verify_package_fd(int fd, std::string_view sha256, std::uint64_t size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return win::os_error_text(errno);
  if (!S_ISREG(info.st_mode)) return "Update-Paket ist keine Datei";
  // The size is compared before any reading, so a file of the wrong length fails without being
  // hashed: 1000 bytes against an expected 1024 give "hat 1000 statt 1024 Bytes".
  if (static_cast<std::uint64_t>(info.st_size) != size)
    return "Update-Paket hat " + std::to_string(info.st_size) + " statt " + std::to_string(size) + " Bytes";
  Sha256 hasher;
  std::array<char, 64 * 1024> buffer;
  for (off_t offset = 0;;) {
    // pread reads at an explicit offset starting from 0, so the hash covers the whole file
    // whatever the descriptor's position, and that position is left unchanged.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    // An interrupted read is retried at the same offset.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return win::os_error_text(errno);
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    offset += got;
  }
  if (!same_digest(hasher.hex_digest(), sha256)) return "SHA-256 des Update-Pakets stimmt nicht";
  return std::nullopt;
}

Result<win::UniqueFd> open_package(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of programs started with exec.
  win::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Result<win::UniqueFd>::fail("Update-Paket fehlt: " + path.string() + ": " + win::os_error_text(errno));
  return Result<win::UniqueFd>::ok(std::move(fd));
}

ErrorText verify_package(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size) {
  auto package = open_package(path);
  if (!package) return package.error();
  return verify_package_fd(package.value().get(), sha256, size);
}

Result<InstalledApp> read_manifest(const std::filesystem::path& path) {
  using R = Result<InstalledApp>;
  auto text = win::read_file(path);
  if (!text) return R::fail("\"" + path.string() + "\" nicht lesbar: " + text.error());
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text.value()), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    return R::fail("\"" + path.string() + "\" ist kein JSON-Objekt");
  const QJsonObject object = document.object();
  const QJsonValue id = object.value("id");
  const QJsonValue version = object.value("version");
  const QJsonValue channel = object.value("channel");
  // An absent channel reads as an empty string; a channel that is null or a number fails.
  if (!id.isString() || id.toString().isEmpty() || !version.isString() ||
      !is_valid_version(version.toString().toStdString()) || !(channel.isString() || channel.isUndefined()))
    return R::fail("\"" + path.string() + "\" ohne gültige Angaben zu id, version und channel");
  return R::ok(InstalledApp{id.toString().toStdString(), version.toString().toStdString(),
                            channel.toString().toStdString()});
}

std::string manifest_text(const InstalledApp& app) {
  QJsonObject object;
  object.insert("id", QString::fromStdString(app.id));
  object.insert("version", QString::fromStdString(app.version));
  object.insert("channel", QString::fromStdString(app.channel));
  // The channel is written even when empty, and read_manifest accepts an empty string, so a
  // written manifest reads back to the same values when its id is non-empty and its version valid.
  return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

}  // namespace updater
