/*
 * Formats and parses small pieces of text for the receiver: hexadecimal dumps and hardware
 * addresses, IP addresses, HTTP and local timestamps, and log-safe copies of texts and property
 * lists. Functions that hand text to C callers build it in a std::string first and then copy it
 * out, either into a malloc'd buffer through new_text or into the caller's buffer through
 * copy_out, which refuses a text that would not fit with its NUL. The hex helpers share the two
 * digit tables and append_hex, and the two timestamp functions share format_local_nanoseconds.
 * Only gmt_time_string keeps state between calls, in a buffer for each thread.
 */
#include "utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Digit tables indexed by a nibble value from 0 to 15; each append_hex call picks one of the two.
constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// Hands a text to a C caller as a malloc'd, NUL-terminated copy.
char *new_text(std::string_view text) {
    // One byte more than the text for the NUL; when malloc fails null goes back to the caller, so
    // every caller of new_text may return null.
    auto *out = static_cast<char *>(malloc(text.size() + 1));
    if (!out) return nullptr;
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// Value of one hexadecimal digit in either case, or -1 for any other character, which makes
// utils_parse_hex fail.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_hex(std::string &out, unsigned char byte, std::string_view digits) {
    // High nibble first: the byte 0x3c appends '3' and then 'c'.
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
}

// Writes text into a caller's buffer of out_size bytes (NUL included).
bool copy_out(std::string_view text, char *out, int out_size) {
    // The text must be strictly shorter than out_size to leave room for the NUL, so a 5-character
    // text needs 6 bytes; on false the buffer is left untouched.
    if (!out || out_size <= 0 || text.size() >= static_cast<size_t>(out_size)) return false;
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// Formats the local time of nanoseconds since 1970 with a time format and the
// nanoseconds appended.
void format_local_nanoseconds(uint64_t nanoseconds, const char *format, char *out, size_t out_size) {
    // Every later path leaves a NUL-terminated text, which is empty when the time cannot be
    // converted or the date part does not fit.
    if (!out || out_size == 0) return;
    out[0] = '\0';
    time_t seconds = static_cast<time_t>(nanoseconds / 1000000000ULL);
    struct tm local = {};
    if (!localtime_r(&seconds, &local)) return;
    size_t len = strftime(out, out_size, format, &local);
    // strftime returns 0 when the text with its NUL does not fit, and the buffer's contents are
    // then unspecified, so it is emptied again.
    if (len == 0) {
        out[0] = '\0';
        return;
    }
    // Nine zero-padded digits: 1500000000000000005 ns gives the second 1500000000 and
    // ".000000005". snprintf cuts the fraction short when the buffer runs out and still ends the
    // text with a NUL.
    snprintf(out + len, out_size - len, ".%9.9lu", static_cast<unsigned long>(nanoseconds % 1000000000ULL));
}

}  // namespace

// Unlike strsep, which splits at any one character of a set, this function needs the whole
// separator: "a\r\nb" with "\r\n" returns "a" and leaves *cursor on "b". The separator's first
// byte in the text is overwritten with a NUL.
char *utils_strsep(char **cursor, const char *separator) {
    if (!cursor || !*cursor) return nullptr;
    char *start = *cursor;
    // A null or empty separator finds nothing, so the whole rest is returned and *cursor becomes
    // null.
    char *found = separator && *separator ? strstr(start, separator) : nullptr;
    if (found) {
        *found = '\0';
        *cursor = found + strlen(separator);
    } else {
        *cursor = nullptr;
    }
    return start;
}

// *out is cleared first, so a caller sees null after any failure and owns a malloc'd buffer only
// when the return value is not negative.
int utils_read_file(char **out, const char *path) {
    *out = nullptr;
    // The "e" mode flag asks glibc for close-on-exec; the unique_ptr closes the file on every
    // return below.
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path, "rbe"), &fclose);
    if (!file) return -1;
    if (fseek(file.get(), 0, SEEK_END) != 0) return -3;
    long size = ftell(file.get());
    // Sizes from INT_MAX up are refused so that the size fits the int return value; ftell's -1 on
    // failure is refused here as well.
    if (size < 0 || size >= INT_MAX) return -3;
    rewind(file.get());
    auto *buffer = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (!buffer) return -2;
    // A short read, e.g. from a file that shrank after ftell, frees the buffer and reports -3.
    if (fread(buffer, 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size)) {
        free(buffer);
        return -3;
    }
    buffer[size] = '\0';
    *out = buffer;
    return static_cast<int>(size);
}

int utils_hwaddr_raop(char *out, int out_size, const unsigned char *hwaddr, int count) {
    // Two characters per byte plus the NUL: 6 bytes need an out_size of at least 13, and 13 is
    // returned.
    if (count < 0 || out_size <= 0 || out_size <= 2 * count) return -1;
    std::string text;
    for (int i = 0; i < count; i++) append_hex(text, hwaddr[i], kUpperHex);
    copy_out(text, out, out_size);
    return 2 * count + 1;
}

