/*
 * Serves the HTTP side of HLS video casting. A sender opens a reverse (PTTH) connection and posts
 * /play with a playlist address; a web address goes straight to the player, otherwise the receiver
 * asks the sender, through FCUP requests queued on the reverse connection, for the master and then
 * each media playlist, which come back as /action "unhandledURLResponse" and are stored in the
 * current airplay_video. Up to MAX_AIRPLAY_VIDEO videos sit in raop->hls_videos under hls_lock;
 * current_hls_video, hls_client, hls_plays and hls_handed_over track which video plays, whose
 * /play made it and whether it has reached the player. The callbacks into the program are made
 * with hls_lock released, and the local player then fetches the stored playlists over loopback.
 */
#include "http_handlers.h"

#include "airplay_video.h"
#include "hls_address.h"
#include "plist_shape.h"
#include "raop_handlers.h"
#include "raop_setup.h"
#include "utils.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

using hls_guard = std::unique_lock<std::mutex>;

// Sent as the User-Agent entry of each FCUP request's header dictionary.
const char *const FCUP_USER_AGENT = "AppleCoreMedia/1.0.0.11B554a (Apple TV; U; CPU OS 7_0_4 like Mac OS X; en_us";
const char *const PLIST_XML_TYPE = "text/x-apple-plist+xml";
// Client process names whose m3u8 streams this receiver knows.
const char *const SUPPORTED_HLS_CLIENTS = "YouTube;";
// A stored video shorter than this is dropped at the next /play.
constexpr float KEEP_VIDEO_SECONDS = 90.0f;

// A sender's multi-line text for the log: each line blanked on its own.
std::string log_lines(std::string_view text) {
    // Each line goes through utils_log_text on its own and the breaks are put back: "a\nb\n" keeps
    // both breaks, and text without a final break gets none added.
    std::string out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        out += utils_log_text(text.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}


// An empty text when the library gives no XML; the length is used, so the copy does not depend on
// a NUL.
std::string plist_xml(plist_t root) {
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text = xml ? std::string(xml, length) : std::string();
    if (xml) plist_to_xml_free(xml);
    return text;
}

// The answer uses the request's own protocol text.
void answer(http_request_t *request, http_response_t *response, unsigned int code, const char *message) {
    http_response_init(response, http_request_get_protocol(request), code, message);
}

void forbid(raop_conn *conn, http_request_t *request, http_response_t *response, const char *why) {
    logger_log(conn->raop->logger, LOGGER_WARNING, "refusing %s %s from %s: %s", http_request_get_method(request),
               utils_log_text(http_request_get_url(request)).c_str(),
               raop_address_text(conn->remote, conn->zone_id).c_str(), why);
    answer(request, response, 403, "Forbidden");
}

// Four bytes: any 127.x.y.z. Sixteen bytes: ::1, or an IPv4-mapped ::ffff:127.x.y.z. Any other
// size is not loopback.
bool is_loopback(const std::vector<unsigned char> &address) {
    static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.size() == 4) return address[0] == 127;
    if (address.size() != 16) return false;
    if (memcmp(address.data(), v6_loopback, 16) == 0) return true;
    return memcmp(address.data(), v4_mapped, 12) == 0 && address[12] == 127;
}

// In PIN mode and with a password, only a client whose RAOP connection from
// the same address gave that proof may start HLS playback.
bool sender_proven(raop_conn *conn) {
    raop_server *raop = conn->raop;
    // Without PIN or password every client passes; otherwise RAOP connections are numbered from 1,
    // and one with the same remote address that is proven suffices.
    if (!raop_client_proof_required(raop)) return true;
    int count = httpd_count_connection_type(raop->httpd, CONNECTION_TYPE_RAOP);
    for (int i = 1; i <= count; i++) {
        auto *control = static_cast<raop_conn *>(httpd_get_connection_by_type(raop->httpd, CONNECTION_TYPE_RAOP, i));
        if (control && control->remote == conn->remote && raop_client_proven(control)) return true;
    }
    return false;
}

// Whether the request comes from the address whose /play made the current
// video; the caller holds hls_lock.
bool from_hls_client(raop_conn *conn) {
    // An empty hls_client means no /play has named one yet, so nobody matches.
    return !conn->raop->hls_client.empty() && conn->raop->hls_client == conn->remote;
}

bool hls_client_checked(raop_conn *conn, http_request_t *request, http_response_t *response) {
    bool allowed;
    {
        // The lock covers only the comparison; the refusal is logged after it is released.
        hls_guard lock(conn->raop->hls_lock);
        allowed = from_hls_client(conn);
    }
    if (!allowed) forbid(conn, request, response, "not the client playing the HLS video");
    return allowed;
}

// The current HLS video; the caller holds hls_lock.
airplay_video *current_video(raop_server *raop) {
    // -1 before any /play and after the current video is removed by playlistRemove.
    if (raop->current_hls_video < 0) {
        logger_log(raop->logger, LOGGER_ERR, "hls_get_current_video: failed to identify current_playlist");
        return nullptr;
    }
    airplay_video *video = raop->hls_videos[raop->current_hls_video];
    if (!video) {
        logger_log(raop->logger, LOGGER_ERR, "hls_get_current_video: current_playlist %d is empty",
                   raop->current_hls_video);
    }
    return video;
}

void delete_stored_video(raop_server *raop, int index) {
    // The uuid and duration are logged before raop_clear_hls_slot empties the slot.
    airplay_video *video = raop->hls_videos[index];
    logger_log(raop->logger, LOGGER_INFO, "deleting playlist playback_uuid %s duration (seconds) %f",
               utils_log_text(get_playback_uuid(video)).c_str(), static_cast<double>(get_duration(video)));
    raop_clear_hls_slot(raop, index);
}

