#pragma once

// The thin platform layer of the control center: each function stands for
// the Windows service that the rest of the program was written against and
// does that job with the Linux facilities of this machine.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace win {

// The data folder: "Vantorel" under $LOCALAPPDATA when that is set, else
// under $XDG_DATA_HOME (default ~/.local/share). Never under a shared
// temporary folder.
std::filesystem::path data_folder();

// Creates a folder and every missing parent, each new one private to the
// user (mode 0700).
ErrorText create_folders(const std::filesystem::path& folder);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the contents to `temporary`, flushes them to disk and renames the
// file over `target`, so that `target` holds either its old or its new text.
// A failed write leaves `target` untouched; the temporary file is not removed.
ErrorText replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                       std::string_view contents);

// Text of an operating-system error number.
std::string os_error_text(int error_number);

// Data protection bound to the current user: AES-256-GCM under a random
// per-user key kept in a 0600 file outside the data folder, with `entropy` as
// additional authenticated data. The sealed blob is nonce, cipher text and tag.
// Sealing creates the key on first use; unsealing fails cleanly when the key
// is missing, the entropy differs or the blob was changed.
Result<std::string> protect_data(std::string_view plain, std::string_view entropy);
Result<std::string> unprotect_data(std::string_view sealed, std::string_view entropy);

// Path of the running program.
Result<std::filesystem::path> current_executable_path();

// The per-user autostart ("Run" key): an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop whose Exec line holds the quoted
// program path; an entry that exists means on.
struct RunKey {
  std::filesystem::path folder;
};
Result<RunKey> open_run_key();
ErrorText set_run_value(const RunKey& key, std::string_view name, const std::filesystem::path& program);
// A value that does not exist counts as deleted.
ErrorText delete_run_value(const RunKey& key, std::string_view name);
// The stored command (the Exec line's value, at most 4,096 bytes).
Result<std::string> query_run_value(std::string_view name);

}  // namespace win
