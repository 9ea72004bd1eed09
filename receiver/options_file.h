#pragma once
// The startup-options file: standing options a user keeps outside the command
// line, applied before it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Chooses the file: the value of the first "-rc" on the command line, else
// "$TAVIRORC", else "~/.tavirorc" or "~/.config/tavirorc" when they exist.
// Ends the process with code 1 when "-rc" has no file name or names a missing file.
std::optional<std::string> choose_config_file(int argc, char *argv[]);

// Applies the options of the file through parse_arguments, with argv0 as the
// program's name; a file that cannot be opened is reported and skipped.
void read_config_file(const std::string &path, const char *argv0);

// The words of one line of the file (quoting rules of the file format); the
// first word still lacks its leading "-".
std::vector<std::string> split_config_line(std::string_view line);
