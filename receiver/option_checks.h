#pragma once
// Small checks shared by the option parser and the startup-options file:
// bounded numbers, port lists, the home folder, write access, UTF-8 validity
// and string splitting.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Lowest and highest port a port list may name.
constexpr unsigned LOWEST_PORT = 1024;
constexpr unsigned HIGHEST_PORT = 65535;

// Writes "*** ERROR: " and the message on standard output, the form of the
// program's log sink, for the option errors that the sink reports.
void log_option_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads a plain decimal of at most 10 digits. A limit of 0 accepts every
// number that fits; otherwise the number must lie in 1..limit. On success the
// number is stored in limit; on failure limit is left alone.
bool get_value(std::string_view text, unsigned int &limit);

// Parses a "-p" port list ("n", "a,b" or "a,b,c") into three ports. On error
// logs the range message with the option text ("-p", "-p tcp", "-p udp") and
// returns false; the ports may then be partly written.
bool get_ports(std::string_view option, std::string_view list, std::span<uint16_t, 3> ports);

// The folder for the receiver's own files: "XDG_CONFIG_HOMEDIR", else "HOME";
// none when neither is set to a non-empty value.
std::optional<std::string> get_homedir();

// Whether the process could write the file. A file that does not exist is
// created and removed again to find out; an existing file is never changed.
bool file_has_write_access(const std::string &path);

// Whether argv[i + 1] is a value: it exists and does not begin with "-".
// When it is not, logs "invalid: \"<option>\" had no argument".
bool option_has_value(int i, int argc, const char *option, char *argv[]);

// Well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or code points
// above U+10FFFF, no cut-off sequence). ascii, when given, tells whether every
// byte is printable ASCII (32 to 126).
bool is_utf8(std::string_view text, bool *ascii = nullptr);

// The parts between the delimiters, empty parts kept; the part after the last
// delimiter always ends the list.
std::vector<std::string> split_string(std::string_view text, char delimiter);
