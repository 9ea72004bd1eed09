#include "hls_address.h"

#include <cctype>

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// A scheme is a letter, then letters, digits, "+", "-" or ".", up to a colon.
bool is_web_or_relative(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(address[0]))) {
        return true;
    }
    std::string_view scheme = address.substr(0, colon);
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return true;
    }
    return same_letters(scheme, "http") || same_letters(scheme, "https");
}

std::string_view trimmed(std::string_view text) {
    const char *blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

std::string_view hls_address_foreign(std::string_view line) {
    line = trimmed(line);
    if (line.empty()) return {};
    if (line[0] != '#') return is_web_or_relative(line) ? std::string_view() : line;
    constexpr std::string_view attribute = "URI=\"";
    for (size_t at = line.find(attribute); at != std::string_view::npos; at = line.find(attribute, at)) {
        at += attribute.size();
        std::string_view address = trimmed(line.substr(at, line.find('"', at) - at));
        if (!is_web_or_relative(address)) return address;
    }
    return {};
}

std::string_view hls_address_foreign_in(std::string_view playlist) {
    while (!playlist.empty()) {
        size_t end = playlist.find('\n');
        std::string_view foreign = hls_address_foreign(playlist.substr(0, end));
        if (!foreign.empty() || end == std::string_view::npos) return foreign;
        playlist.remove_prefix(end + 1);
    }
    return {};
}
