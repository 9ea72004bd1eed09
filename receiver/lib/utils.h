#pragma once
// Text, hexadecimal, address and time formatting helpers of the engine.
// Functions that return "new" text or bytes allocate them with malloc; the
// caller releases them with free().
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <plist/plist.h>

// Returns the text at *cursor and cuts it at the next occurrence of the whole
// separator string; *cursor moves behind the separator, or becomes null when
// none follows. A null *cursor gives null.
char *utils_strsep(char **cursor, const char *separator);

// Reads a whole file into a new NUL-terminated buffer and returns its size:
// -1 when it cannot be opened, -2 when out of memory, -3 on a short read.
int utils_read_file(char **out, const char *path);

// Hardware address as upper-case hex pairs without separators. Returns
// 2 * count + 1 (the NUL included), or -1 when the text does not fit.
int utils_hwaddr_raop(char *out, int out_size, const unsigned char *hwaddr, int count);

// Hardware address as lower-case hex pairs joined by ":". Returns 3 * count,
// or -1 when the text does not fit.
int utils_hwaddr_airplay(char *out, int out_size, const unsigned char *hwaddr, int count);

// Decodes hexadecimal text (either case) of the given length into new bytes;
// an odd last character is ignored. Null on any other character.
unsigned char *utils_parse_hex(const char *text, int length, int *out_length);

// New text of lower-case hex pairs.
char *utils_hex_to_string(const unsigned char *data, int count);

// New text of "xx " groups for debug dumps; each line holds per_line groups
// and ends with a line feed.
char *utils_data_to_string(const unsigned char *data, int count, int per_line);
// The same dump as a string, for log lines.
std::string utils_data_dump(const void *data, size_t count, int per_line = 16);

// New NUL-terminated copy of at most count characters (up to the first NUL)
// with every carriage return turned into a blank, for logging message heads.
char *utils_data_to_text(const char *data, int count);

// Text that a peer chose (names, header values, URLs, ...), fit to stand
// inside one log line: every control character (U+0000-U+001F, U+007F)
// becomes a blank, so that the text neither starts a line of its own nor
// reaches a terminal as an escape sequence.
std::string utils_log_text(std::string_view text);

// The text without the white space g_strstrip removes around it (blank,
// tab, line feed, vertical tab, form feed, carriage return), as GStreamer's
// playlist readers strip lines and list entries.
std::string_view utils_trimmed(std::string_view text);

// Whether two texts are equal but for the case of ASCII letters.
bool utils_same_ignoring_case(std::string_view a, std::string_view b);

// XML of a property list that a peer sent, for log lines: the XML keeps its
// own line structure, while every key and string in it is blanked as by
// utils_log_text. The list itself is left unchanged.
std::string utils_plist_log_xml(plist_t root);

// An IPv4 (length 4) or IPv6 (length 16) address as text; an IPv6 address
// with a zone ID must be link-local and is written "fe80::..%zone". Returns
// the text's length, or 0 with the empty text for anything else, including
// a text that does not fit into out_size bytes.
int utils_ipaddress_to_string(int length, const unsigned char *address, unsigned int zone_id, char *out, int out_size);

// New copy of an XML property list in which every data element spanning two
// or more lines has those lines replaced by one summary line, for debug logs.
// Null when the text holds no data element.
char *utils_strip_data_from_plist_xml(const char *plist_xml);

// The current time in the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT"),
// in a buffer of the calling thread that the next call overwrites. The empty
// text when the clock cannot be read.
const char *gmt_time_string();

// A non-negative decimal integer (leading white space allowed); -1 when there
// are no digits, anything follows them, or the value is negative or too large.
int parse_int(const char *text);

// Local time of nanoseconds since 1970 as "YYYY-MM-DD HH:MM:SS.nnnnnnnnn"
// (30 bytes with the NUL).
void ntp_timestamp_to_time(uint64_t nanoseconds, char *out, size_t out_size);

// Local seconds of nanoseconds since 1970 as "SS.nnnnnnnnn" (13 bytes with the NUL).
void ntp_timestamp_to_seconds(uint64_t nanoseconds, char *out, size_t out_size);
