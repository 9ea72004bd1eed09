// Runs the HLS playlist store over arbitrary playlists, as a sender may hand
// them over in its answers to FCUP requests. Input: the sender's URI prefix,
// a NUL, a variant filter text, a NUL, then the playlist text.
#include "airplay_video.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Returns the text before the first NUL and removes it, along with that NUL, from input. With no
// NUL, the whole rest is the part and input ends empty. For "ab\0cd" it returns "ab" and leaves
// "cd".
std::string_view take_part(std::string_view &input) {
    size_t end = input.find('\0');
    std::string_view part = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string prefix(take_part(input));
    std::string filter(take_part(input));
    std::string playlist(input);

    // Made once and kept across runs, while the video state below is made and destroyed on each
    // run.
    static logger_t *logger = logger_init();
    airplay_video *video = airplay_video_init(nullptr, 7000, "en:fr", "de", "de-DE:en_GB");
    set_uri_prefix(video, prefix);

    std::string master = playlist;
    filter_master_playlist(master, filter.c_str(), logger);
    thin_master_playlist(master, 4096, logger);
    // The table, measure and store steps run only when a language was selected from the filtered,
    // thinned master playlist.
    if (select_master_playlist_language(video, master)) {
        std::vector<std::string> table;
        int result = create_media_uri_table(prefix, master, table);
        // A failed table build must leave the table empty.
        if (result != 0 && !table.empty()) __builtin_trap();
        std::string adjusted = adjust_master_playlist(master, prefix, get_uri_local_prefix(video));
        // What the check counted without building is what is built.
        master_measure measure;
        check_master_playlist(video, master, &measure);
        // The measure's stored bytes include the media URIs. Less their lengths, they must equal
        // the adjusted playlist's size, and the URI count must match the table.
        size_t checked = measure.stored_bytes;
        for (const std::string &uri : table) checked -= uri.size();
        if (checked != adjusted.size() || measure.media_uris != table.size()) __builtin_trap();
        store_master_playlist(video, std::move(adjusted));
        create_media_data_store(video, table);
        // Every media URI gets the same input text as its media playlist, and the stored copy is
        // then read back by that URI.
        for (int i = 0; i < get_num_media_uri(video); i++) {
            float duration = 0.0f;
            bool endlist = false;
            int count = analyze_media_playlist(playlist, &duration, &endlist);
            store_media_playlist(video, playlist, count, duration, endlist, i);
            int found = 0;
            float found_duration = 0.0f;
            const std::string *stored = get_media_playlist(video, &found, &found_duration, get_media_uri_by_num(video, i));
            if (stored) adjust_yt_condensed_playlist(*stored, found);
        }
    }
    float duration = 0.0f;
    bool endlist = false;
    int count = analyze_media_playlist(playlist, &duration, &endlist);
    // Both the counted number of entries and one past it are tried.
    adjust_yt_condensed_playlist(playlist, count);
    adjust_yt_condensed_playlist(playlist, count + 1);

    char value[16];
    for (const char *name : {"BASE-URI=", "PARAMS=", "PREFIX=", "LANGUAGE=", "TYPE="}) {
        // A found value must fit the 16-byte buffer with its NUL, so its length stays below 16.
        if (get_attr_value(playlist, name, value, sizeof(value)) && strlen(value) >= sizeof(value)) __builtin_trap();
    }
    deduce_h264_fps(playlist);
    airplay_video_destroy(video);
    return 0;
}