struct play_start {
    std::string location;
    float position = 0.0f;
    uint64_t play = 0; // raop_server::hls_plays when it is handed over
};

// The current video handed to the program's player; the caller holds hls_lock.
play_start hand_over(raop_server *raop, std::string location, float position) {
    // hls_handed_over takes the play number handed over; /stop compares it with hls_plays to tell
    // a video whose playlists are still arriving.
    raop->hls_handed_over = raop->hls_plays;
    return {std::move(location), position, raop->hls_plays};
}

// A /play makes the video in the slot current; the caller holds hls_lock.
void make_current(raop_server *raop, int slot) {
    raop->current_hls_video = slot;
    // Every /play that makes a video current counts, including one that resumes a stored slot, so
    // each gets a new play number.
    raop->hls_plays++;
}

enum class play_outcome { failed, forbidden, fetching, play };

// The work of POST /play on the table; the caller holds hls_lock.
play_outcome start_play(raop_conn *conn, plist_t root, const char *session_id,
                        play_start &start) {
    raop_server *raop = conn->raop;
    // Texts with a NUL inside fail the request like missing ones.
    std::string uuid(dict_text(root, "uuid").value);
    // An empty uuid, also from a missing text or one holding a NUL, fails the request.
    if (uuid.empty()) return play_outcome::failed;
    for (int i = 0; i < MAX_AIRPLAY_VIDEO; i++) {
        airplay_video *video = raop->hls_videos[i];
        if (!video || uuid != get_playback_uuid(video)) continue;
        // A stored video with this uuid and a location is resumed, but only for the client that
        // played it, from the later of its resume and start positions: start 0 with resume 42.5
        // gives 42.5.
        if (*get_playback_location(video)) {
            if (!from_hls_client(conn)) return play_outcome::forbidden;
            make_current(raop, i);
            set_apple_session_id(video, session_id);
            start = hand_over(raop, get_playback_location(video),
                              std::max(get_resume_position_seconds(video), get_start_position_seconds(video)));
            return play_outcome::play;
        }
        // A match with an empty location never got that far in an earlier /play; it is cleared and
        // a fresh video is made below.
        raop_clear_hls_slot(raop, i);
    }
    int kept = 0;
    for (int i = 0; i < MAX_AIRPLAY_VIDEO; i++) {
        if (!raop->hls_videos[i]) continue;
        // Every stored video shorter than KEEP_VIDEO_SECONDS is dropped; kept counts the rest.
        if (get_duration(raop->hls_videos[i]) < KEEP_VIDEO_SECONDS) {
            delete_stored_video(raop, i);
        } else {
            kept++;
        }
    }
    // The first empty slot receives the new video.
    auto free_slot = std::find(std::begin(raop->hls_videos), std::end(raop->hls_videos), nullptr);
    if (free_slot == std::end(raop->hls_videos)) {
        logger_log(raop->logger, LOGGER_ERR, "hls_get_current_video: failed to identify current_playlist");
        return play_outcome::failed;
    }
    int slot = static_cast<int>(free_slot - std::begin(raop->hls_videos));
    airplay_video *video =
        airplay_video_init(raop, raop->port, raop->lang_audio, raop->lang_subtitles, raop->lang_system);
    raop->hls_videos[slot] = video;
    make_current(raop, slot);
    // This address is the one hls_client_checked admits from now on.
    raop->hls_client = conn->remote;
    // With every other slot kept the table is now full, so the video in the next slot, counting
    // round from the last to the first, is dropped to leave room for the next /play.
    if (kept == MAX_AIRPLAY_VIDEO - 1) delete_stored_video(raop, (slot + 1) % MAX_AIRPLAY_VIDEO);
    set_apple_session_id(video, session_id);
    set_playback_uuid(video, uuid);

    plist_text location_text = dict_text(root, "Content-Location");
    // A missing location fails after the video was made current; its slot keeps an empty location,
    // which a later /play with the same uuid clears.
    if (!location_text.valid()) return play_outcome::failed;
    std::string location(location_text.value);
    if (!dict_item(root, "Start-Position-Seconds", PLIST_REAL)) {
        logger_log(raop->logger, LOGGER_INFO, "No Start-Position-Seconds in Play request");
    }
    // A missing or non-real position reads 0.0; infinity or NaN is also made 0.
    auto position = static_cast<float>(dict_real(root, "Start-Position-Seconds", 0.0));
    if (!std::isfinite(position)) position = 0.0f;
    set_start_position_seconds(video, position);
    // A web location (lower-case scheme prefix) is handed straight to the player with no FCUP
    // fetching.
    if (location.starts_with("http://") || location.starts_with("https://")) {
        set_playback_location(video, location);
        start = hand_over(raop, location, position);
        return play_outcome::play;
    }
    size_t master = location.find("/master.m3u8");
    if (master == std::string::npos) {
        logger_log(raop->logger, LOGGER_ERR, "Content-Location has unsupported form:\n%s\n",
                   utils_log_text(location).c_str());
        return play_outcome::failed;
    }
    plist_text name = dict_text(root, "clientProcName");
    // A name holding a NUL fails; an absent or unlisted name only costs a warning, and the test is
    // a substring search of the semicolon list.
    if (name.holds_nul()) return play_outcome::failed;
    if (name.valid() && std::string_view(SUPPORTED_HLS_CLIENTS).find(name.value) == std::string_view::npos) {
        logger_log(raop->logger, LOGGER_WARNING,
                   "Unsupported m3u8 HLS streaming format: clientProcName %s not found in supported list: %s",
                   utils_log_text(name.value).c_str(), SUPPORTED_HLS_CLIENTS);
    }
    // The player is pointed at the local copy of the master, while the sender's prefix is kept for
    // resolving its media playlists.
    set_playback_location(video, get_uri_local_prefix(video) + location.substr(master));
    set_uri_prefix(video, std::string_view(location).substr(0, master));
    set_next_media_uri_id(video, 0);
    // The first FCUP asks for the master at the sender's own location; media URI ids start at 0,
    // and /play answers without a play until the last playlist arrives.
    fcup_request(conn, location.c_str(), session_id, get_next_FCUP_RequestID(video));
    return play_outcome::fetching;
}

