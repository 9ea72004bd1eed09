/*
 * Checks option values for the option parser. get_value is the one number reader here: get_ports
 * and many option handlers build on it, passing the upper bound in the same variable that receives
 * the number. The other checks stand alone: is_utf8 validates text and can report whether it is
 * printable ASCII, file_has_write_access probes a target file without changing an existing one,
 * and split_string cuts the lists that the port, display and profile parsers read.
 */
#include "option_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// The prefix, the message and the line feed go to standard output in three calls.
void log_option_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    printf("*** ERROR: ");
    vprintf(format, ap);
    printf("\n");
    va_end(ap);
}

static bool all_digits(std::string_view text) {
    // The empty text and any sign or blank fail, so only plain digit strings reach the arithmetic
    // in get_value.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool get_value(std::string_view text, unsigned int &limit) {
    // More than 10 digits is refused before any arithmetic; 10 digits, at most 9999999999, still
    // fit the unsigned long long accumulator.
    if (text.size() > 10 || !all_digits(text)) return false;
    unsigned long long value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    // Ten digits can exceed what the option variables hold.
    if (value > UINT_MAX) return false;
    // With limit 9999, "0042" gives 42 while "0" and "10000" fail; with limit 0 the bound check is
    // skipped, so 0 is accepted.
    if (limit != 0 && (value < 1 || value > limit)) return false;
    limit = static_cast<unsigned int>(value);
    return true;
}

bool get_ports(std::string_view option, std::string_view list, std::span<uint16_t, 3> ports) {
    const std::vector<std::string> items = split_string(list, ',');
    // More than three items fails at once; each item must have at most 5 digits and lie in
    // LOWEST_PORT..HIGHEST_PORT, with the upper bound passed in through port.
    bool ok = items.size() <= 3;
    for (size_t i = 0; ok && i < items.size(); i++) {
        unsigned int port = HIGHEST_PORT;
        ok = items[i].size() <= 5 && get_value(items[i], port) && port >= LOWEST_PORT;
        // The slot is written even when its item failed; the loop then stops.
        ports[i] = static_cast<uint16_t>(port);
    }
    // Ports not given continue from the last one given and must stay in range.
    if (ok && items.size() == 1) {
        // "-p 7000" gives 7000, 7001 and 7002; 65534 fails because its third port would pass
        // 65535, and the check keeps the uint16_t additions from wrapping.
        ok = ports[0] <= HIGHEST_PORT - 2;
        ports[1] = static_cast<uint16_t>(ports[0] + 1);
        ports[2] = static_cast<uint16_t>(ports[0] + 2);
    } else if (ok && items.size() == 2) {
        ok = ports[1] <= HIGHEST_PORT - 1;
        ports[2] = static_cast<uint16_t>(ports[1] + 1);
    }
    if (!ok) {
        const std::string text(option), values(list);
        log_option_error("invalid \"%s %s\", all %d ports must be in range [%d,%d]", text.c_str(), values.c_str(), 3,
                         LOWEST_PORT, HIGHEST_PORT);
    }
    return ok;
}

std::optional<std::string> get_homedir() {
    // An empty folder variable counts as unset, as XDG variables do; an
    // empty home would put the receiver's files into the root folder.
    if (const char *config = getenv("XDG_CONFIG_HOMEDIR"); config && *config) return config;
    if (const char *home = getenv("HOME"); home && *home) return home;
    return std::nullopt;
}

bool file_has_write_access(const std::string &path) {
    struct stat st;
    // An existing directory is refused even when writable; access checks the rights of the real
    // user.
    if (stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode) && access(path.c_str(), W_OK) == 0;
    // Exclusive creation: a file that appears meanwhile is never truncated.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST means the file appeared between stat and open, so it is judged by access; any other
    // error, such as a missing folder, gives false.
    if (fd < 0) return errno == EEXIST && access(path.c_str(), W_OK) == 0;
    close(fd);
    // The probe file was new and empty, so removing it leaves the folder as it was.
    unlink(path.c_str());
    return true;
}

bool option_has_value(int i, int argc, const char *option, char *argv[]) {
    // A value beginning with "-" counts as missing, so a negative number does not pass this check.
    if (i + 1 < argc && argv[i + 1][0] != '-') return true;
    log_option_error("invalid: \"%s\" had no argument", option);
    return false;
}

bool is_utf8(std::string_view text, bool *ascii) {
    bool printable = true;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Tab, line feed and DEL are valid UTF-8 but clear printable.
            if (c < 32 || c > 126) printable = false;
            i++;
            continue;
        }
        printable = false;
        size_t follow;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        // C0 and C1 could only start overlong forms of ASCII, and F5 to FF or a lone continuation
        // byte 80 to BF start nothing valid; all of them reach the false below.
        if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            // E0 needs A0 or more to exclude overlong forms and ED at most 9F to exclude the
            // surrogates D800 to DFFF; F0 needs 90 or more against overlong forms, and F4 at most
            // 8F to stay at or below U+10FFFF.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // i is below the size here, so the subtraction cannot wrap; it counts the bytes left after
        // the lead byte.
        if (text.size() - i - 1 < follow) return false;
        for (size_t k = 1; k <= follow; k++) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
        }
        i += follow + 1;
    }
    // ascii is written only on success, so a caller's preset value survives invalid text.
    if (ascii) *ascii = printable;
    return true;
}

std::vector<std::string> split_string(std::string_view text, char delimiter) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = text.find(delimiter, start)) != std::string_view::npos; start = pos + 1)
        parts.emplace_back(text.substr(start, pos - start));
    // "a,,b" gives "a", "" and "b"; "a," gives "a" and ""; the empty text gives one empty part, so
    // the list is never empty.
    parts.emplace_back(text.substr(start));
    return parts;
}
