#include "hls_address.h"

#include "utils.h"

#include <cctype>

namespace {

// A scheme is a letter, then letters, digits, "+", "-" or ".", up to a colon
// (as gst_uri_is_valid reads it); an address without one is empty here.
std::string_view scheme_of(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(address[0]))) {
        return {};
    }
    std::string_view scheme = address.substr(0, colon);
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    return scheme;
}

bool is_web_scheme(std::string_view scheme) {
    return utils_same_ignoring_case(scheme, "http") || utils_same_ignoring_case(scheme, "https");
}

// An address without a scheme is joined to the playlist's own address.
bool is_web_or_relative(std::string_view address) {
    std::string_view scheme = scheme_of(address);
    return scheme.empty() || is_web_scheme(scheme);
}

// The value of a URI attribute that starts at `value`: up to the closing
// quote when quoted, else up to the next attribute's comma. The players'
// parsers take both forms; a quote left open runs to the line's end.
std::string_view attribute_address(std::string_view value) {
    if (value.starts_with('"')) {
        value.remove_prefix(1);
        return utils_trimmed(value.substr(0, value.find('"')));
    }
    return utils_trimmed(value.substr(0, value.find(',')));
}

} // namespace

std::string_view hls_address_foreign(std::string_view line) {
    line = utils_trimmed(line);
    if (line.empty()) return {};
    if (line[0] != '#') return is_web_or_relative(line) ? std::string_view() : line;
    // Every URI attribute of any tag, wherever it stands: the parsers read
    // one on each tag that names an address (KEY, MAP, MEDIA, I-FRAME-
    // STREAM-INF, SESSION-KEY, PART, ...), and a tag they do not know names
    // nothing they fetch.
    constexpr std::string_view attribute = "URI=";
    for (size_t at = line.find(attribute); at != std::string_view::npos; at = line.find(attribute, at)) {
        at += attribute.size();
        std::string_view address = attribute_address(line.substr(at));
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

bool hls_address_is_web(std::string_view address) { return is_web_scheme(scheme_of(address)); }

std::string hls_address_refusal(std::string_view address) {
    constexpr size_t shown = 200;
    return "HLS video refused: it names the address " + std::string(address.substr(0, shown)) +
           ", which is not a web address; the video is stopped";
}