// Reads the number behind the first "=" after the "?" of the URL; 0 when there
// is none or it is not a finite number.
double url_number(http_request_t *request) {
    // "/scrub?position=12.5" gives 12.5; a text strtod cannot read gives 0, and so does "inf".
    const char *query = strchr(http_request_get_url(request), '?');
    const char *equals = query ? strchr(query, '=') : nullptr;
    double value = equals ? strtod(equals + 1, nullptr) : 0.0;
    return std::isfinite(value) ? value : 0.0;
}

// Each entry is a dictionary of duration and start; the array is owned by whoever receives it.
plist_t time_range_to_plist(const time_range *ranges, int count) {
    plist_t array = plist_new_array();
    for (int i = 0; i < count; i++) {
        plist_t range = plist_new_dict();
        plist_dict_set_item(range, "duration", plist_new_real(ranges[i].duration));
        plist_dict_set_item(range, "start", plist_new_real(ranges[i].start));
        plist_array_append_item(array, range);
    }
    return array;
}

// A substring search over all headers as one text, so "apple-binary-plist" also matches a header
// holding "x-apple-binary-plist".
bool has_binary_plist(http_request_t *request, const char *type) {
    char *header_str = nullptr;
    http_request_get_header_string(request, &header_str);
    bool found = header_str && strstr(header_str, type);
    free(header_str);
    return found;
}

// What /action leaves to do once hls_lock is released.
struct action_followup {
    std::optional<play_start> play;
    std::optional<std::string> removed_uuid;
};

// Whether the master is within the limits of a video; a refusal is logged.
bool master_fits(raop_server *raop, const airplay_video *video, std::string_view master) {
    master_measure measure;
    // Called twice by store_fcup_response: before any work on the master, and again after
    // filtering and thinning have changed it.
    switch (check_master_playlist(video, master, &measure)) {
    case master_fit::too_many_renditions:
        logger_log(raop->logger, LOGGER_ERR, "master playlist rejected: %zu renditions, more than %zu",
                   measure.renditions, HLS_MAX_RENDITIONS);
        return false;
    case master_fit::too_many_uris:
        logger_log(raop->logger, LOGGER_ERR, "master playlist rejected: %zu media URIs, more than %zu",
                   measure.media_uris, HLS_MAX_MEDIA_URIS);
        return false;
    case master_fit::too_large:
        logger_log(raop->logger, LOGGER_ERR, "master playlist rejected: %zu bytes as stored, more than %zu",
                   measure.stored_bytes, HLS_VIDEO_MAX_BYTES);
        return false;
    case master_fit::fits:
        break;
    }
    return true;
}

