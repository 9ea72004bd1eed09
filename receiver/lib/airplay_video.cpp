/*
 * Holds one sender's HLS video for the engine and rewrites the playlists it names.
 * check_master_playlist measures a master against the renditions, URI and byte limits.
 * create_media_uri_table then lists its media URIs, create_media_data_store turns that list into
 * one item per URI, and store_media_playlist fills each item, redirecting a repeated URI to its
 * first copy. get_media_playlist reads the items back by URL. The other functions work only on
 * text: language choice of renditions, variant filtering and thinning, swapping the sender's URI
 * prefix for the local one, and expanding a condensed playlist.
 */
#include "airplay_video.h"

#include "substring_index.h"
#include "utils.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Space for values read from a playlist; longer values count as absent.
constexpr size_t LANGUAGE_SIZE = 32;
constexpr size_t TYPE_SIZE = 32;
constexpr size_t RESOLUTION_SIZE = 32;
constexpr size_t CODECS_SIZE = 128;
constexpr size_t FRAME_RATE_SIZE = 16;
// A BASE-URI of 2048 characters or more fails read_attr, so adjust_yt_condensed_playlist then
// gives up on the playlist.
constexpr size_t BASE_URI_SIZE = 2048;
constexpr size_t PARAMS_SIZE = 512;
constexpr size_t PREFIX_SIZE = 128;
// Characters of a wanted language that take part in matching.
constexpr size_t WANTED_LANGUAGE_LENGTH = 15;

// Reads the field through a pointer to member; the pointer returned lives inside the video's
// string and stays usable only while that string is unchanged.
const char *text_or_null(const airplay_video *video, const std::string airplay_video::*field) {
    return video ? (video->*field).c_str() : nullptr;
}

// A line without its line end ("\n" or "\r\n").
std::string_view line_content(std::string_view line) {
    // Cuts at the first CR or LF, so a lone CR inside a line also ends its content.
    size_t end = line.find_first_of("\r\n");
    return end == std::string_view::npos ? line : line.substr(0, end);
}

// Finds a needle (not empty) in texts in time linear in the text searched
// (Knuth-Morris-Pratt), whatever the two hold: string_view::find compares the
// whole needle wherever its first byte occurs, and the sender chooses both
// the master and the URI prefix.
class needle_finder {
public:
    // border_[0] stays 0 from the vector's zeroes; for "abab" the table becomes 0, 0, 1, 2, so a
    // mismatch after "aba" resumes at k = 1 instead of rescanning.
    explicit needle_finder(std::string_view needle) : needle_(needle), border_(needle.size()) {
        // k is the border length of the prefix ending at i - 1; it shrinks along the table until
        // the next byte extends a border or k reaches 0.
        for (size_t i = 1, k = 0; i < needle.size(); i++) {
            while (k > 0 && needle[i] != needle[k]) k = border_[k - 1];
            if (needle[i] == needle[k]) k++;
            border_[i] = static_cast<uint32_t>(k);
        }
    }

    // The first occurrence at or behind `from`.
    size_t find(std::string_view text, size_t from = 0) const {
        size_t k = 0;
        for (size_t i = from; i < text.size(); i++) {
            // With no partial match under way, memchr jumps straight to the next copy of the
            // needle's first byte instead of stepping byte by byte.
            if (k == 0) {
                const void *first = memchr(text.data() + i, needle_[0], text.size() - i);
                if (!first) break;
                i = static_cast<size_t>(static_cast<const char *>(first) - text.data());
            }
            while (k > 0 && text[i] != needle_[k]) k = border_[k - 1];
            if (text[i] == needle_[k] && ++k == needle_.size()) return i + 1 - k;
        }
        return std::string_view::npos;
    }

private:
    std::string_view needle_;
    std::vector<uint32_t> border_;  // per needle prefix, the length of its longest proper border
};

// Calls f with the position of every occurrence of the needle (not empty),
// left to right, the next one searched behind the last.
template <typename F>
void for_each_occurrence(std::string_view text, std::string_view needle, F f) {
    const needle_finder finder(needle);
    // The next search starts behind the whole hit, so hits never overlap: "aa" in "aaaa" is found
    // at 0 and 2 only. adjust_master_playlist and adjusted_master_size count the same hits.
    for (size_t hit = finder.find(text); hit != std::string_view::npos; hit = finder.find(text, hit + needle.size())) {
        f(hit);
    }
}

// Calls f with every media URI: each occurrence of the prefix starts one,
// running up to and including the next "m3u8", and the search for the next
// goes on behind the character that closes it. 0 when all were found, -1
// when the prefix is empty or does not occur, 1 when an occurrence has no
// "m3u8" behind it (the URIs given to f then make no table).
template <typename F>
int for_each_media_uri(std::string_view uri_prefix, std::string_view master, F f) {
    if (uri_prefix.empty()) return -1;
    const needle_finder prefix(uri_prefix), m3u8_tail("m3u8");
    size_t pos = prefix.find(master);
    if (pos == std::string_view::npos) return -1;
    while (pos != std::string_view::npos) {
        // "m3u8" is searched behind the prefix only, so an "m3u8" inside the prefix itself does
        // not close the URI.
        size_t m3u8 = m3u8_tail.find(master, pos + uri_prefix.size());
        if (m3u8 == std::string_view::npos) return 1;
        size_t end = m3u8 + 4;
        f(master.substr(pos, end - pos));
        // One character behind "m3u8" is skipped, usually the closing quote or the line end. For
        // `URI="P/a.m3u8"` followed by a line `P/b.m3u8`, the URIs are "P/a.m3u8" then "P/b.m3u8".
        pos = end < master.size() ? prefix.find(master, end + 1) : std::string_view::npos;
    }
    return 0;
}

