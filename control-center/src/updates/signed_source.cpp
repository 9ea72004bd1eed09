/*
 * Fetches a signed release feed and update packages over HTTPS. fetch_signed_feed downloads the
 * feed and its ".sig" file and verifies the Ed25519 signature over the exact feed bytes with the
 * stored public key. It then parses the "Assets" entries and checks their hashes and file names;
 * download_entry streams one package to a sink. Both go through get, which blocks in a local Qt
 * event loop per request, ends on a whole-request time limit or the cancel flag, passes bytes to
 * the sink as they arrive and accepts only HTTP status 200. Feed keys are matched without regard
 * to letter case, and one key under two spellings fails the parse.
 */
#include "updates/signed_source.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "logging.h"

namespace {

constexpr std::string_view kLogTarget = "Vantorel::signed_source";
// A cancellation is noticed within about 50 ms of the flag being set, or when the request ends.
constexpr std::chrono::milliseconds kCancelPoll{50};

// ASCII only, so the result does not depend on the locale, unlike std::isalnum.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An empty text passes.
bool all_of(std::string_view text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }

// Standard Base64 with surrounding white space; nothing when it does not
// decode.
std::optional<std::string> decode_base64(std::string_view text) {
  // A value that is empty or only white space decodes to zero bytes, which decode_fixed then
  // rejects by its length.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string();
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // AbortOnBase64DecodingErrors makes any character outside the standard alphabet, or bad padding,
  // fail the whole decoding instead of being skipped.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded.toStdString();
}

// A labelled Base64 value of an exact length, or the labelled error.
Result<std::string> decode_fixed(std::string_view text, std::string_view label, size_t length) {
  // Example: a 32-byte key is 44 Base64 characters; if they decode to 31 bytes, the result is the
  // label followed by "falsche Länge".
  auto bytes = decode_base64(text);
  if (!bytes) return Result<std::string>::fail(std::string(label) + ": kein gültiges Base64");
  if (bytes->size() != length) return Result<std::string>::fail(std::string(label) + ": falsche Länge");
  return Result<std::string>::ok(std::move(*bytes));
}

// The encodings of the eight points of small order (with both signs of x, so
// compared without the top bit), the non-canonical ones included. OpenSSL
// takes them as keys, and an all-zero signature verifies under the zero key.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrderKeys = {{
    {0x00},  // y = 0
    {0x01},  // y = 1
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // y = p - 1
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // y = p (0)
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // y = p + 1 (1)
}};

// Compares all 32 bytes, masking the top bit of the last one, so a key matches an entry whichever
// that bit is; the caller passes exactly 32 bytes.
bool has_small_order(std::string_view key) {
  return std::any_of(kSmallOrderKeys.begin(), kSmallOrderKeys.end(), [&](const auto& point) {
    for (size_t i = 0; i < point.size(); ++i) {
      const std::uint8_t mask = i + 1 == point.size() ? 0x7f : 0xff;
      if ((static_cast<std::uint8_t>(key[i]) & mask) != point[i]) return false;
    }
    return true;
  });
}

