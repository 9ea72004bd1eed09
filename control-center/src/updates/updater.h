#pragma once

// The installer and update framework. An installed copy has an install
// manifest, "install.json" (id, version, channel), beside the program. The
// manager checks the signed feed for a newer release of its id, downloads the
// package into the data folder's "packages" and, once the program is about to
// end, starts the updater: the program itself with "--apply-update", which
// waits for the program's end, verifies and unpacks the package beside the
// program folder, swaps the folders and starts the program again.
//
// `create` and `apply` run on the UI thread, `check` and `download` on the
// update worker threads; `run_startup_hook` is main's first step.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "updates/signed_source.h"

namespace updater {

// A feed entry offered for installation.
struct Release {
  std::string version;
  std::string file_name;
  std::string sha256;
  std::uint64_t size = 0;
};

// Set by the caller to stop a running check or download: the reply is
// aborted and the attempt's file removed.
using CancelFlag = ::CancelFlag;

// Download progress, 0 to 100, each value once; called on the worker thread.
using ProgressSink = std::function<void(std::int16_t percent)>;

// Dotted decimal numbers ("1", "0.4.2"), no empty part.
bool is_valid_version(std::string_view version);

// Compared number by number, missing parts counting as 0; false when either
// is not a valid version.
bool is_newer_version(std::string_view candidate, std::string_view installed);

class UpdateManager {
 public:
  // Succeeds only for an installed copy: "install.json" (id, version,
  // channel) beside the program, the program folder and its parent writable.
  // Keeps a random staging id in the data folder. The error text follows the
  // INFO line "Updates deaktiviert (nicht installiert): ".
  static Result<std::shared_ptr<UpdateManager>> create(const std::filesystem::path& program_dir,
                                                       const std::filesystem::path& data_dir,
                                                       std::unique_ptr<SignedSource> source);

  // The newest feed entry of this id with a version above the installed one,
  // or nothing. Worker thread.
  Result<std::optional<Release>> check(const CancelFlag& cancel);

  // Fetches the package into "packages" in the data folder: each attempt
  // writes a new file, hashed as it is written and stopped beyond the
  // release's size. Only HTTP 200 without error, exactly the size and the
  // SHA-256 make it the package file named by the release; any other end
  // removes the attempt's file. Worker thread.
  ErrorText download(const Release& release, const ProgressSink& progress, const CancelFlag& cancel);

  // Verifies the downloaded package again and starts the updater detached;
  // it waits until this process has ended. UI thread; the program must then
  // end.
  ErrorText apply(const Release& release);

  const InstalledApp& installed() const { return installed_; }
  const std::string& staging_id() const { return staging_id_; }

 private:
  UpdateManager(std::filesystem::path program_dir, std::filesystem::path data_dir, InstalledApp installed,
                std::string staging_id, std::unique_ptr<SignedSource> source);
  std::filesystem::path package_folder() const;

  std::filesystem::path program_dir_;
  std::filesystem::path data_dir_;
  InstalledApp installed_;
  std::string staging_id_;
  std::unique_ptr<SignedSource> source_;
};

// main()'s first step, before any other use of OpenSSL: keeps OpenSSL's
// state to the process's end (the update requests' threads may end after
// main), and handles "--apply-update <pid> <package> <sha256> <size>
// <version>" (the pipe that tells the program's end is named by the
// environment); returns an exit code when it handled the arguments (the
// process must then exit), else nothing.
std::optional<int> run_startup_hook(int argc, char** argv);

}  // namespace updater