// The size adjust_master_playlist gives, without building it.
size_t adjusted_master_size(std::string_view master, std::string_view uri_prefix, std::string_view local_prefix) {
    if (uri_prefix.empty()) return master.size();
    size_t count = 0;
    for_each_occurrence(master, uri_prefix, [&](size_t) { count++; });
    // With a master of 1000 bytes, 3 occurrences of a 20-byte prefix and a 21-byte local prefix,
    // the result is 1000 - 60 + 63 = 1003.
    return master.size() - count * uri_prefix.size() + count * local_prefix.size();
}

// Calls f for every line of the text, each with its line end.
template <typename F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        // The last line keeps no line end when the text lacks a final "\n"; "a\n\nb" yields "a\n",
        // "\n" and "b", and empty text yields no call.
        size_t length = end == std::string_view::npos ? text.size() : end + 1;
        f(text.substr(0, length));
        text.remove_prefix(length);
    }
}

// Calls f with each attribute of a tag line (the text behind the first ':',
// split at the commas outside quoted values) until f returns true.
template <typename F>
void for_each_attribute(std::string_view content, F f) {
    size_t colon = content.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view list = content.substr(colon + 1);
    size_t start = 0;
    bool quoted = false;
    // The pass at i == size emits the last attribute. `A=1,N="x,y",B=2` splits into "A=1",
    // `N="x,y"` and "B=2". An unclosed quote keeps the rest as one attribute, and a trailing comma
    // yields a final empty one.
    for (size_t i = 0; i <= list.size(); i++) {
        if (i == list.size() || (list[i] == ',' && !quoted)) {
            if (f(list.substr(start, i - start))) return;
            start = i + 1;
        } else if (list[i] == '"') {
            quoted = !quoted;
        }
    }
}

// The value of one attribute, without quotes; none when absent or when its
// quotes are not closed.
std::optional<std::string_view> attribute_value(std::string_view line, std::string_view name) {
    std::optional<std::string_view> result;
    for_each_attribute(line_content(line), [&](std::string_view attribute) {
        // Callers pass the name with its "=", and the first attribute starting with it decides.
        // Attributes are not trimmed, so " TYPE=AUDIO" after a comma and a space is not found.
        if (!attribute.starts_with(name)) return false;
        std::string_view value = attribute.substr(name.size());
        if (value.starts_with('"')) {
            // A value that is a single quote, or that opens a quote it does not close, ends the
            // search with no result.
            if (value.size() < 2 || !value.ends_with('"')) return true;
            value = value.substr(1, value.size() - 2);
        }
        result = value;
        return true;
    });
    return result;
}

// Whether the language choice reads the line as a rendition.
bool is_rendition(std::string_view line) { return line.starts_with('#') && attribute_value(line, "TYPE="); }

template <size_t N>
bool read_attr(std::string_view line, std::string_view name, char (&out)[N]) {
    // N is the buffer's size: a 31-character value fits a 32-byte buffer with its terminator, a
    // 32-character one does not, and the call fails.
    return get_attr_value(line, name, out, N);
}

// absent is kept apart from no because the automatic passes skip only renditions with an explicit
// AUTOSELECT=NO.
enum class flag { absent, no, yes };

flag read_flag(std::string_view line, std::string_view name) {
    auto value = attribute_value(line, name);
    if (!value) return flag::absent;
    // Any value beginning with "NO" counts as no; everything else, "YES" or not, counts as yes.
    return value->starts_with("NO") ? flag::no : flag::yes;
}

struct rendition {
    // Byte offset of the line within the master string; the rewriting walk matches lines to
    // renditions by this offset, in order.
    size_t at;  // where its line begins in the master
    char type;  // 'a' audio, 's' subtitles, 'v' video, 'c' closed captions
    flag is_default;
    flag autoselect;
    std::string language;  // empty when absent or too long
    bool remove = false;
};

std::vector<std::string> split_languages(const char *list) {
    std::vector<std::string> result;
    // A null list gives no languages. "en::fr-FR" gives "en" and "fr-FR", since empty items are
    // dropped; each item is cut to 15 characters.
    if (!list) return result;
    std::string_view text = list;
    while (!text.empty()) {
        size_t end = text.find(':');
        std::string_view item = text.substr(0, end);
        if (!item.empty()) result.emplace_back(item.substr(0, WANTED_LANGUAGE_LENGTH));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return result;
}

// Treats '_' as '-' and ignores case, so "en_US" and "EN-us" compare equal.
char normalised(char c) { return c == '_' ? '-' : static_cast<char>(tolower(static_cast<unsigned char>(c))); }

bool same_language(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (normalised(a[i]) != normalised(b[i])) return false;
    }
    return true;
}

}  // namespace

// Whether the wanted language w selects the available language a.
bool match_hls_language(std::string_view wanted, std::string_view available) {
    // Besides an equal tag, a wanted primary tag also selects its subtags: "en" selects "en-US"
    // and "en_GB" but not "eng", while "en-US" never selects "en".
    if (same_language(available, wanted)) return true;
    return available.size() > wanted.size() && same_language(available.substr(0, wanted.size()), wanted) &&
           normalised(available[wanted.size()]) == '-';
}

