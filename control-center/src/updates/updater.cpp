/*
 * Finds, fetches and hands over program updates. `create` reads the installed manifest, requires
 * the program folder and its parent to be writable, and loads or makes the staging id. `check`
 * asks the SignedSource for the feed and picks the highest version of the installed id. `download`
 * streams that release into a hidden attempt file, counting and hashing the bytes, and renames it
 * to the release's name only when size and SHA-256 match. `apply` verifies the package again,
 * starts this executable detached as the updater, and keeps a pipe's write end in g_running_pipe
 * so that the updater sees end of file once this process is gone.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "updates/package.h"
#include "win.h"

namespace fs = std::filesystem;

namespace updater {

namespace {

// File name of the staging id inside the data folder.
constexpr std::string_view kStagingIdName = "update-staging-id";
constexpr std::string_view kPackageFolder = "packages";

// Version parts without leading zeros, so that any length compares.
std::vector<std::string_view> version_parts(std::string_view version) {
  // Each dot yields a part, so adjacent, leading or trailing dots leave empty parts: "1..2" gives
  // "1", "", "2". is_valid_version rejects those.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = version.find('.', start);
    // For the last part `end` is npos, and substr with npos takes the rest of the text.
    std::string_view part = version.substr(start, end == std::string_view::npos ? end : end - start);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    // Leading zeros have been stripped, but at least one character is kept: "01" becomes "1", and
    // "000" becomes "0" rather than empty.
    parts.push_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Parts are digit strings without leading zeros, so a longer part is a larger number. This works
// for parts too long for any integer type. Example: "10" against "9" has sizes 2 and 1, so the
// result is 1. Equal lengths compare by characters.
int compare_parts(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  // Returns an empty string when OpenSSL cannot supply random bytes. load_staging_id treats that
  // as failure.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  return hex_text(random);
}

// The random id that names this installation to the update server, made
// once and kept.
Result<std::string> load_staging_id(const fs::path& data_dir) {
  using R = Result<std::string>;
  // Creating the folder first means a fresh installation gets its data folder here.
  if (auto error = win::create_folders(data_dir)) return R::fail(*error);
  const fs::path path = data_dir / kStagingIdName;
  // A kept id is reused only when it is exactly 32 lowercase hexadecimal characters. An
  // unreadable, shortened or edited file falls through and is replaced by a new id.
  if (auto kept = win::read_file(path); kept && kept.value().size() == 32 &&
                                         kept.value().find_first_not_of("0123456789abcdef") == std::string::npos)
    return R::ok(kept.value());
  std::string id = random_hex(16);
  if (id.empty()) return R::fail("keine Zufallszahlen für die Staging-ID");
  // The new id is written through a sibling path with ".tmp" appended.
  if (auto error = win::replace_file(path, fs::path(path).concat(".tmp"), id))
    return R::fail("Staging-ID nicht speicherbar: " + *error);
  return R::ok(std::move(id));
}

// The write end of the pipe the updater waits on. It stays open, never
// inherited by a started program, until this process ends: the end of file
// it then sees is the signal that the program is gone.
int g_running_pipe = -1;

// Starts the program detached from this one: a session of its own,
// /dev/null as its standard streams, reparented to init (double fork), the
// descriptor `keep` inherited. An exec failure is reported through a
// close-on-exec pipe.
ErrorText start_detached(const fs::path& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, int keep) {
  // argv and envp are built before fork, so the child needs no allocation afterwards. The parent
  // has threads, which makes that a requirement.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int status[2];
  // Both ends are close-on-exec. A successful execve closes the child's write end with nothing
  // written, while a failure writes errno.
  if (::pipe2(status, O_CLOEXEC) != 0) return win::os_error_text(errno);
  win::UniqueFd status_read(status[0]);
  win::UniqueFd status_write(status[1]);
  const pid_t child = ::fork();
  // At this point fork failed in the parent, so no child exists and there is nothing to reap.
  if (child < 0) return win::os_error_text(errno);
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent has threads.
    auto fail = [&](int error) {
      [[maybe_unused]] ssize_t ignored = ::write(status[1], &error, sizeof error);
      ::_exit(127);
    };
    ::setsid();
    // The first child exits right after this second fork. The parent's waitpid returns at once,
    // and the grandchild, no longer a session leader, is reparented.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    // _exit skips atexit handlers and the stdio buffers copied from the parent.
    if (grandchild > 0) ::_exit(0);
    // The grandchild inherited the forking thread's signal mask. Clearing it lets the started
    // program begin with no blocked signals.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    for (int stream = 0; stream < 3; ++stream)
      if (::dup2(null, stream) < 0) fail(errno);
    // If open returned 0, 1 or 2, that descriptor is now a standard stream and must stay open.
    if (null > 2) ::close(null);
    // apply created `keep` close-on-exec. Clearing the flag here lets it survive execve under the
    // same number.
    if (::fcntl(keep, F_SETFD, 0) != 0) fail(errno);
    // The started program works from "/", which is why apply passes an absolute package path.
    if (::chdir("/") != 0) fail(errno);
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only on failure.
    fail(errno);
  }
  // Closing the parent's copy of the write end is required: otherwise the read below would never
  // see end of file.
  status_write.close();
  int child_status = 0;
  // Reaps only the first child, retrying on EINTR. The grandchild is never waited on.
  while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  std::array<char, sizeof error> received{};
  size_t got = 0;
  // Blocks until the grandchild either execs, which closes the pipe and gives 0 bytes, or writes
  // its errno (4 bytes for a 4-byte int). An error from the first child's fork arrives the same
  // way.
  while (got < received.size()) {
    auto part = win::read_some(status_read.get(), std::span(received).subspan(got));
    if (!part || part.value() == 0) break;
    got += part.value();
  }
  if (got == sizeof error) {
    std::memcpy(&error, received.data(), sizeof error);
    return "Update-Helfer startet nicht: " + win::os_error_text(error);
  }
  return std::nullopt;
}

}  // namespace

// Example: "1.02" is valid, while "1..2", ".1" and "1.2a" are not.
bool is_valid_version(std::string_view version) {
  if (version.empty()) return false;
  for (std::string_view part : version_parts(version))
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return true;
}

// Example: "1.10" against "1.9" compares "10" with "9" and is newer. "1.2" against "1.2.0" pads
// with "0", finds them equal and returns false.
bool is_newer_version(std::string_view candidate, std::string_view installed) {
  if (!is_valid_version(candidate) || !is_valid_version(installed)) return false;
  const auto a = version_parts(candidate);
  const auto b = version_parts(installed);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int order = compare_parts(i < a.size() ? a[i] : "0", i < b.size() ? b[i] : "0");
    if (order != 0) return order > 0;
  }
  return false;
}

// Private: instances come only from `create`, after its checks.
UpdateManager::UpdateManager(fs::path program_dir, fs::path data_dir, InstalledApp installed, std::string staging_id,
                             std::unique_ptr<SignedSource> source)
    : program_dir_(std::move(program_dir)),
      data_dir_(std::move(data_dir)),
      installed_(std::move(installed)),
      staging_id_(std::move(staging_id)),
      source_(std::move(source)) {}

// The manifest is read first, so a copy that is not installed fails before anything is written.
// The staging id comes last because it writes into data_dir.
Result<std::shared_ptr<UpdateManager>> UpdateManager::create(const fs::path& program_dir, const fs::path& data_dir,
                                                             std::unique_ptr<SignedSource> source) {
  using R = Result<std::shared_ptr<UpdateManager>>;
  auto installed = read_manifest(program_dir / kManifestName);
  if (!installed) return R::fail(installed.error());
  // The updater swaps the program folder with a new one beside it.
  for (const fs::path& folder : {program_dir, program_dir.parent_path()})
    if (::access(folder.c_str(), W_OK) != 0)
      return R::fail("Ordner \"" + folder.string() + "\" nicht beschreibbar: " + win::os_error_text(errno));
  auto staging_id = load_staging_id(data_dir);
  if (!staging_id) return R::fail(staging_id.error());
  return R::ok(std::shared_ptr<UpdateManager>(new UpdateManager(
      program_dir, data_dir, std::move(installed).value(), std::move(staging_id).value(), std::move(source))));
}

fs::path UpdateManager::package_folder() const { return data_dir_ / kPackageFolder; }

// Each entry is compared with the best one so far, or with the installed version before any is
// found. Example: installed 1.2 and entries 1.3, 1.10, 1.1 give 1.3, then 1.10, and 1.1 is
// skipped. Invalid versions never win, and among equal versions the first is kept.
Result<std::optional<Release>> UpdateManager::check(const CancelFlag& cancel) {
  using R = Result<std::optional<Release>>;
  auto feed = source_->fetch_signed_feed(installed_.channel, installed_, staging_id_, cancel);
  if (!feed) return R::fail(feed.error());
  const FeedEntry* newest = nullptr;
  for (const FeedEntry& entry : feed.value().assets) {
    if (entry.package_id != installed_.id) continue;
    if (is_newer_version(entry.version, newest ? newest->version : installed_.version)) newest = &entry;
  }
  if (!newest) return R::ok(std::nullopt);
  // The chosen entry points into `feed`, which stays alive until this copy is made.
  return R::ok(Release{newest->version, newest->file_name, newest->sha256, newest->size});
}

ErrorText UpdateManager::download(const Release& release, const ProgressSink& progress, const CancelFlag& cancel) {
  // The name is checked before any path is built from it.
  if (!is_valid_package_name(release.file_name)) return "Ungültiger Paketname: " + release.file_name;
  if (auto error = win::create_folders(package_folder())) return "Paketordner nicht anlegbar: " + *error;
  // A name no feed entry can have (they never begin with "."), made with
  // O_EXCL by mkostemp.
  std::string name = (package_folder() / ("." + release.file_name + ".XXXXXX")).string();
  // mkostemp overwrites the X's in `name` in place, so `name` then holds the real path.
  win::UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
  if (!file) return "Paketdatei nicht anlegbar: " + win::os_error_text(errno);
  const fs::path attempt = name;
  // Unlinks the attempt on every return until `keep` is set, including cancel, size or hash
  // mismatch, and failed fsync or rename.
  struct RemoveAttempt {
    const fs::path& path;
    bool keep = false;
    ~RemoveAttempt() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_attempt{attempt};

  Sha256 hasher;
  std::uint64_t written = 0;
  // Starting at -1 makes the first report emit 0, or 100 for a zero-size release. Example: size
  // 200 and 150 written gives 75.
  std::int16_t reported = -1;
  auto report = [&] {
    const auto percent =
        static_cast<std::int16_t>(release.size == 0 ? 100 : std::min<std::uint64_t>(100, written * 100 / release.size));
    if (percent != reported && progress) progress(percent);
    reported = percent;
  };
  report();
  auto sink = [&](std::string_view bytes) -> ErrorText {
    // This check keeps `written` from ever exceeding `release.size`, so the subtraction cannot
    // wrap. Example: size 1000, 900 written and a 200-byte chunk is refused.
    if (bytes.size() > release.size - written)
      return "Update-Paket ist größer als angegeben (" + std::to_string(release.size) + " Bytes)";
    if (auto error = win::write_all(file.get(), bytes)) return "Paketdatei nicht schreibbar: " + *error;
    hasher.update(bytes);
    written += bytes.size();
    report();
    return std::nullopt;
  };
  if (auto error = source_->download_entry(release.file_name, sink, cancel)) return error;
  if (written != release.size)
    return "Update-Paket unvollständig: " + std::to_string(written) + " von " + std::to_string(release.size) +
           " Bytes";
  if (!same_digest(hasher.hex_digest(), release.sha256)) return "SHA-256 des Update-Pakets stimmt nicht";
  // The data is flushed to disk before the final name appears, and the close result is checked as
  // well.
  if (::fsync(file.get()) != 0 || file.close() != 0) return "Paketdatei nicht schreibbar: " + win::os_error_text(errno);
  if (auto error = win::rename_file(attempt, package_folder() / release.file_name, true))
    return "Paketdatei nicht umbenennbar: " + *error;
  // Set only after the rename, so the guard does not unlink a file that now carries the final
  // name.
  remove_attempt.keep = true;
  return std::nullopt;
}

ErrorText UpdateManager::apply(const Release& release) {
  // Set only after a successful start, so a second apply in the same process is refused.
  if (g_running_pipe >= 0) return "Das Update wird bereits angewendet";
  if (!is_valid_package_name(release.file_name)) return "Ungültiger Paketname: " + release.file_name;
  // The updater works from "/": it needs the full path.
  const fs::path package = fs::absolute(package_folder() / release.file_name);
  // Verified again because the file may have changed since the download.
  if (auto error = verify_package(package, release.sha256, release.size)) return error;
  auto program = win::current_executable_path();
  if (!program) return "Programmpfad unbekannt: " + program.error();

  int running[2];
  if (::pipe2(running, O_CLOEXEC) != 0) return win::os_error_text(errno);
  // Above the standard streams, which the updater's child points at
  // /dev/null (a program started with closed streams gets low numbers).
  win::UniqueFd read_end(::fcntl(running[0], F_DUPFD_CLOEXEC, 3));
  // errno is saved before close, which may overwrite it.
  const int dup_error = errno;
  ::close(running[0]);
  if (!read_end) {
    ::close(running[1]);
    return win::os_error_text(dup_error);
  }
  std::vector<std::string> environment;
  for (auto& entry : win::current_environment())
    if (!entry.starts_with(std::string(kWaitFdVariable) + "=")) environment.push_back(std::move(entry));
  environment.push_back(std::string(kWaitFdVariable) + "=" + std::to_string(read_end.get()));
  // Arguments after the flag are pid, package, SHA-256, size and version, in the order
  // parse_arguments reads them.
  if (auto error = start_detached(program.value(),
                                  {std::string(kApplyUpdateArgument), std::to_string(::getpid()), package.string(),
                                   release.sha256, std::to_string(release.size), release.version},
                                  environment, read_end.get())) {
    ::close(running[1]);
    return error;
  }
  // This process keeps the write end and never passes it to a started program. read_end closes as
  // apply returns, leaving the updater as the only reader.
  g_running_pipe = running[1];
  return std::nullopt;
}

}  // namespace updater