// "unhandledURLResponse": a playlist the sender fetched for an FCUP request.
// False answers 400.
bool store_fcup_response(raop_conn *conn, airplay_video *video, plist_t params, const char *filter,
                         action_followup &followup) {
    raop_server *raop = conn->raop;
    logger_log(raop->logger, LOGGER_DEBUG, "FCUP_Response_StatusCode = %d",
               static_cast<int>(dict_uint(params, "FCUP_Response_StatusCode")));
    logger_log(raop->logger, LOGGER_DEBUG, "FCUP_Response_RequestID =  %d",
               static_cast<int>(dict_uint(params, "FCUP_Response_RequestID")));
    plist_text url_text = dict_text(params, "FCUP_Response_URL");
    // Both the URL text and a data item are needed; the status and request id above are only
    // logged.
    if (!url_text.valid() || !dict_item(params, "FCUP_Response_Data", PLIST_DATA)) return false;
    std::string url(url_text.value);
    logger_log(raop->logger, LOGGER_DEBUG, "FCUP_Response_URL =  %s", utils_log_text(url).c_str());
    std::string playlist = dict_data(params, "FCUP_Response_Data");
    // The newline lets a one-line "#EXTM3U" pass the start test; a NUL anywhere refuses the
    // playlist.
    if (!playlist.ends_with('\n')) playlist += '\n';
    if (!playlist.starts_with("#EXTM3U\n") || playlist.find('\0') != std::string::npos) {
        logger_log(raop->logger, LOGGER_ERR, "playlist is not a valid M3U8 playlist");
        return false;
    }
    // Built only when logged: a copy of up to 4 MiB, line by line.
    if (logger_get_level(raop->logger) >= LOGGER_DEBUG) {
        logger_log(raop->logger, LOGGER_DEBUG, "begin FCUP Response data:\n%s\nend FCUP Response data",
                   log_lines(playlist).c_str());
    }
    if (url.find("/master.m3u8") != std::string::npos) {
        // As sent, before any work per line or rendition; then as it would be
        // stored, before the URI table is built.
        if (!master_fits(raop, video, playlist)) return false;
        // A failing filter is only logged; the playlist is still processed.
        if (filter && !filter_master_playlist(playlist, filter, raop->logger)) {
            logger_log(raop->logger, LOGGER_ERR, "failed to filter master playlist");
        }
        if (!select_master_playlist_language(video, playlist)) {
            logger_log(raop->logger, LOGGER_ERR, "master playlist rejected: unknown EXT-X-MEDIA TYPE");
            return false;
        }
        variant_thinning variants = thin_master_playlist(playlist, raop->hls_picture_cap, raop->logger);
        // Refused only when thinning left every variant out; a playlist with no variants at all,
        // left_out 0, passes.
        if (variants.left_out && !variants.kept) {
            if (variants.left_out == 1) {
                logger_log(raop->logger, LOGGER_ERR,
                           "master playlist rejected: the player would refuse its only variant");
            } else {
                logger_log(raop->logger, LOGGER_ERR,
                           "master playlist rejected: the player would refuse each of its %zu variants",
                           variants.left_out);
            }
            return false;
        }
        if (!master_fits(raop, video, playlist)) return false;
        std::vector<std::string> table;
        // A master without media playlists only warns; its table is empty, so the master is handed
        // over at once below.
        if (create_media_uri_table(get_uri_prefix(video), playlist, table) != 0) {
            logger_log(raop->logger, LOGGER_WARNING, "master playlist names no media playlist under %s",
                       utils_log_text(get_uri_prefix(video)).c_str());
        }
        // The sender's prefix is swapped for the local one in the stored copy, and the id is reset
        // so the loop below asks for media URI 0.
        store_master_playlist(video, adjust_master_playlist(playlist, get_uri_prefix(video),
                                                            get_uri_local_prefix(video)));
        create_media_data_store(video, std::move(table));
        set_next_media_uri_id(video, 0);
    } else {
        float duration = 0.0f;
        bool endlist = false;
        int count = analyze_media_playlist(playlist, &duration, &endlist);
        // Stored under the id last requested: after asking for URI k the counter holds k + 1, so
        // this reply is filed under k.
        int stored = store_media_playlist(video, std::move(playlist), count, duration, endlist,
                                          get_next_media_uri_id(video) - 1);
        // -3 means the video would pass HLS_VIDEO_MAX_BYTES; the request fails with 400.
        if (stored == -3) {
            logger_log(raop->logger, LOGGER_ERR, "media playlist %s rejected: the video would hold more than %zu bytes",
                       utils_log_text(url).c_str(), HLS_VIDEO_MAX_BYTES);
            return false;
        }
        if (stored == 1) {
            logger_log(raop->logger, LOGGER_DEBUG, "media_playlist is a duplicate: do not store");
        } else if (stored == 0 && count) {
            logger_log(raop->logger, LOGGER_DEBUG,
                       "\n%s:\nreceived media playlist has %5d chunks, total duration %9.3f secs\n",
                       utils_log_text(url).c_str(), count, static_cast<double>(duration));
        }
    }
    int next = get_next_media_uri_id(video);
    // One FCUP is outstanding at a time. With three media URIs: master reply asks 0, then 1, then
    // 2; the reply to 2 finds next equal to 3 and the video is handed over.
    if (next < get_num_media_uri(video)) {
        fcup_request(conn, get_media_uri_by_num(video, next), get_apple_session_id(video),
                     get_next_FCUP_RequestID(video));
        set_next_media_uri_id(video, next + 1);
    } else {
        // Only recorded here; the play callback runs after hls_lock is released.
        followup.play = hand_over(raop, get_playback_location(video), get_start_position_seconds(video));
    }
    return true;
}

// The "uuid" of a playlist action's "item" dictionary; none (400) without the
// dictionary or with a NUL in the text.
std::optional<plist_text> item_uuid(plist_t params) {
    plist_t item = dict_item(params, "item", PLIST_DICT);
    plist_text uuid = dict_text(item, "uuid");
    // A missing uuid still returns, with valid() false; only a missing dictionary or a NUL in the
    // text gives none.
    if (!item || uuid.holds_nul()) return std::nullopt;
    return uuid;
}

// The work of POST /action on the current video; the caller holds hls_lock.
// False answers 400.
bool run_action(raop_conn *conn, http_request_t *request, const std::string &type, plist_t params,
                const char *filter, action_followup &followup) {
    raop_server *raop = conn->raop;
    airplay_video *video = current_video(raop);
    if (!video) return false;
    const char *session_id = http_request_get_header(request, "X-Apple-Session-ID");
    // The session must be the one /play stored; the caller has already checked that the header
    // exists.
    if (strcmp(session_id, get_apple_session_id(video)) != 0) {
        logger_log(raop->logger, LOGGER_ERR, "X-Apple-Session-ID has changed:\n  was:\"%s\"\n  now:\"%s\"",
                   utils_log_text(get_apple_session_id(video)).c_str(), utils_log_text(session_id).c_str());
        return false;
    }
    if (type == "playlistRemove") {
        std::optional<plist_text> uuid_text = item_uuid(params);
        if (!uuid_text) return false;
        std::string uuid(uuid_text->value);
        if (uuid == get_playback_uuid(video)) {
            // The video stays in its slot for a later resume by uuid; only its position is
            // fetched, after the lock is released.
            raop->current_hls_video = -1;
            followup.removed_uuid = uuid;
        } else {
            logger_log(raop->logger, LOGGER_WARNING, "playlistRemove uuid %s does not match current_video\n",
                       utils_log_text(uuid).c_str());
        }
        return true;
    }
    if (type == "playlistInsert") {
        logger_log(raop->logger, LOGGER_INFO, "action type playlistInsert (start playback)");
        std::optional<plist_text> uuid_text = item_uuid(params);
        if (!uuid_text) return false;
        // An item without a uuid is accepted without the lookup and print.
        if (uuid_text->valid()) {
            std::string uuid(uuid_text->value);
            int stored = -1;
            for (int i = 0; i < MAX_AIRPLAY_VIDEO; i++) {
                if (raop->hls_videos[i] && uuid == get_playback_uuid(raop->hls_videos[i])) stored = i;
            }
            if (stored >= 0) {
                logger_log(raop->logger, LOGGER_INFO, "playlistInsert uuid %s is stored at airplay_video[%d]",
                           utils_log_text(uuid).c_str(), stored);
            } else {
                logger_log(raop->logger, LOGGER_INFO, "playlistInsert uuid %s is not a stored playlist",
                           utils_log_text(uuid).c_str());
            }
            // Printed at every log level: a large item would cost its XML,
            // several times the body, on the server thread.
            int datalen = 0;
            const char *data = http_request_get_data(request, &datalen);
            std::span body(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(datalen));
            // plist_log_shows decides from the body's size whether the item is printed as XML or
            // replaced by a note of its size.
            std::string item = plist_log_shows(body) ? utils_plist_log_xml(dict_item(params, "item", PLIST_DICT))
                                                     : plist_not_shown(body.size());
            printf("playlistInsert parameter item list is:\n%s\n", item.c_str());
        }
        logger_log(raop->logger, LOGGER_ERR, "FIXME: playlistInsert is not yet implemented");
        return true;
    }
    // Any other action type is logged and answered as done.
    if (type == "unhandledURLResponse") return store_fcup_response(conn, video, params, filter, followup);
    logger_log(raop->logger, LOGGER_INFO, "unknown action type (unhandled)");
    return true;
}

}  // namespace