namespace {

struct pass_result {
    // had_candidates: some rendition of the type had a language; fell_back: no wanted language
    // matched and the DEFAULT fallback ran, whether or not it found one.
    bool had_candidates = false;
    bool fell_back = false;
    std::optional<std::string> selected;
};

// One pass of the language choice over the renditions of one type.
pass_result language_pass(const std::vector<rendition> &renditions, char type, bool autoselect_only,
                          const std::vector<std::string> &wanted, bool suffix_removal, bool default_fallback,
                          const char *label) {
    pass_result result;
    // members keeps every rendition of the type, with a language or without, for the DEFAULT
    // fallback; candidates keeps each distinct language in master order.
    std::vector<const rendition *> members;
    std::vector<std::string> candidates;
    // A language joins the list unless it occurs anywhere in the list so far
    // (so en behind en-US does not).
    std::string listed;
    substring_index listed_index;
    for (const rendition &r : renditions) {
        // In the automatic passes only an explicit AUTOSELECT=NO excludes a rendition; a missing
        // AUTOSELECT keeps it.
        if (r.type != type || (autoselect_only && r.autoselect == flag::no)) continue;
        members.push_back(&r);
        if (r.language.empty() || substring_index_contains(listed_index, r.language)) continue;
        candidates.push_back(r.language);
        const size_t from = listed.size();
        listed.append(r.language).push_back(',');
        substring_index_append(listed_index, std::string_view(listed).substr(from));
    }
    // The count and the comma-joined list go to standard output, not to the logger.
    printf("%d available languages (%s) %s\n", static_cast<int>(candidates.size()), label,
           utils_log_text(listed).c_str());
    if (candidates.empty()) return result;
    result.had_candidates = true;
    // Wanted languages are tried in their order, and the first one matching any candidate wins
    // over all later ones.
    for (const std::string &language : wanted) {
        std::string_view w = language;
        while (true) {
            for (const std::string &candidate : candidates) {
                if (match_hls_language(w, candidate)) {
                    result.selected = candidate;
                    return result;
                }
            }
            // With suffix removal the last subtag is dropped and the match retried: "de-CH-1996"
            // tries "de-CH", then "de". Without it a wanted tag is tried only whole.
            size_t cut = suffix_removal ? w.find_last_of("-_") : std::string_view::npos;
            if (cut == std::string_view::npos) break;
            w = w.substr(0, cut);
        }
    }
    if (!default_fallback) return result;
    result.fell_back = true;
    // The last DEFAULT=YES member with a language wins, since each one found overwrites the one
    // before.
    for (const rendition *r : members) {
        if (r->is_default == flag::yes && !r->language.empty()) result.selected = r->language;
    }
    return result;
}

void mark_unselected(std::vector<rendition> &renditions, char type, const std::string &selected, int pass) {
    printf("iteration %d type='%c',  selected language: %s\n", pass, type, utils_log_text(selected).c_str());
    for (rendition &r : renditions) {
        // A rendition stays only when its language is a prefix of the selected one. With "en-US"
        // selected, "en" and "en-US" stay and "en-GB" goes. A rendition without a language always
        // stays, as every string starts with "".
        if (r.type == type && !selected.starts_with(r.language)) r.remove = true;
    }
}

// An AUDIO or SUBTITLES line with its DEFAULT and AUTOSELECT attributes
// replaced by the two given ones, behind all others.
std::string rewrite_rendition(std::string_view line, bool on) {
    std::string_view content = line_content(line);
    std::string_view line_end = line.substr(content.size());
    size_t colon = content.find(':');
    // Keeps the tag name with its colon; only lines with a TYPE attribute reach this, so a colon
    // is present.
    std::string out(content.substr(0, colon + 1));
    for_each_attribute(content, [&out](std::string_view attribute) {
        // Attributes other than the four flags keep their order, and empty ones are dropped.
        // `TAG:TYPE=AUDIO,DEFAULT=NO,NAME="x"` becomes
        // `TAG:TYPE=AUDIO,NAME="x",DEFAULT=YES,AUTOSELECT=YES` when on.
        if (!attribute.empty() && attribute != "DEFAULT=YES" && attribute != "DEFAULT=NO" &&
            attribute != "AUTOSELECT=YES" && attribute != "AUTOSELECT=NO") {
            out.append(attribute).push_back(',');
        }
        return false;
    });
    out += on ? "DEFAULT=YES,AUTOSELECT=YES" : "DEFAULT=NO,AUTOSELECT=NO";
    out += line_end;
    return out;
}

// Numbers of a filter entry: the maximum height, and the one above 30 fps.
struct codec_limit {
    long height;
    // A limit for frame rates above 30; filter_limit rejects an entry in which it exceeds height.
    std::optional<long> height30;
};

std::optional<long> read_number(std::string_view &text) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leading signs and spaces make from_chars fail, and text is consumed only on success.
    if (error != std::errc() || value < 0) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return value;
}

// The filter's entry for one codec; none when the codec is missing or its
// numbers are malformed.
std::optional<codec_limit> filter_limit(std::string_view filter, std::string_view codec) {
    std::string key = std::string(codec) + ":";
    size_t pos = 0;
    while ((pos = filter.find(key, pos)) != std::string_view::npos) {
        // Only a key at the start or behind a non-alphanumeric character counts, so the "AVC:"
        // inside "XAVC:1080" is passed over for a later one.
        if (pos == 0 || !isalnum(static_cast<unsigned char>(filter[pos - 1]))) break;
        pos++;
    }
    if (pos == std::string_view::npos) return std::nullopt;
    std::string_view rest = filter.substr(pos + key.size());
    auto height = read_number(rest);
    if (!height) return std::nullopt;
    codec_limit limit{*height, std::nullopt};
    if (rest.starts_with(',')) {
        rest.remove_prefix(1);
        // "AVC:1080,720" gives 1080 and 720. "AVC:1080," or "AVC:1080,2000" makes the whole entry
        // malformed, which variant_kept treats as no entry.
        limit.height30 = read_number(rest);
        if (!limit.height30 || *limit.height30 > *height) return std::nullopt;
    }
    return limit;
}