int utils_hwaddr_airplay(char *out, int out_size, const unsigned char *hwaddr, int count) {
    // Two characters per byte plus a colon between bytes give 3 * count - 1 characters and the
    // NUL: 6 bytes need 18 bytes of room, and 18 is returned. With count 0 the empty text is
    // written and 0 returned.
    if (count < 0 || out_size <= 0 || out_size < 3 * count) return -1;
    std::string text;
    for (int i = 0; i < count; i++) {
        if (i > 0) text += ':';
        append_hex(text, hwaddr[i], kLowerHex);
    }
    copy_out(text, out, out_size);
    return 3 * count;
}

unsigned char *utils_parse_hex(const char *text, int length, int *out_length) {
    // The text need not be NUL-terminated: exactly 2 * (length / 2) characters are read, so "abc"
    // with length 3 yields the single byte 0xab.
    if (!text || length < 0) return nullptr;
    int count = length / 2;
    // At least one byte, so that empty input still yields a buffer to free.
    auto *data = static_cast<unsigned char *>(malloc(static_cast<size_t>(count) + 1));
    if (!data) return nullptr;
    for (int i = 0; i < count; i++) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        // The buffer is freed at the first bad digit, so no partly decoded bytes reach the caller.
        if (high < 0 || low < 0) {
            free(data);
            return nullptr;
        }
        data[i] = static_cast<unsigned char>(high << 4 | low);
    }
    // out_length is optional; an empty input returns the 1-byte buffer with a length of 0.
    if (out_length) *out_length = count;
    return data;
}

char *utils_hex_to_string(const unsigned char *data, int count) {
    std::string text;
    // Two characters per byte: {0x0a, 0xff} becomes "0aff".
    for (int i = 0; i < count; i++) append_hex(text, data[i], kLowerHex);
    return new_text(text);
}

char *utils_data_to_string(const unsigned char *data, int count, int per_line) {
    std::string text;
    for (int i = 0; i < count; i++) {
        append_hex(text, data[i], kLowerHex);
        text += ' ';
        // With per_line 16 a line feed follows every 16th group; a per_line of 0 or less keeps all
        // groups on one line.
        if (per_line > 0 && (i + 1) % per_line == 0) text += '\n';
    }
    // The dump always ends with a line feed, also for count 0, which gives "\n"; a count that is a
    // multiple of per_line already ends with one.
    if (text.empty() || text.back() != '\n') text += '\n';
    return new_text(text);
}

char *utils_data_to_text(const char *data, int count) {
    // strnlen stops at the first NUL within count bytes, so data need not be NUL-terminated; a
    // count of 0 or less gives the empty text.
    std::string text(data, count > 0 ? strnlen(data, static_cast<size_t>(count)) : 0);
    for (char &c : text) {
        if (c == '\r') c = ' ';
    }
    return new_text(text);
}

std::string_view utils_trimmed(std::string_view text) {
    constexpr std::string_view white_space = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(white_space);
    // A text of white space only, or the empty text, gives the empty view; any other result points
    // into the argument's characters, which must outlive it.
    if (first == std::string_view::npos) return {};
    // For "  ab \n" first is 2 and the last non-blank is at 3, so the length is 2.
    return text.substr(first, text.find_last_not_of(white_space) + 1 - first);
}

bool utils_same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The unsigned char casts keep bytes above 0x7f from reaching tolower as negative
               // values, which the C library does not accept.
               return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
           });
}

std::string utils_log_text(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are kept, so UTF-8 text passes through whole while tabs, line feeds
        // and escape characters become blanks.
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return out;
}

std::string utils_plist_log_xml(plist_t root) {
    if (!root) return {};
    char *xml = nullptr;
    uint32_t length = 0;
    // On failure xml stays null and the text stays empty, so the loops below find nothing.
    plist_to_xml(root, &xml, &length);
    std::string text = xml ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    // The sender's keys and strings are the texts between "<key>" or
    // "<string>" and the next tag (the writer escapes "<" in them); the
    // writer's own line breaks and indentation lie outside them. Walking the
    // text, not the list, also spares libplist's accessors, which abort on a
    // key that holds a NUL byte.
    for (std::string_view open : {"<key>", "<string>"}) {
        for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
            at += open.size();
            size_t end = text.find('<', at);
            if (end == std::string::npos) end = text.size();
            // The blanked text has the same length as the part it replaces, so end still points at
            // the following '<' after the replace.
            std::string blanked = utils_log_text(std::string_view(text).substr(at, end - at));
            text.replace(at, end - at, blanked);
            at = end;
        }
    }
    return text;
}