std::string openssl_error_text() {
  char text[256] = "unbekannter Fehler";
  // Only the oldest queued error is described; the whole queue is then cleared, so a later call
  // does not report this failure again.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The feed keys, matched without regard to letter case.
enum class Key { PackageId, Version, Type, FileName, Sha1, Sha256, Size, NotesMarkdown, NotesHtml, Other };

// The name is lower-cased before matching, so "PackageId", "packageid" and "PACKAGEID" give the
// same key; any other name is Other and is ignored.
Key key_of(const QString& name) {
  static const std::pair<const char*, Key> kKeys[] = {
      {"packageid", Key::PackageId}, {"version", Key::Version},   {"type", Key::Type},
      {"filename", Key::FileName},   {"sha1", Key::Sha1},         {"sha256", Key::Sha256},
      {"size", Key::Size},           {"notesmarkdown", Key::NotesMarkdown}, {"noteshtml", Key::NotesHtml}};
  const QString lower = name.toLower();
  for (const auto& [text, key] : kKeys)
    if (lower == QLatin1String(text)) return key;
  return Key::Other;
}

// Null for Size and Other, which parse_entry handles before it writes through the pointer.
std::string* text_field(FeedEntry& entry, Key key) {
  switch (key) {
    case Key::PackageId: return &entry.package_id;
    case Key::Version: return &entry.version;
    case Key::Type: return &entry.type;
    case Key::FileName: return &entry.file_name;
    case Key::Sha1: return &entry.sha1;
    case Key::Sha256: return &entry.sha256;
    case Key::NotesMarkdown: return &entry.notes_markdown;
    case Key::NotesHtml: return &entry.notes_html;
    case Key::Size:
    case Key::Other: return nullptr;
  }
  return nullptr;
}

// The index is zero-based; the messages count entries from 1.
Result<FeedEntry> parse_entry(const QJsonObject& object, size_t index) {
  auto fail = [&](std::string_view what) {
    return Result<FeedEntry>::fail("Update-Feed ungültig: Eintrag " + std::to_string(index + 1) + ": " +
                                   std::string(what));
  };
  FeedEntry entry;
  std::vector<Key> seen;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Key key = key_of(it.key());
    if (key == Key::Other) continue;
    // Two spellings of one key would let the checks read one and the
    // framework the other.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return fail("Schlüssel doppelt: " + it.key().toStdString());
    seen.push_back(key);
    const QJsonValue value = it.value();
    if (key == Key::Size) {
      const double size = value.toDouble(-1);
      if (!value.isDouble() || size < 0 || size > 9007199254740992.0 || std::floor(size) != size)
        return fail("\"Size\" ist keine ganze Zahl");
      entry.size = static_cast<std::uint64_t>(size);
      continue;
    }
    // A null value is accepted and stores an empty string, because toString of null gives an empty
    // QString. The pointer written next is never null, since Size and Other were handled above.
    if (!value.isString() && !value.isNull()) return fail("\"" + it.key().toStdString() + "\" ist kein Text");
    *text_field(entry, key) = value.toString().toStdString();
  }
  return Result<FeedEntry>::ok(std::move(entry));
}

}  // namespace

// Keeps the unreserved characters of RFC 3986 and writes every other byte as % and two upper-case
// hex digits: "a b/c" becomes "a%20b%2Fc".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  return encoded;
}