// Whether the filter keeps the variant of this EXT-X-STREAM-INF line.
bool variant_kept(std::string_view stream_inf, std::string_view filter) {
    char resolution[RESOLUTION_SIZE], codecs[CODECS_SIZE], frame_rate[FRAME_RATE_SIZE];
    long height = 0;
    if (read_attr(stream_inf, "RESOLUTION=", resolution)) {
        const char *x = strchr(resolution, 'x');
        // A missing or unreadable RESOLUTION leaves the height at 0, which passes every height
        // limit.
        height = x ? strtol(x + 1, nullptr, 10) : 0;
    }
    std::string_view codec_text = read_attr(stream_inf, "CODECS=", codecs) ? codecs : "";
    static const std::pair<const char *, const char *> codec_names[] = {
        {"avc1", "AVC"}, {"hvc1", "HEVC"}, {"hev1", "HEVC"}, {"vp09", "VP9"}, {"av01", "AV1"}};
    const char *codec = nullptr;
    size_t codec_pos = std::string_view::npos;
    // The first tag of the table found anywhere in CODECS decides, avc1 before the others; a
    // variant naming none of them is dropped.
    for (const auto &[tag, name] : codec_names) {
        codec_pos = codec_text.find(tag);
        if (codec_pos != std::string_view::npos) {
            codec = name;
            break;
        }
    }
    if (!codec) return false;
    double fps = 30;
    if (read_attr(stream_inf, "FRAME-RATE=", frame_rate)) {
        fps = strtod(frame_rate, nullptr);
    } else if (strcmp(codec, "AVC") == 0) {
        // Without FRAME-RATE, an AVC variant's rate is guessed from its codec text. Other codecs
        // are assumed to run at 30.
        fps = deduce_h264_fps(codec_text.substr(codec_pos));
    }
    // Above 60 fps the variant is dropped whatever the filter says; with no filter entry for its
    // codec it is kept.
    if (fps > 60) return false;
    auto limit = filter_limit(filter, codec);
    if (!limit) return true;
    if (height > limit->height) return false;
    // With "AVC:1080,720", a 1920x1080 "avc1.64002a" variant has no FRAME-RATE and gets 60 fps. It
    // passes the 1080 limit but fails 720 above 30 fps, so it is dropped; "avc1.640028" gets 30
    // fps and is kept.
    return !(fps > 30 && limit->height30 && height > *limit->height30);
}

// Sample entries (RFC 6381) of video codecs other than H.264 and H.265 that
// HLS masters name; the receiver's player stops these. Codecs not listed
// (audio, text, ones unknown here) leave the variant to the decoder guard.
constexpr std::string_view STOPPED_VIDEO_CODECS[] = {
    "mp4v", "vp08", "vp09", "av01", "dav1", "vvc1", "vvi1", "evc1", "s263",
    "vc-1", "mjp2", "mjpg", "jpeg", "apch", "apcn", "apcs", "apco", "ap4h", "ap4x"};

// The codec families the player plays, by sample entry: Dolby Vision's
// dva1 and dvav carry H.264, dvh1 and dvhe H.265, which the demuxer hands
// on as such.
enum class codec_family { none, h264, h265 };
constexpr std::pair<std::string_view, codec_family> FAMILY_ENTRIES[] = {
    {"avc1", codec_family::h264}, {"avc3", codec_family::h264}, {"dva1", codec_family::h264},
    {"dvav", codec_family::h264}, {"hvc1", codec_family::h265}, {"hev1", codec_family::h265},
    {"dvh1", codec_family::h265}, {"dvhe", codec_family::h265}};

// Any family other than H.264 is named H.265, so callers pass only a family that is not none.
const char *family_name(codec_family family) { return family == codec_family::h264 ? "H.264" : "H.265"; }

// One side of a RESOLUTION value, its text consumed; UINT64_MAX for one past
// that, none for no number.
std::optional<uint64_t> read_side(std::string_view &text) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::invalid_argument) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    // A number too large for uint64_t still consumes its digits and gives UINT64_MAX, so
    // "4000x99999999999999999999" reads as too large instead of absent.
    return error == std::errc() ? value : UINT64_MAX;
}

// Calls f with the sample entry of each codec the CODECS attribute of a tag
// line names ("avc1" of "avc1.64001f", white space around it dropped) until
// f returns true.
template <typename F>
void for_each_codec_entry(std::string_view tag, F f) {
    auto codecs = attribute_value(tag, "CODECS=");
    for (std::string_view list = codecs.value_or(""); !list.empty();) {
        size_t comma = list.find(',');
        // Each entry is trimmed and cut at its first '.'. A trailing comma or ",," passes an empty
        // entry to f.
        std::string_view codec = utils_trimmed(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (f(codec.substr(0, codec.find('.')))) return;
    }
}

// The family of the first video codec the tag line names that the player plays.
codec_family variant_family(std::string_view tag) {
    codec_family family = codec_family::none;
    for_each_codec_entry(tag, [&family](std::string_view entry) {
        // Compared ignoring case, and entries not in the table are skipped: "mp4a.40.2,hvc1.2.4"
        // gives H.265.
        for (const auto &[name, entry_family] : FAMILY_ENTRIES) {
            if (utils_same_ignoring_case(entry, name)) family = entry_family;
        }
        return family != codec_family::none;
    });
    return family;
}

// Why the player would refuse the variant of this tag line, for the log; none
// when it would not, or cannot tell.
std::optional<std::string> variant_refusal(std::string_view tag, unsigned cap) {
    // The size test runs only with a nonzero cap and both sides readable: with cap 4096,
    // "7680x4320" is refused on its width.
    if (auto resolution = attribute_value(tag, "RESOLUTION="); resolution && cap) {
        std::string_view rest = *resolution;
        auto width = read_side(rest);
        auto height = rest.starts_with('x') ? (rest.remove_prefix(1), read_side(rest)) : std::nullopt;
        if (width && height && (*width > cap || *height > cap)) {
            return "its picture is above the limit of " + std::to_string(cap) + " x " + std::to_string(cap);
        }
    }
    std::optional<std::string> refusal;
    // A refusal for the picture size comes first; otherwise the first codec entry in the stopped
    // list gives the reason.
    for_each_codec_entry(tag, [&refusal](std::string_view entry) {
        for (std::string_view stopped : STOPPED_VIDEO_CODECS) {
            if (utils_same_ignoring_case(entry, stopped)) {
                refusal = "video codec " + utils_log_text(entry) + " is not played";
            }
        }
        return refusal.has_value();
    });
    return refusal;
}

}  // namespace