bool http_sender_admitted(raop_conn *conn) {
    auto *control =
        static_cast<raop_conn *>(httpd_get_connection_by_type(conn->raop->httpd, CONNECTION_TYPE_RAOP, 1));
    // Only the first RAOP connection is compared: none at all admits, and so does that connection
    // itself or one from its address.
    return !control || control == conn || control->remote == conn->remote;
}

void http_handler_reverse(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    // Header values go through utils_log_text; a missing one shows as "(null)".
    auto header = [request](const char *name) {
        const char *value = http_request_get_header(request, name);
        return utils_log_text(value ? value : "(null)");
    };
    if (!sender_proven(conn)) {
        forbid(conn, request, response, "the client has not proven the PIN or password");
        return;
    }
    std::string purpose = header("X-Apple-Purpose");
    logger_log(raop->logger, LOGGER_INFO, "client requested reverse connection: %s; purpose: %s  \"%s\"",
               header("Connection").c_str(), header("Upgrade").c_str(), purpose.c_str());
    // Counted before typing: a refused connection keeps its type, so that its
    // requests are still parsed and FCUP requests never go to it.
    int count = httpd_count_connection_type(raop->httpd, CONNECTION_TYPE_EVENT) + 1;
    // The count includes this connection, so an existing EVENT connection makes it 2; the refused
    // connection then gets no status set here.
    if (count != 1) {
        logger_log(raop->logger, LOGGER_ERR, "multiple EVENT (PTTH) connections (%d) are forbidden", count);
        return;
    }
    conn->connection_type = CONNECTION_TYPE_EVENT;
    // The type is recorded both on the connection and in the server, so fcup_request can find it
    // by type.
    httpd_set_connection_type(raop->httpd, conn, CONNECTION_TYPE_EVENT);
    int socket_fd = httpd_get_connection_socket(raop->httpd, conn);
    if (socket_fd < 0) logger_log(raop->logger, LOGGER_ERR, "fcup_request failed to retrieve socket_fd from httpd");
    logger_log(raop->logger, LOGGER_DEBUG, "will use socket %d for %s connections", socket_fd, purpose.c_str());
    // The sender receives requests such as FCUP on this connection afterwards.
    http_response_init(response, "HTTP/1.1", 101, "Switching Protocols");
    http_response_add_header(response, "Connection", "Upgrade");
    http_response_add_header(response, "Upgrade", "PTTH/1.0");
}

void http_handler_server_info(raop_conn *conn, http_request_t *request, http_response_t *response,
                              char **response_data, int *response_datalen) {
    if (!raop_require_dnssd(conn, request, response)) return;
    std::string hwaddr = raop_hwaddr_airplay(conn->raop);
    plist_t dict = plist_new_dict();
    // A fixed value here, independent of the record's features word.
    plist_dict_set_item(dict, "features", plist_new_uint(639));
    plist_dict_set_item(dict, "macAddress", plist_new_string(hwaddr.c_str()));
    plist_dict_set_item(dict, "model", plist_new_string("AppleTV3,2"));
    plist_dict_set_item(dict, "osBuildVersion", plist_new_string("12B435"));
    plist_dict_set_item(dict, "protovers", plist_new_string("1.0"));
    plist_dict_set_item(dict, "srcvers", plist_new_string("220.68"));
    plist_dict_set_item(dict, "vv", plist_new_uint(2));
    plist_dict_set_item(dict, "deviceid", plist_new_string(hwaddr.c_str()));
    raop_plist_to_body(dict, true, response_data, response_datalen);
    http_response_add_header(response, "Content-Type", PLIST_XML_TYPE);
}

// The sender answers such a request with a POST /action of type "unhandledURLResponse" carrying
// the same FCUP_Response_URL and the fetched data.
std::string create_fcup_request(const char *url, int request_id, const char *apple_session_id) {
    plist_t headers = plist_new_dict();
    plist_dict_set_item(headers, "X-Playback-Session-Id", plist_new_string(apple_session_id));
    plist_dict_set_item(headers, "User-Agent", plist_new_string(FCUP_USER_AGENT));
    plist_t request = plist_new_dict();
    plist_dict_set_item(request, "FCUP_Response_ClientInfo", plist_new_uint(1));
    plist_dict_set_item(request, "FCUP_Response_ClientRef", plist_new_uint(40030004));
    plist_dict_set_item(request, "FCUP_Response_RequestID", plist_new_uint(static_cast<uint64_t>(request_id)));
    plist_dict_set_item(request, "FCUP_Response_URL", plist_new_string(url));
    plist_dict_set_item(request, "sessionID", plist_new_uint(1));
    plist_dict_set_item(request, "FCUP_Response_Headers", headers);
    // Only the root is held by plist_ptr; the nested dictionaries, set as items, are freed with
    // it.
    plist_ptr root(plist_new_dict());
    plist_dict_set_item(root.get(), "sessionID", plist_new_uint(1));
    plist_dict_set_item(root.get(), "type", plist_new_string("unhandledURLRequest"));
    plist_dict_set_item(root.get(), "request", request);
    return plist_xml(root.get());
}