// Only letters, digits, '-' and '_' are allowed, so the channel can go into the feed path without
// encoding.
bool is_valid_channel(std::string_view channel) {
  return all_of(channel, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// A '/' is not allowed and the name cannot start with '.', which excludes "." and ".." and keeps
// the name to one path segment under the base address.
bool is_valid_package_name(std::string_view file_name) {
  return !file_name.empty() && file_name.front() != '.' &&
         all_of(file_name, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Exactly 64 hexadecimal digits in either case, the text form of a 32-byte digest; same_digest
// ignores case when comparing.
bool is_valid_sha256(std::string_view text) {
  return text.size() == 64 && all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The checks run in a fixed order: the key and signature lengths, the small-order key, building
// the key, then one-shot verification over the feed bytes exactly as they were received. Any
// failure returns its text; success returns nothing.
ErrorText verify_feed_signature(std::string_view feed, std::string_view signature, std::string_view key) {
  auto key_bytes = decode_fixed(key, "Öffentlicher Schlüssel", 32);
  if (!key_bytes) return key_bytes.error();
  auto signature_bytes = decode_fixed(signature, "Signatur", 64);
  if (!signature_bytes) return signature_bytes.error();

  const std::string& raw_key = key_bytes.value();
  if (has_small_order(raw_key)) return "Öffentlicher Schlüssel ungültig: Punkt kleiner Ordnung";
  // OpenSSL builds the Ed25519 key from the raw 32 bytes; a null result is reported with OpenSSL's
  // error text.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size()));
  if (!pkey) return "Öffentlicher Schlüssel ungültig: " + openssl_error_text();

  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  const std::string& raw_signature = signature_bytes.value();
  // OpenSSL verifies Ed25519 in one call with no digest named, hence the null digest in the init
  // and a single EVP_DigestVerify over the whole feed; a null context makes the result false.
  const bool valid =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(raw_signature.data()),
                       raw_signature.size(), reinterpret_cast<const unsigned char*>(feed.data()), feed.size()) == 1;
  // Clears any errors left by a failed verification, so openssl_error_text does not report them
  // later for another call.
  ERR_clear_error();
  if (!valid) return "Signatur des Update-Feeds ist ungültig";
  return std::nullopt;
}

Result<Feed> parse_feed(std::string_view text) {
  QJsonParseError error{};
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
  // Qt's parse error text is returned as it is, without the feed prefix.
  if (error.error != QJsonParseError::NoError) return Result<Feed>::fail(error.errorString().toStdString());
  if (!document.isObject()) return Result<Feed>::fail("Update-Feed ungültig: kein Objekt");

  const QJsonObject root = document.object();
  std::optional<QJsonValue> assets;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Example: a root with both "assets" and "Assets" fails as a duplicate; other root keys are
    // ignored.
    if (it.key().toLower() != QLatin1String("assets")) continue;
    if (assets) return Result<Feed>::fail("Update-Feed ungültig: \"Assets\" doppelt");
    assets = it.value();
  }
  // Fails when "Assets" is missing or is not an array; an empty array gives a feed without
  // entries.
  if (!assets || !assets->isArray()) return Result<Feed>::fail("Update-Feed ungültig: \"Assets\" fehlt");

  Feed feed;
  const QJsonArray entries = assets->toArray();
  // Entries are parsed in order, and the first failure ends the parse with that entry's one-based
  // number.
  for (qsizetype i = 0; i < entries.size(); ++i) {
    if (!entries[i].isObject())
      return Result<Feed>::fail("Update-Feed ungültig: Eintrag " + std::to_string(i + 1) + " ist kein Objekt");
    auto entry = parse_entry(entries[i].toObject(), static_cast<size_t>(i));
    if (!entry) return Result<Feed>::fail(entry.error());
    feed.assets.push_back(std::move(entry).value());
  }
  return Result<Feed>::ok(std::move(feed));
}

ErrorText check_feed_entries(const Feed& feed) {
  // Every entry is checked, whatever its type; the first with a bad hash or name ends the check,
  // and its file name, possibly empty, goes into the message.
  for (const FeedEntry& entry : feed.assets) {
    if (!is_valid_sha256(entry.sha256) || !is_valid_package_name(entry.file_name))
      return "Feed-Eintrag ohne gültigen SHA-256 oder Namen: " + entry.file_name;
  }
  return std::nullopt;
}

// The extra CA text is kept as given and is parsed again for each request.
SignedSource::SignedSource(std::string base_url, std::string public_key, std::string extra_ca_pem,
                           RequestLimits limits)
    : base_url_(std::move(base_url)),
      public_key_(std::move(public_key)),
      extra_ca_pem_(std::move(extra_ca_pem)),
      limits_(limits) {}

Result<Feed> SignedSource::fetch_signed_feed(std::string_view channel, const InstalledApp& app,
                                             std::string_view staging_id, const CancelFlag& cancel) const {
  // The channel is checked before it becomes part of the address.
  if (!is_valid_channel(channel)) return Result<Feed>::fail("Ungültiger Update-Kanal");
  const std::string feed_url = base_url_ + "/releases." + std::string(channel) + ".json";

  auto feed_text = get_text(feed_url + "?localVersion=" + app.version + "&id=" + percent_encode(app.id) +
                                "&stagingId=" + percent_encode(staging_id),
                            cancel);
  if (!feed_text) return Result<Feed>::fail(feed_text.error());
  auto signature = get_text(feed_url + ".sig", cancel);
  if (!signature) return Result<Feed>::fail("Signatur des Update-Feeds fehlt: " + signature.error());
  // The signature covers the exact bytes received, and it is checked before parse_feed sees them.
  if (auto error = verify_feed_signature(feed_text.value(), signature.value(), public_key_))
    return Result<Feed>::fail(*error);

  auto feed = parse_feed(feed_text.value());
  if (!feed) return feed;
  if (auto error = check_feed_entries(feed.value())) return Result<Feed>::fail(*error);
  // Checking the level first avoids building the message when Info is off.
  if (Logger::level_enabled(LogLevel::Info))
    Logger::write_record(LogLevel::Info, kLogTarget,
                         "Update-Feed signiert und geprüft (" + std::to_string(feed.value().assets.size()) +
                             " Einträge)");
  return feed;
}

ErrorText SignedSource::download_entry(std::string_view file_name, const ChunkSink& sink,
                                       const CancelFlag& cancel) const {
  // The name is checked here as well as in check_feed_entries, so only a single path segment is
  // ever appended to the base address.
  if (!is_valid_package_name(file_name)) return "Ungültiger Paketname: " + std::string(file_name);
  // Bytes go to the sink as they arrive, under the package time limit; a sink error ends the
  // download with that error.
  return get(base_url_ + "/" + std::string(file_name), limits_.package, sink, cancel);
}

// Collects the whole body under the feed time limit; the sink never fails, so only get's own
// errors end the request.
Result<std::string> SignedSource::get_text(const std::string& url, const CancelFlag& cancel) const {
  std::string text;
  auto error = get(
      url, limits_.feed,
      [&](std::string_view bytes) -> ErrorText {
        text += bytes;
        return std::nullopt;
      },
      cancel);
  if (error) return Result<std::string>::fail(*error);
  return Result<std::string>::ok(std::move(text));
}

// One manager per request: after a failed handshake a manager fails its next
// requests too. The limit is a timer over the whole request, since Qt's own
// transfer time-out only counts silence.
ErrorText SignedSource::get(const std::string& url, std::chrono::milliseconds limit, const ChunkSink& sink,
                            const CancelFlag& cancel) const {
  // A cancel flag that is already set ends the request before any address or TLS setup.
  if (cancel && cancel->load()) return "Abgebrochen";
  const QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
  // StrictMode rejects addresses with invalid encoding; any scheme other than https is refused.
  if (!target.isValid() || target.scheme() != QLatin1String("https")) return "Ungültige Update-Adresse: " + url;

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The extra certificates are added to the system defaults rather than replacing them; a
  // non-empty text with no PEM certificate in it fails the request.
  if (!extra_ca_pem_.empty()) {
    const auto certificates = QSslCertificate::fromData(QByteArray::fromStdString(extra_ca_pem_), QSsl::Pem);
    if (certificates.isEmpty()) return "Zusätzliche CA-Zertifikate sind ungültig";
    tls.addCaCertificates(certificates);
  }
  QNetworkRequest request(target);
  request.setSslConfiguration(tls);
  // Redirects are not followed; a redirect response keeps its 3xx status and fails the 200 check
  // below.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

  QNetworkAccessManager manager;
  // The reply is declared after the manager, so it is destroyed first.
  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  std::optional<std::string> stopped;  // why this side ended the request
  auto stop = [&](std::string reason) {
    // Only the first reason is kept; abort makes the reply emit finished, which quits the loop.
    if (stopped) return;
    stopped = std::move(reason);
    reply->abort();
  };
  auto deliver = [&] {
    const QByteArray bytes = reply->readAll();
    // Bytes that arrive after a stop are read and dropped.
    if (stopped || bytes.isEmpty()) return;
    if (auto error = sink(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) stop(*error);
  };

  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, deliver);
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
    stop("Zeitlimit der Anfrage überschritten (" + std::to_string(limit.count()) + " ms)");
  });
  // The limit counts from here over the whole request, the data transfer included.
  deadline.start(limit);
  QTimer cancel_poll;
  QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [&] {
    if (cancel && cancel->load()) stop("Abgebrochen");
  });
  cancel_poll.start(kCancelPoll);
  // Entering the loop only for an unfinished reply avoids waiting for a finished signal that was
  // already sent.
  if (!reply->isFinished()) loop.exec();
  // Delivers any bytes that arrived after the last readyRead.
  deliver();

  // A local reason wins over Qt's error, which after abort would only say that the operation was
  // cancelled.
  if (stopped) return stopped;
  if (reply->error() != QNetworkReply::NoError) return reply->errorString().toStdString();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Only exactly 200 succeeds; a reply without a status gives 0 through toInt, so the error reads
  // "HTTP-Status 0".
  if (status != 200) return "HTTP-Status " + std::to_string(status) + " für " + url;
  return std::nullopt;
}