airplay_video *airplay_video_init(raop_server *raop, unsigned short port, const char *lang_audio,
                                  const char *lang_subtitles, const char *lang_system) {
    auto *video = new airplay_video();
    video->raop = raop;
    // Media URIs of the master are rewritten onto this prefix by adjust_master_playlist, so the
    // player fetches them from the local port.
    video->local_uri_prefix = "http://localhost:" + std::to_string(port);
    video->lang_audio = lang_audio;
    video->lang_subtitles = lang_subtitles;
    video->lang_system = lang_system;
    return video;
}

void airplay_video_destroy(airplay_video *video) { delete video; }

void set_apple_session_id(airplay_video *video, std::string_view text) { video->apple_session_id = text; }
void set_playback_uuid(airplay_video *video, std::string_view text) { video->playback_uuid = text; }
void set_uri_prefix(airplay_video *video, std::string_view text) { video->uri_prefix = text; }
void set_playback_location(airplay_video *video, std::string_view text) { video->playback_location = text; }

const char *get_apple_session_id(const airplay_video *video) {
    return text_or_null(video, &airplay_video::apple_session_id);
}
const char *get_playback_uuid(const airplay_video *video) { return text_or_null(video, &airplay_video::playback_uuid); }
const char *get_playback_location(const airplay_video *video) {
    return text_or_null(video, &airplay_video::playback_location);
}
const char *get_uri_prefix(const airplay_video *video) { return text_or_null(video, &airplay_video::uri_prefix); }
const char *get_uri_local_prefix(const airplay_video *video) {
    return text_or_null(video, &airplay_video::local_uri_prefix);
}
const std::string &get_master_playlist(const airplay_video *video) { return video->master_playlist; }
int get_num_media_uri(const airplay_video *video) { return static_cast<int>(video->media_data_store.size()); }
float get_duration(const airplay_video *video) {
    // The duration of the first media item only, and 0 while the store is empty.
    return video->media_data_store.empty() ? 0.0f : video->media_data_store[0].duration;
}
float get_start_position_seconds(const airplay_video *video) { return video->start_position_seconds; }
float get_resume_position_seconds(const airplay_video *video) { return video->resume_position_seconds; }
void set_start_position_seconds(airplay_video *video, float seconds) { video->start_position_seconds = seconds; }
void set_resume_position_seconds(airplay_video *video, float seconds) { video->resume_position_seconds = seconds; }
int get_next_media_uri_id(const airplay_video *video) { return video->next_uri; }
void set_next_media_uri_id(airplay_video *video, int num) { video->next_uri = num; }
// Increments before returning, so consecutive calls hand out increasing request ids.
int get_next_FCUP_RequestID(airplay_video *video) { return ++video->fcup_request_id; }

void store_master_playlist(airplay_video *video, std::string master) { video->master_playlist = std::move(master); }

size_t get_stored_bytes(const airplay_video *video) {
    // The master, every stored URI and every stored media playlist count toward the
    // HLS_VIDEO_MAX_BYTES limit of store_media_playlist.
    size_t bytes = video->master_playlist.size();
    for (const media_item &item : video->media_data_store) {
        bytes += item.uri.size() + (item.playlist ? item.playlist->size() : 0);
    }
    return bytes;
}

master_fit check_master_playlist(const airplay_video *video, std::string_view master, master_measure *measure) {
    *measure = {};
    for_each_line(master, [measure](std::string_view line) {
        if (is_rendition(line)) measure->renditions++;
    });
    size_t uri_bytes = 0;
    if (for_each_media_uri(video->uri_prefix, master, [&](std::string_view uri) {
            measure->media_uris++;
            uri_bytes += uri.size();
        }) != 0) {
        measure->media_uris = uri_bytes = 0;
    }
    // The bytes the session would hold: the master after prefix replacement plus one copy of each
    // media URI for the table.
    measure->stored_bytes = adjusted_master_size(master, video->uri_prefix, video->local_uri_prefix) + uri_bytes;
    // Limits are checked in this order, so a master over several limits reports renditions first,
    // then URIs, then size.
    if (measure->renditions > HLS_MAX_RENDITIONS) return master_fit::too_many_renditions;
    if (measure->media_uris > HLS_MAX_MEDIA_URIS) return master_fit::too_many_uris;
    return measure->stored_bytes > HLS_VIDEO_MAX_BYTES ? master_fit::too_large : master_fit::fits;
}

int create_media_uri_table(std::string_view uri_prefix, std::string_view master, std::vector<std::string> &table) {
    table.clear();
    int result = for_each_media_uri(uri_prefix, master, [&table](std::string_view uri) { table.emplace_back(uri); });
    // On -1 or 1 the table is emptied, so the URIs already found are never kept in part.
    if (result != 0) table.clear();
    return result;
}

void create_media_data_store(airplay_video *video, std::vector<std::string> table) {
    video->media_data_store.clear();
    video->media_data_store.reserve(table.size());
    for (size_t i = 0; i < table.size(); i++) {
        media_item item;
        item.uri = std::move(table[i]);
        // Each item starts as its own source; store_media_playlist may redirect num to an earlier
        // item with the same URI.
        item.num = static_cast<int>(i);
        video->media_data_store.push_back(std::move(item));
    }
}

