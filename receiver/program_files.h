#pragma once
// The files the receiver keeps up to date while it runs (the metadata text,
// the cover art and the beacon file of their options): written whole on any
// thread, and removed at exit only when this process created them.
#include <string>
#include <string_view>

// The first write of a file, at start-up: an absent file is created
// exclusively and is this process's to remove at exit; a file that already
// exists is rewritten and left in place. Prints "Failed to open file %s" and
// returns false when it cannot be opened.
bool program_file_create(const std::string &path, std::string_view bytes);

// Rewrites the whole file; the same message and result as above.
bool program_file_write(const std::string &path, std::string_view bytes);

// Removes every file that program_file_create created. At shut-down.
void program_files_remove();
