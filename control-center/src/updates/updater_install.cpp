// The updater: the program started with "--apply-update" by the update
// manager's apply step, detached and with /dev/null as its standard streams.
// It waits for the program's end, installs the package beside the program
// folder and becomes the program again. Its messages go to the log.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "logging.h"
#include "updates/package.h"
#include "updates/updater.h"
#include "win.h"

namespace fs = std::filesystem;

namespace updater {

namespace {

struct ReadArchiveDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

void warn(std::string_view text) { Logger::write_record(LogLevel::Warn, kLogTarget, text); }

std::string archive_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "unbekannter Fehler";
}

// A whole decimal number, nothing after it.
template <typename Number>
bool parse_number(std::string_view text, Number& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

// Reads the pipe until end of file: every copy of its write end is closed,
// so the program has ended.
ErrorText wait_for_program_end() {
  const char* value = std::getenv(std::string(kWaitFdVariable).c_str());
  int fd = -1;
  if (!value || !parse_number(value, fd) || fd < 3)
    return "Update-Helfer ohne Warte-Pipe gestartet";
  win::UniqueFd pipe(fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::unsetenv(std::string(kWaitFdVariable).c_str());
  std::array<char, 64> buffer;
  for (;;) {
    auto got = win::read_some(pipe.get(), buffer);
    if (!got) return "Warte-Pipe nicht lesbar: " + got.error();
    if (got.value() == 0) return std::nullopt;
  }
}

// A relative path without ".." that stays inside the unpack folder.
bool is_contained_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const fs::path& part : fs::path(name))
    if (part == "..") return false;
  return true;
}

// Unpacks every entry into `folder`, which becomes the working folder for
// the time (libarchive's guards refuse absolute names). Only regular files
// and folders pass: those guards still let a symbolic link to outside and a
// device node through. One refused entry fails the whole package.
ErrorText unpack(int package_fd, const fs::path& folder) {
  if (::chdir(folder.c_str()) != 0) return "Entpackordner nicht betretbar: " + win::os_error_text(errno);
  struct LeaveFolder {
    ~LeaveFolder() { [[maybe_unused]] int ignored = ::chdir("/"); }
  } leave;
  std::unique_ptr<archive, ReadArchiveDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteArchiveDeleter> out(archive_write_disk_new());
  if (!in || !out) return "libarchive nicht verfügbar";
  archive_read_support_format_all(in.get());
  archive_read_support_filter_all(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (::lseek(package_fd, 0, SEEK_SET) != 0 || archive_read_open_fd(in.get(), package_fd, 64 * 1024) != ARCHIVE_OK)
    return "Update-Paket nicht lesbar: " + archive_error(in.get());

  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return "Update-Paket nicht lesbar: " + archive_error(in.get());
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      return "Update-Paket enthält einen Eintrag, der weder Datei noch Ordner ist: " + name;
    if (!is_contained_path(name)) return "Update-Paket enthält einen Pfad außerhalb des Ordners: " + name;
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return "Eintrag " + name + " nicht entpackbar: " + archive_error(out.get());
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int read_status;
      while ((read_status = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return "Eintrag " + name + " nicht entpackbar: " + archive_error(out.get());
      if (read_status != ARCHIVE_EOF) return "Update-Paket nicht lesbar: " + archive_error(in.get());
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return "Eintrag " + name + " nicht entpackbar: " + archive_error(out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return "Entpacken nicht abschließbar: " + archive_error(out.get());
  return std::nullopt;
}

struct Arguments {
  long pid = 0;  // of the program that applied the update, for the log
  fs::path package;
  std::string sha256;
  std::uint64_t size = 0;
  std::string version;
};

Result<Arguments> parse_arguments(int argc, char** argv) {
  using R = Result<Arguments>;
  if (argc != 7) return R::fail("Update-Helfer mit falschen Argumenten gestartet");
  Arguments arguments{0, argv[3], argv[4], 0, argv[6]};
  if (!parse_number(argv[2], arguments.pid) || !parse_number(argv[5], arguments.size) ||
      !arguments.package.is_absolute() || !is_valid_sha256(arguments.sha256) || !is_valid_version(arguments.version))
    return R::fail("Update-Helfer mit ungültigen Argumenten gestartet");
  return R::ok(std::move(arguments));
}

// Unpacks into a fresh folder beside the program folder, checks it and
// swaps it in; the installed copy stays untouched on every failure.
ErrorText install(const Arguments& arguments, const fs::path& program) {
  const fs::path program_dir = program.parent_path();
  auto installed = read_manifest(program_dir / kManifestName);
  if (!installed) return installed.error();
  if (!is_newer_version(arguments.version, installed.value().version))
    return "Version " + arguments.version + " ist nicht neuer als die installierte " + installed.value().version;

  auto opened = open_package(arguments.package);
  if (!opened) return opened.error();
  const win::UniqueFd package = std::move(opened).value();
  // Verified and unpacked from the same open file.
  if (auto error = verify_package_fd(package.get(), arguments.sha256, arguments.size)) return error;

  std::string name = (program_dir.parent_path() / ("." + program_dir.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return "Entpackordner nicht anlegbar: " + win::os_error_text(errno);
  const fs::path fresh = name;
  struct RemoveFolder {
    const fs::path& path;
    ~RemoveFolder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_fresh{fresh};

  if (auto error = unpack(package.get(), fresh)) return error;
  auto unpacked = read_manifest(fresh / kManifestName);
  if (!unpacked) return "Update-Paket ohne gültiges " + std::string(kManifestName) + ": " + unpacked.error();
  if (unpacked.value().id != installed.value().id || unpacked.value().version != arguments.version)
    return "Update-Paket gehört zu " + unpacked.value().id + " " + unpacked.value().version + ", erwartet " +
           installed.value().id + " " + arguments.version;
  struct stat info {};
  if (::lstat((fresh / program.filename()).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR))
    return "Update-Paket enthält das Programm " + program.filename().string() + " nicht";

  const InstalledApp manifest{installed.value().id, arguments.version, installed.value().channel};
  if (auto error = win::replace_file(fresh / kManifestName, fs::path(fresh / kManifestName).concat(".tmp"),
                                     manifest_text(manifest)))
    return "Manifest nicht schreibbar: " + *error;
  if (::stat(program_dir.c_str(), &info) == 0) ::chmod(fresh.c_str(), info.st_mode & 07777);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) != 0)
    return "Ordner nicht tauschbar: " + win::os_error_text(errno);
  // `fresh` now holds the old copy, which the guard removes.
  return std::nullopt;
}

}  // namespace

std::optional<int> run_startup_hook(int argc, char** argv) {
  // OpenSSL frees its state at exit unless told otherwise, and with it what
  // frees a thread's own state as the thread ends. Qt's network threads are
  // detached: one done with its requests may still be ending as the process
  // exits, and its state is then never freed. The first initialisation
  // decides; the process's end frees everything anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (argc < 2 || std::string_view(argv[1]) != kApplyUpdateArgument) return std::nullopt;
  // Without the log the updater still works; its messages are lost.
  open_log();
  if (auto error = wait_for_program_end()) {
    // Without knowing when the program ends, nothing may be swapped nor
    // started.
    warn("Update nicht installiert: " + *error);
    return 1;
  }
  auto program = win::current_executable_path();
  if (!program) {
    warn("Update nicht installiert: Programmpfad unbekannt: " + program.error());
    return 1;
  }
  auto arguments = parse_arguments(argc, argv);
  if (arguments)
    Logger::write_record(LogLevel::Info, kLogTarget,
                         "Programm (Prozess " + std::to_string(arguments.value().pid) +
                             ") beendet; Update auf Version " + arguments.value().version + " wird installiert");
  ErrorText error = arguments ? install(arguments.value(), program.value()) : arguments.error();
  if (error) {
    warn("Update nicht installiert: " + *error);
  } else {
    Logger::write_record(LogLevel::Info, kLogTarget, "Update auf Version " + arguments.value().version + " installiert");
  }
  if (arguments) ::unlink(arguments.value().package.c_str());

  // The program again, in place of the updater, with its streams; the
  // entries that wait for another instance's lock would end with this image.
  flush_log();
  const std::string path = program.value().string();
  char* restart[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(restart[0], restart);
  warn("Programm nicht neu gestartet: " + win::os_error_text(errno));
  return 1;
}

}  // namespace updater