void destroy_media_data_store(airplay_video *video) { video->media_data_store.clear(); }

int store_media_playlist(airplay_video *video, std::string playlist, int count, float duration, bool, int num) {
    auto &store = video->media_data_store;
    if (num < 0 || num >= static_cast<int>(store.size())) return -1;
    media_item &item = store[static_cast<size_t>(num)];
    // A playlist is stored once; a second one for the same item is refused with -2.
    if (item.playlist) return -2;
    for (int i = 0; i < num; i++) {
        // A URI repeating an earlier item returns 1 before the size check, its playlist is
        // discarded, and readers follow num to the earlier item, which may not hold its playlist
        // yet.
        if (store[static_cast<size_t>(i)].uri == item.uri) {
            item.num = i;
            return 1;
        }
    }
    // -3 leaves the item empty when this playlist would push the session above
    // HLS_VIDEO_MAX_BYTES.
    if (get_stored_bytes(video) + playlist.size() > HLS_VIDEO_MAX_BYTES) return -3;
    item.playlist = std::move(playlist);
    item.count = count;
    item.duration = duration;
    return 0;
}

const std::string *get_media_playlist(const airplay_video *video, int *count, float *duration, std::string_view url) {
    const auto &store = video->media_data_store;
    for (const media_item &item : store) {
        // The first item whose URI contains url as a substring is taken; an empty url matches the
        // first item.
        if (item.uri.find(url) == std::string::npos) continue;
        const media_item &source = store[static_cast<size_t>(item.num)];
        // When the source item has no playlist yet, the search ends with null rather than trying
        // later items.
        if (!source.playlist) return nullptr;
        *count = source.count;
        *duration = source.duration;
        // The pointer refers into the store and is valid only until the store is cleared or
        // rebuilt.
        return &*source.playlist;
    }
    return nullptr;
}

const char *get_media_uri_by_num(const airplay_video *video, int num) {
    if (num < 0 || num >= get_num_media_uri(video)) return nullptr;
    return video->media_data_store[static_cast<size_t>(num)].uri.c_str();
}

int analyze_media_playlist(std::string_view playlist, float *duration, bool *endlist) {
    static constexpr std::string_view tag = "#EXTINF:";
    int count = 0;
    float total = 0.0f;
    size_t last = 0;
    // "#EXTINF:6.006," and "#EXTINF:4.5," count 2 segments and sum 10.506 s; a number that fails
    // to parse counts the segment and adds nothing.
    for (size_t pos = playlist.find(tag); pos != std::string_view::npos; pos = playlist.find(tag, pos + 1)) {
        count++;
        last = pos;
        std::string_view number = playlist.substr(pos + tag.size());
        float value = 0.0f;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error == std::errc()) total += value;
    }
    *duration = total;
    *endlist = playlist.find("#EXT-X-ENDLIST", last) != std::string_view::npos;
    return count;
}

std::string adjust_master_playlist(std::string_view master, std::string_view uri_prefix,
                                   std::string_view local_prefix) {
    if (uri_prefix.empty()) return std::string(master);
    std::string out;
    // Reserving the exact final size means a single allocation, as adjusted_master_size counts the
    // same non-overlapping hits.
    out.reserve(adjusted_master_size(master, uri_prefix, local_prefix));
    size_t pos = 0;
    for_each_occurrence(master, uri_prefix, [&](size_t hit) {
        out.append(master.substr(pos, hit - pos)).append(local_prefix);
        pos = hit + uri_prefix.size();
    });
    out.append(master.substr(pos));
    return out;
}