int fcup_request(raop_conn *conn, const char *url, const char *apple_session_id, int request_id) {
    raop_server *raop = conn->raop;
    std::string body = create_fcup_request(url, request_id, apple_session_id);
    http_response_t *request = http_response_create();
    http_response_reverse_request_init(request, "POST", "/event", "HTTP/1.1");
    http_response_add_header(request, "X-Apple-Session-ID", apple_session_id);
    http_response_add_header(request, "Content-Type", PLIST_XML_TYPE);
    http_response_finish(request, body.data(), static_cast<int>(body.size()));
    int length = 0;
    const char *data = http_response_get_data(request, &length);
    // Copied before destroying the response, because data points into it.
    std::string bytes(data, static_cast<size_t>(length));
    http_response_destroy(request);
    // The server writes it as the sender reads; a sender that reads none of
    // them gets no more than the server lets wait.
    int slot = httpd_get_connection_slot_by_type(raop->httpd, CONNECTION_TYPE_EVENT, 1);
    // Only the first EVENT connection is used; no such connection and a -1 from the queue both end
    // in the first error.
    int queued = slot < 0 ? -1 : httpd_queue_data(raop->httpd, slot, bytes.data(), length);
    if (queued == -1) {
        logger_log(raop->logger, LOGGER_ERR, "fcup_request failed to retrieve socket_fd from httpd");
        return -1;
    }
    // Any other negative result means the queue limit would be passed.
    if (queued < 0) {
        logger_log(raop->logger, LOGGER_ERR,
                   "fcup_request: request of %d bytes refused, more than %d bytes would wait unread on the reverse "
                   "connection",
                   length, HTTPD_MAX_QUEUED_BYTES);
        return -1;
    }
    // The log copy is built only when debug output would show it.
    if (logger_get_level(raop->logger) >= LOGGER_DEBUG) {
        logger_log(raop->logger, LOGGER_DEBUG, "%s", log_lines(bytes).c_str());
    }
    logger_log(raop->logger, LOGGER_DEBUG, "fcup_request: queued Request of %d bytes on connection %d\n", length,
               slot);
    return 0;
}

void http_handler_play(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    logger_log(raop->logger, LOGGER_DEBUG, "http_handler_play");
    if (!sender_proven(conn)) {
        forbid(conn, request, response, "the client has not proven the PIN or password");
        return;
    }
    play_outcome outcome = play_outcome::failed;
    play_start start;
    // Kept as given and stored in the video; /action requests must repeat it.
    const char *session_id = http_request_get_header(request, "X-Apple-Session-ID");
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    if (!session_id) {
        logger_log(raop->logger, LOGGER_ERR, "Play request had no X-Apple-Session-ID");
    } else if (!data || datalen <= 0 || !has_binary_plist(request, "x-apple-binary-plist")) {
        logger_log(raop->logger, LOGGER_ERR, "Play request Content is not binary_plist (unsupported)");
    } else {
        char *header_str = nullptr;
        http_request_get_header_string(request, &header_str);
        logger_log(raop->logger, LOGGER_DEBUG, "request header:\n%s", header_str ? header_str : "");
        free(header_str);
        // A body that does not parse gives null and the outcome stays failed.
        plist_ptr root(raop_request_plist(conn, request));
        if (root) {
            hls_guard lock(raop->hls_lock);
            outcome = start_play(conn, root.get(), session_id, start);
        }
    }
    switch (outcome) {
    case play_outcome::forbidden: forbid(conn, request, response, "not the client playing the HLS video"); break;
    // Nothing more is sent now; the video reaches the player from the /action that stores its last
    // playlist.
    case play_outcome::fetching: break;
    case play_outcome::play:
        if (raop->callbacks.on_video_play) {
            // The play number from hand_over goes along with the location and position.
            raop->callbacks.on_video_play(raop->callbacks.cls, start.location.c_str(), start.position, start.play);
        }
        break;
    case play_outcome::failed:
        logger_log(raop->logger, LOGGER_ERR, "Could not find valid Plist Data for POST/play request, Unhandled");
        // Failed plays answer 400, close the connection and report
        // CONN_RESET_UNSUPPORTED_HLS_SOURCE.
        answer(request, response, 400, "Bad Request");
        http_response_set_disconnect(response, 1);
        if (raop->callbacks.conn_reset) raop->callbacks.conn_reset(raop->callbacks.cls, CONN_RESET_UNSUPPORTED_HLS_SOURCE);
        break;
    }
}