int utils_ipaddress_to_string(int length, const unsigned char *address, unsigned int zone_id, char *out, int out_size) {
    static const unsigned char link_local_prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
    // 64 bytes hold the longest form written below, a link-local address with a ten-digit zone ID;
    // the zero start leaves the empty text for every unsupported case.
    char text[64] = {};
    // For IPv4 the zone ID is ignored.
    if (length == 4) {
        snprintf(text, sizeof(text), "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    } else if (length == 16 && zone_id == 0) {
        char *p = text;
        for (int i = 0; i < 16; i += 2) {
            // All eight groups are written in full with no "::" shortening: the loopback address
            // comes out as seven "0000:" groups followed by "0001".
            p += snprintf(p, sizeof(text) - static_cast<size_t>(p - text), "%s%02x%02x", i ? ":" : "", address[i], address[i + 1]);
        }
    } else if (length == 16 && memcmp(address, link_local_prefix, sizeof(link_local_prefix)) == 0) {
        // Only the last eight bytes follow the prefix; an IPv6 address with a zone ID and any
        // other prefix leaves the text empty, so 0 is returned.
        const unsigned char *a = address + 8;
        snprintf(text, sizeof(text), "fe80::%02x%02x:%02x%02x:%02x%02x:%02x%02x%%%u",
                 a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], zone_id);
    }
    // A text that does not fit is no address at all: give the empty text.
    if (!copy_out(text, out, out_size)) {
        // The buffer is emptied only when it has room for the NUL.
        if (out && out_size > 0) out[0] = '\0';
        return 0;
    }
    return static_cast<int>(strlen(text));
}

char *utils_strip_data_from_plist_xml(const char *plist_xml) {
    static constexpr std::string_view open_tag = "<data>";
    static constexpr std::string_view close_tag = "</data>";
    std::string_view xml(plist_xml);
    // Null tells the caller that nothing was changed; no copy is made in that case.
    if (xml.find(open_tag) == std::string_view::npos) return nullptr;

    std::string out;
    size_t pos = 0;
    for (;;) {
        // An element is handled only when both of its tags are found; the first missing tag ends
        // the loop, and the rest is copied unchanged.
        size_t open = xml.find(open_tag, pos);
        size_t close = open == std::string_view::npos ? open : xml.find(close_tag, open + open_tag.size());
        if (close == std::string_view::npos) break;
        // The data lines are the whole lines between the one holding "<data>"
        // and the one holding "</data>".
        size_t first_line = xml.find('\n', open);
        size_t last_end = xml.rfind('\n', close);
        // The content runs from the line after the opening tag up to and including the line feed
        // that ends the line before the closing tag.
        size_t content_begin = first_line + 1;
        size_t content_end = last_end + 1;
        int lines = 0;
        // When no line feed follows the opening tag before the closing one, first_line is npos or
        // lies past close, and the count stays 0.
        if (first_line < close && content_end > content_begin) {
            for (size_t i = content_begin; i < content_end; i++) lines += xml[i] == '\n';
        }
        if (lines >= 2) {
            out.append(xml.substr(pos, content_begin - pos));
            char summary[96];
            snprintf(summary, sizeof(summary), "        (%d lines data omitted, 64 chars/line)\n", lines);
            out += summary;
            out.append(xml.substr(content_end, close + close_tag.size() - content_end));
        } else {
            out.append(xml.substr(pos, close + close_tag.size() - pos));
        }
        // pos moves past the closing tag, so the next search starts behind this element.
        pos = close + close_tag.size();
    }
    out.append(xml.substr(pos));
    return new_text(out);
}

const char *gmt_time_string() {
    // HTTP dates are English and in UTC whatever the locale (IMF-fixdate).
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // thread_local gives each thread its own buffer; the returned pointer stays valid until that
    // thread's next call.
    thread_local char date_buf[64];
    // Cleared first so that the early return gives the empty text.
    date_buf[0] = '\0';
    time_t now = time(nullptr);
    struct tm utc = {};
    if (now == static_cast<time_t>(-1) || !gmtime_r(&now, &utc)) return date_buf;
    snprintf(date_buf, sizeof(date_buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
             months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return date_buf;
}

int parse_int(const char *text) {
    if (!text) return -1;
    // Callers may still report an earlier error code after parsing.
    int saved_errno = errno;
    // errno is zeroed so that an ERANGE can only come from this strtol call.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    bool out_of_range = errno == ERANGE;
    errno = saved_errno;
    // strtol skips leading white space and accepts a sign, so " +42" gives 42 while "-1" and "42x"
    // give -1; where long is wider than int, values above INT_MAX are caught here, since strtol
    // reports no ERANGE for them.
    if (end == text || *end != '\0' || out_of_range || value < 0 || value > INT_MAX) return -1;
    return static_cast<int>(value);
}

void ntp_timestamp_to_time(uint64_t nanoseconds, char *out, size_t out_size) {
    // 19 date characters, 10 for the fraction and the NUL; an out_size below 30 cuts the fraction.
    format_local_nanoseconds(nanoseconds, "%Y-%m-%d %H:%M:%S", out, out_size);
}

void ntp_timestamp_to_seconds(uint64_t nanoseconds, char *out, size_t out_size) {
    // Only the seconds field and the fraction, e.g. "07.250000000".
    format_local_nanoseconds(nanoseconds, "%S", out, out_size);
}

std::string utils_data_dump(const void *data, size_t count, int per_line) {
    // count is narrowed to int for utils_data_to_string, and a null result from a failed
    // allocation gives an empty dump.
    char *text = utils_data_to_string(static_cast<const unsigned char *>(data), static_cast<int>(count), per_line);
    std::string dump = text ? text : "";
    free(text);
    return dump;
}