bool select_master_playlist_language(const airplay_video *video, std::string &master) {
    std::vector<rendition> renditions;
    std::optional<std::string> unknown_type;
    for_each_line(master, [&](std::string_view line) {
        // Collection stops at the first rendition of an unknown type. A TYPE of 32 characters or
        // more also stops it, since read_attr fails and leaves type empty.
        if (unknown_type || !is_rendition(line)) return;
        char type[TYPE_SIZE] = "";
        read_attr(line, "TYPE=", type);
        static const std::pair<const char *, char> types[] = {
            {"AUDIO", 'a'}, {"SUBTITLES", 's'}, {"VIDEO", 'v'}, {"CLOSED-CAPTIONS", 'c'}};
        char kind = 0;
        for (const auto &[name, code] : types) {
            if (strcmp(type, name) == 0) kind = code;
        }
        if (!kind) {
            unknown_type = type;
            return;
        }
        // Byte offset within the master, valid because each line is a view into master's own
        // buffer.
        rendition r{static_cast<size_t>(line.data() - master.data()), kind, read_flag(line, "DEFAULT="),
                    read_flag(line, "AUTOSELECT="), {}};
        char language[LANGUAGE_SIZE];
        if (read_attr(line, "LANGUAGE=", language)) r.language = language;
        renditions.push_back(std::move(r));
    });
    if (unknown_type) {
        printf("invalid EXT-X-MEDIA tag  TYPE=%s\n", utils_log_text(*unknown_type).c_str());
        return false;
    }

    auto audio = split_languages(video->lang_audio);
    auto subtitles = split_languages(video->lang_subtitles);
    auto system = split_languages(video->lang_system);
    auto print_list = [](const char *list, size_t count, const char *what) {
        if (list) printf("%s (%d %s)\n", list, static_cast<int>(count), what);
    };
    print_list(video->lang_audio, audio.size(), "requested languages");
    print_list(video->lang_subtitles, subtitles.size(), "requested languages (subtitles)");
    print_list(video->lang_system, system.size(), "system languages");

    bool audio_selected = false, subtitle_selected = false;
    bool subtitles_requested = !subtitles.empty();
    int fallback_mode = 0;
    auto run = [&](int pass, char type, bool autoselect, const std::vector<std::string> &wanted, bool fallback,
                   const char *label) {
        // The same flag chooses both the AUTOSELECT filter and subtag removal: passes 1 and 3 use
        // both, while the requested passes 0 and 2 match whole tags among all renditions.
        pass_result result = language_pass(renditions, type, autoselect, wanted, autoselect, fallback, label);
        // A fallback in pass 1 sets the mode; a later fallback in pass 2 clears it again, and pass
        // 3 has no fallback.
        if (result.fell_back) fallback_mode = pass == 1 ? 1 : 0;
        if (result.selected) {
            mark_unselected(renditions, type, *result.selected, pass);
            (type == 'a' ? audio_selected : subtitle_selected) = true;
        }
        // The automatic pass follows a pass that found candidates but chose none.
        return result.had_candidates && !result.selected;
    };
    // The system languages are tried for audio when none were requested, or when pass 0 found
    // audio languages but chose none even by DEFAULT; with no audio languages at all it is
    // skipped.
    if (audio.empty() || run(0, 'a', false, audio, true, "AUDIO")) run(1, 'a', true, system, true, "AUDIO, AUTOSELECT");
    // With no subtitle languages requested, subtitles are chosen by the requested audio languages.
    const auto &wanted_subtitles = subtitles.empty() ? audio : subtitles;
    if (wanted_subtitles.empty() || run(2, 's', false, wanted_subtitles, true, "SUBTITLES")) {
        subtitles_requested = false;
        run(3, 's', true, system, false, "SUBTITLES, AUTOSELECT");
    }
    // With audio "fr" requested and no subtitle list, French audio and French subtitles are both
    // selected. subtitles_requested is false, so the subtitles stay but are rewritten with
    // DEFAULT=NO.
    bool subtitles_on = fallback_mode == 1 || (subtitle_selected && (!audio_selected || subtitles_requested));

    std::string out;
    size_t next = 0;
    for_each_line(master, [&](std::string_view line) {
        const size_t at = static_cast<size_t>(line.data() - master.data());
        // Renditions are in master order, so one index advancing on each match pairs every
        // rendition with its line.
        const rendition *r = next < renditions.size() && renditions[next].at == at ? &renditions[next++] : nullptr;
        if (r && r->remove) return;
        if (r && (r->type == 'a' || r->type == 's')) {
            // Every kept audio rendition is marked DEFAULT=YES and AUTOSELECT=YES; subtitles
            // follow subtitles_on, and video and caption lines stay as they were.
            out += rewrite_rendition(line, r->type == 'a' || subtitles_on);
        } else {
            out += line;
        }
    });
    // The master changes only when the rewrite differs, and the result is true whenever all
    // rendition types were known.
    if (out != master) master = std::move(out);
    return true;
}

bool filter_master_playlist(std::string &master, const char *filter, logger_t *logger) {
    // A null or empty filter leaves the master untouched and returns false.
    if (!filter || !*filter) return false;
    std::string out;
    std::optional<std::string_view> stream_inf;
    auto variant = [&](std::string_view uri) {
        bool keep = variant_kept(*stream_inf, filter);
        std::string logged = utils_log_text(*stream_inf);
        logger_log(logger, LOGGER_DEBUG, "%s%s", keep ? "KEEP  :" : "REMOVE:", logged.c_str());
        if (keep) {
            logger_log(logger, LOGGER_DEBUG, "       %s\n", utils_log_text(uri).c_str());
            out.append(*stream_inf).append("\n").append(uri).append("\n");
        }
        stream_inf.reset();
    };
    for_each_line(master, [&](std::string_view line) {
        line = line_content(line);
        // The line after an EXT-X-STREAM-INF is taken as its URI, whatever it holds, and the pair
        // is kept or dropped together.
        if (stream_inf) {
            variant(line);
        } else if (line.starts_with("#EXT-X-STREAM-INF:")) {
            stream_inf = line;
        } else if (!line.empty()) {
            // Other lines are kept without their empty lines and rewritten with "\n" ends, so
            // "\r\n" masters come out with "\n".
            out.append(line).append("\n");
        }
    });
    // A final EXT-X-STREAM-INF without a next line is judged with an empty URI.
    if (stream_inf) variant({});
    master = std::move(out);
    return true;
}

variant_thinning thin_master_playlist(std::string &master, unsigned cap, logger_t *logger) {
    static constexpr std::string_view variant_tag = "#EXT-X-STREAM-INF:";
    static constexpr std::string_view i_frame_tag = "#EXT-X-I-FRAME-STREAM-INF:";
    // The family the master is played in, chosen among the variants the
    // player takes: H.264 when one offers it. I-frame variants choose none.
    bool offers_h264 = false, offers_h265 = false;
    for_each_line(master, [&](std::string_view line) {
        std::string_view content = line_content(line);
        // Only EXT-X-STREAM-INF variants the player would take decide the family; I-frame variants
        // are never counted here.
        if (!content.starts_with(variant_tag) || variant_refusal(content, cap)) return;
        codec_family family = variant_family(content);
        offers_h264 |= family == codec_family::h264;
        offers_h265 |= family == codec_family::h265;
    });
    // H.264 wins whenever one taken variant offers it: a master with avc1 and hvc1 variants is
    // played as H.264.
    const codec_family played = offers_h264   ? codec_family::h264
                                : offers_h265 ? codec_family::h265
                                              : codec_family::none;
    variant_thinning result;
    size_t tags_left_out = 0;  // variants and I-frame variants
    std::optional<std::string> first_reason;
    std::string first_line;
    std::string out;
    out.reserve(master.size());
    bool uri_left_out = false;  // the next URI line belongs to a variant left out
    for_each_line(master, [&](std::string_view line) {
        std::string_view content = line_content(line);
        const bool variant = content.starts_with(variant_tag);
        if (variant || content.starts_with(i_frame_tag)) {
            auto refusal = variant_refusal(content, cap);
            codec_family family = refusal ? codec_family::none : variant_family(content);
            // A variant of the other family is left out too. With H.264 played, an hvc1 variant
            // gets "the master's H.264 variants are played, not H.265 ones beside them".
            if (played != codec_family::none && family != codec_family::none && family != played) {
                refusal = std::string("the master's ") + family_name(played) + " variants are played, not " +
                          family_name(family) + (variant ? " ones" : " I-frame variants") + " beside them";
            }
            // Only EXT-X-STREAM-INF tags count in the result, and each one resets whether the next
            // URI line is dropped.
            if (variant) {
                uri_left_out = refusal.has_value();
                (refusal ? result.left_out : result.kept)++;
            }
            if (refusal) {
                tags_left_out++;
                if (!first_reason) {
                    first_reason = std::move(refusal);
                    first_line = utils_log_text(content);
                }
                return;
            }
        } else if (uri_left_out && !utils_trimmed(content).empty() && !content.starts_with('#')) {
            uri_left_out = false;
            return;
        }
        out += line;
    });
    // The master is replaced only when some tag was left out, and one log line gives the count
    // with the first reason and tag.
    if (tags_left_out) {
        logger_log(logger, LOGGER_INFO, "master playlist: %zu %s left out%s as %s: %s", tags_left_out,
                   tags_left_out == 1 ? "variant" : "variants", tags_left_out == 1 ? "" : ", the first",
                   first_reason->c_str(), first_line.c_str());
        master = std::move(out);
    }
    return result;
}