void http_handler_action(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    if (!sender_proven(conn)) {
        forbid(conn, request, response, "the client has not proven the PIN or password");
        return;
    }
    // Only the address whose /play made the current video may act on it.
    if (!hls_client_checked(conn, request, response)) return;
    auto bad_request = [&]() { answer(request, response, 400, "Bad Request"); };
    if (!http_request_get_header(request, "X-Apple-Session-ID")) {
        logger_log(raop->logger, LOGGER_ERR, "Play request had no X-Apple-Session-ID");
        return bad_request();
    }
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    if (!data || datalen <= 0 || !has_binary_plist(request, "apple-binary-plist")) {
        logger_log(raop->logger, LOGGER_INFO, "POST /action: did not receive expected plist from client");
        return bad_request();
    }
    plist_ptr root(raop_request_plist(conn, request));
    plist_t params = dict_item(root.get(), "params", PLIST_DICT);
    plist_text type_text = dict_text(root.get(), "type");
    // Without a params dictionary or a type text the answer is 400.
    if (!type_text.valid() || !params) return bad_request();
    std::string type(type_text.value);
    logger_log(raop->logger, LOGGER_DEBUG, "action type is %s", utils_log_text(type).c_str());

    // The filter callback runs before the table is locked.
    char *filter = nullptr;
    // Only for a master reply, judged by the sender's URL; the callback runs before hls_lock is
    // taken.
    if (type == "unhandledURLResponse" && raop->callbacks.on_video_master_playlist_filter &&
        dict_text(params, "FCUP_Response_URL").value.find("/master.m3u8") != std::string_view::npos) {
        raop->callbacks.on_video_master_playlist_filter(raop->callbacks.cls, &filter);
    }
    action_followup followup;
    bool done;
    {
        hls_guard lock(raop->hls_lock);
        done = run_action(conn, request, type, params, filter, followup);
    }
    // Every false outcome of run_action answers 400.
    if (!done) return bad_request();
    if (followup.removed_uuid && raop->callbacks.on_video_playlist_remove) {
        // The player is asked for its position without the lock; the table may change meanwhile,
        // so the position goes to every video with the removed uuid rather than to a slot.
        float position = raop->callbacks.on_video_playlist_remove(raop->callbacks.cls);
        hls_guard lock(raop->hls_lock);
        for (airplay_video *video : raop->hls_videos) {
            if (video && *followup.removed_uuid == get_playback_uuid(video)) {
                set_resume_position_seconds(video, position);
            }
        }
    }
    // The play that the last stored playlist made ready.
    if (followup.play && raop->callbacks.on_video_play) {
        raop->callbacks.on_video_play(raop->callbacks.cls, followup.play->location.c_str(), followup.play->position,
                                      followup.play->play);
    }
}

void http_handler_scrub(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    if (!hls_client_checked(conn, request, response)) return;
    // "/scrub?position=30" gives 30.0.
    double position = url_number(request);
    logger_log(raop->logger, LOGGER_DEBUG, "http_handler_scrub: got position = %.6f", position);
    logger_log(raop->logger, LOGGER_DEBUG, "**********************SCRUB %f ***********************", position);
    if (raop->callbacks.on_video_scrub) raop->callbacks.on_video_scrub(raop->callbacks.cls, static_cast<float>(position));
}

void http_handler_rate(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    if (!hls_client_checked(conn, request, response)) return;
    // "/rate?value=1.000000" gives 1.0; an unreadable value gives 0.
    double rate = url_number(request);
    logger_log(raop->logger, LOGGER_DEBUG, "http_handler_rate: got rate = %.6f", rate);
    if (raop->callbacks.on_video_rate) raop->callbacks.on_video_rate(raop->callbacks.cls, static_cast<float>(rate));
}

void http_handler_stop(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    if (!hls_client_checked(conn, request, response)) return;
    logger_log(raop->logger, LOGGER_INFO, "client HTTP request POST stop");
    {
        // A video whose playlists are still on their way is forgotten: the
        // ones that come later find no video, and it is never handed over.
        hls_guard lock(raop->hls_lock);
        // /play bumped hls_plays but hand_over has not copied it, so the playlists are still
        // arriving: with hls_plays 5 and hls_handed_over 4 the slot is cleared. A video already
        // handed over stays for resuming.
        if (raop->current_hls_video >= 0 && raop->hls_handed_over != raop->hls_plays) {
            logger_log(raop->logger, LOGGER_INFO, "HLS video stopped before its playlists came: it is not played");
            raop_clear_hls_slot(raop, raop->current_hls_video);
        }
    }
    if (raop->callbacks.on_video_stop) raop->callbacks.on_video_stop(raop->callbacks.cls);
}

std::string create_playback_info_plist_xml(const playback_info_record *info) {
    plist_ptr root(plist_new_dict());
    plist_dict_set_item(root.get(), "duration", plist_new_real(info->duration));
    plist_dict_set_item(root.get(), "position", plist_new_real(info->position));
    plist_dict_set_item(root.get(), "rate", plist_new_real(info->rate));
    plist_dict_set_item(root.get(), "readyToPlay", plist_new_uint(info->ready_to_play));
    plist_dict_set_item(root.get(), "playbackBufferEmpty", plist_new_uint(info->playback_buffer_empty));
    plist_dict_set_item(root.get(), "playbackBufferFull", plist_new_uint(info->playback_buffer_full));
    plist_dict_set_item(root.get(), "playbackLikelyToKeepUp", plist_new_uint(info->playback_likely_to_keep_up));
    plist_dict_set_item(root.get(), "loadedTimeRanges",
                        time_range_to_plist(info->loaded_time_ranges, info->num_loaded_time_ranges));
    plist_dict_set_item(root.get(), "seekableTimeRanges",
                        time_range_to_plist(info->seekable_time_ranges, info->num_seekable_time_ranges));
    return plist_xml(root.get());
}

void http_handler_playback_info(raop_conn *conn, http_request_t *request, http_response_t *response,
                                char **response_data, int *response_datalen) {
    raop_server *raop = conn->raop;
    if (!hls_client_checked(conn, request, response)) return;
    if (!raop->callbacks.on_video_acquire_playback_info) return;
    playback_info_record info = {};
    time_range loaded = {}, seekable = {};
    raop->callbacks.on_video_acquire_playback_info(raop->callbacks.cls, &info);
    // A duration of -1 signals that playback is finishing: the connection is closed and the video
    // reset with HLS_Shutdown.
    if (info.duration == -1.0) {
        logger_log(raop->logger, LOGGER_DEBUG, "playback_info not available (finishing)");
        http_response_set_disconnect(response, 1);
        raop_call_video_reset(raop, HLS_Shutdown);
        return;
    }
    // A position of -1 leaves the answer without a body.
    if (info.position == -1.0) {
        logger_log(raop->logger, LOGGER_DEBUG, "playback_info not available");
        return;
    }
    // One loaded range from the position to the end: position 30 and duration 120 give start 30,
    // duration 90. The locals live until the plist is built.
    loaded = {info.position, info.duration - info.position};
    seekable = {info.seek_start, info.seek_duration};
    info.num_loaded_time_ranges = 1;
    info.num_seekable_time_ranges = 1;
    info.loaded_time_ranges = &loaded;
    info.seekable_time_ranges = &seekable;
    raop_text_body(create_playback_info_plist_xml(&info), response_data, response_datalen);
    http_response_add_header(response, "Content-Type", PLIST_XML_TYPE);
}