std::optional<std::string> adjust_yt_condensed_playlist(std::string_view playlist, int count) {
    static constexpr std::string_view condensed_tag = "#YT-EXT-CONDENSED-URL";
    static constexpr std::string_view segment_tag = "#EXTINF";
    size_t tag = playlist.find(condensed_tag);
    // A count of 0 or less, or no condensed tag, returns the playlist unchanged as a copy.
    if (count <= 0 || tag == std::string_view::npos) return std::string(playlist);
    size_t first_segment = playlist.find(segment_tag);
    // The tag must stand before the first segment.
    if (first_segment == std::string_view::npos || first_segment < tag) return std::nullopt;
    std::string_view tag_line = playlist.substr(tag);
    tag_line = tag_line.substr(0, tag_line.find('\n'));
    char base_uri[BASE_URI_SIZE], params[PARAMS_SIZE], prefix_text[PREFIX_SIZE];
    // BASE-URI, PARAMS and PREFIX must all be present, not empty, and fit their buffers.
    if (!read_attr(tag_line, "BASE-URI=", base_uri) || !*base_uri || !read_attr(tag_line, "PARAMS=", params) ||
        !*params || !read_attr(tag_line, "PREFIX=", prefix_text) || !*prefix_text) {
        return std::nullopt;
    }
    std::vector<std::string_view> names;
    for (std::string_view list = params; !list.empty();) {
        size_t comma = list.find(',');
        names.push_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    std::string_view prefix = prefix_text;
    std::string out;
    // Each chunk repeats the base URI: a short playlist can expand manyfold.
    auto add = [&out](std::initializer_list<std::string_view> pieces) {
        for (std::string_view piece : pieces) {
            if (piece.size() > HLS_VIDEO_MAX_BYTES - out.size()) return false;
            out.append(piece);
        }
        return true;
    };
    size_t pos = 0;
    for (int chunk = 0; chunk < count; chunk++) {
        // Each of the count chunks needs its own #EXTINF and PREFIX behind it; fewer make the
        // expansion fail.
        size_t segment = playlist.find(segment_tag, pos);
        if (segment == std::string_view::npos) return std::nullopt;
        size_t uri = playlist.find(prefix, segment);
        if (uri == std::string_view::npos) return std::nullopt;
        // Everything up to the PREFIX is copied, including the condensed tag itself; the PREFIX is
        // then replaced by the base URI and a "/".
        if (!add({playlist.substr(pos, uri - pos), base_uri, "/"})) return std::nullopt;
        pos = uri + prefix.size();
        for (size_t i = 0; i < names.size(); i++) {
            size_t end;
            // Every name but the last takes a value up to and including the next '/'. The last
            // takes everything up to the next #EXTINF, or to the end of the playlist in the final
            // chunk.
            if (i + 1 < names.size()) {
                size_t slash = playlist.find('/', pos);
                if (slash == std::string_view::npos) return std::nullopt;
                end = slash + 1;
            } else {
                end = chunk + 1 < count ? playlist.find(segment_tag, pos) : playlist.size();
                if (end == std::string_view::npos) return std::nullopt;
            }
            if (!add({names[i], "/", playlist.substr(pos, end - pos)})) return std::nullopt;
            pos = end;
        }
    }
    if (!add({playlist.substr(pos)})) return std::nullopt;
    return out;
}

bool get_attr_value(std::string_view line, std::string_view attribute, char *out, size_t out_size) {
    auto value = attribute_value(line, attribute);
    // Fails when the attribute is absent, its quote is unclosed, or it leaves no room for the
    // terminator; out is untouched then.
    if (!value || value->size() >= out_size) return false;
    memcpy(out, value->data(), value->size());
    out[value->size()] = '\0';
    return true;
}

int deduce_h264_fps(std::string_view codec) {
    // Text of 10 characters or less cannot hold the two digits read below.
    if (codec.size() <= 10) return 30;
    int level = 0;
    std::string_view digits = codec.substr(9, 2);
    // The two hex digits at offsets 9 and 10: "avc1.64002a" gives 0x2a = 42 and 60 fps, while
    // "avc1.640028" gives 40 and 30 fps.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), level, 16);
    return error == std::errc() && level >= 42 ? 60 : 30;
}