void http_handler_get_property(raop_conn *conn, http_request_t *request, http_response_t *, char **, int *) {
    std::string_view url = http_request_get_url(request);
    logger_log(conn->raop->logger, LOGGER_DEBUG, "http_handler_get_property: %s (unhandled)",
               utils_log_text(url.substr(std::min<size_t>(12, url.size()))).c_str());
}

void http_handler_set_property(raop_conn *conn, http_request_t *request, http_response_t *response,
                               char **response_data, int *response_datalen) {
    raop_server *raop = conn->raop;
    // "/setProperty?actionAtItemEnd" gives "actionAtItemEnd", compared whole with the known names.
    std::string name = http_request_get_url(request) + strlen("/setProperty?");
    std::string logged = utils_log_text(name);
    logger_log(raop->logger, LOGGER_DEBUG, "http_handler_set_property: %s", logged.c_str());
    static const char *const known[] = {"actionAtItemEnd",    "selectedMediaArray", "reverseEndTime",
                                        "forwardEndTime",     "interstitialEvents", "textMarkupArray",
                                        "isInterestedInDateRange"};
    if (std::find_if(std::begin(known), std::end(known), [&](const char *k) { return name == k; }) ==
        std::end(known)) {
        logger_log(raop->logger, LOGGER_DEBUG, "property %s is unknown, unhandled", logged.c_str());
        // An unknown name gets an empty body; a known one a plist with errorCode 0.
        http_response_add_header(response, "Content-Length", "0");
        return;
    }
    logger_log(raop->logger, LOGGER_DEBUG, "property %s is known but unhandled", logged.c_str());
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "errorCode", plist_new_uint(0));
    raop_plist_to_body(root, true, response_data, response_datalen);
    http_response_add_header(response, "Content-Type", PLIST_XML_TYPE);
}

void http_handler_hls(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                      int *response_datalen) {
    raop_server *raop = conn->raop;
    // Stored playlists are served only to a peer on the loopback address.
    if (!is_loopback(conn->remote)) {
        forbid(conn, request, response, "playlists go only to the local player");
        return;
    }
    std::string url = http_request_get_url(request);
    std::string logged_url = utils_log_text(url);
    std::string body;
    {
        hls_guard lock(raop->hls_lock);
        if (raop->current_hls_video < 0) {
            logger_log(raop->logger, LOGGER_ERR, "airplay_video playlist  not found");
            answer(request, response, 404, "Not Found");
            return;
        }
        // Such a request is logged and keeps the default response.
        if (http_request_get_header(request, "Upgrade")) {
            char *header_str = nullptr;
            http_request_get_header_string(request, &header_str);
            logger_log(raop->logger, LOGGER_INFO, "%s\nhls upgrade request declined", header_str ? header_str : "");
            free(header_str);
            return;
        }
        airplay_video *video = current_video(raop);
        if (!video) {
            answer(request, response, 404, "Not Found");
            return;
        }
        // Only the exact path names the master; any other path is looked up as a media playlist.
        if (url == "/master.m3u8") {
            body = get_master_playlist(video);
            if (body.empty()) logger_log(raop->logger, LOGGER_ERR, "requested master playlist %s not found", logged_url.c_str());
        } else {
            int count = 0;
            float duration = 0.0f;
            const std::string *playlist = get_media_playlist(video, &count, &duration, url);
            if (!playlist) {
                logger_log(raop->logger, LOGGER_ERR, "requested media playlist %s not found", logged_url.c_str());
            } else if (auto expanded = adjust_yt_condensed_playlist(*playlist, count)) {
                body = std::move(*expanded);
                logger_log(raop->logger, LOGGER_INFO, "Requested media_playlist %s has %5d chunks, total duration %9.3f secs",
                           logged_url.c_str(), count, static_cast<double>(duration));
            } else {
                logger_log(raop->logger, LOGGER_ERR, "requested media playlist %s rejected (invalid YT-EXT-CONDENSED-URL)",
                           logged_url.c_str());
            }
        }
    }
    // The player fetches web addresses only; a media playlist handed over by
    // address is judged by the player itself.
    if (std::string_view foreign = hls_address_foreign_in(body); !foreign.empty()) {
        // The whole body is scanned, master included; one foreign address empties it, so the
        // answer is 404.
        logger_log(raop->logger, LOGGER_ERR,
                   "HLS video refused: its playlist %s names the address %s, which is not a web address",
                   logged_url.c_str(), utils_log_text(std::string(foreign.substr(0, 200))).c_str());
        body.clear();
    }
    // The headers below go on both answers; a 404 gets no body or content type.
    if (body.empty()) answer(request, response, 404, "Not Found");
    http_response_add_header(response, "Access-Control-Allow-Headers", "Content-type");
    http_response_add_header(response, "Access-Control-Allow-Origin", "*");
    http_response_add_header(response, "Date", gmt_time_string());
    if (body.empty()) return;
    http_response_add_header(response, "Content-Type", "application/x-mpegURL; charset=utf-8");
    raop_text_body(body, response_data, response_datalen);
}
