#pragma once
// The HLS playlist store: one airplay_video per video an AirPlay sender asked
// to play, with the playlists the sender handed over in its answers to FCUP
// requests, and the text work on them (language choice, URI rewriting to the
// receiver's own address, variant filtering, condensed media playlists).
// Every playlist is the sender's text: every value read from it stays within
// its buffer and a value that does not fit counts as absent. Used by the HLS
// request handlers on the HTTP server thread; the table of videos in
// raop_server is guarded by its own lock.
#include "logger.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct raop_server;

// What one video may hold: its master as stored (rewritten for the local
// player), its media URIs and its media playlists. A real long video with
// many variants holds a few MiB; a playlist request carries up to 4 MiB, so
// a master and several full-size media playlists still fit. The same bound
// applies to a condensed media playlist once expanded.
constexpr size_t HLS_VIDEO_MAX_BYTES = 16 * 1024 * 1024;
// Media URIs of one master (its renditions and variants); real masters name
// a few dozen, and each URI costs one FCUP round trip.
constexpr size_t HLS_MAX_MEDIA_URIS = 1000;
// Renditions (EXT-X-MEDIA lines) of one master, with or without a URI. Real
// masters list tens to a few hundred (audio tracks and subtitles in a few
// groups); each one is work of the language choice.
constexpr size_t HLS_MAX_RENDITIONS = 1000;

// One media playlist URI of the master playlist.
struct media_item {
    std::string uri;                      // as the master playlist had it
    std::optional<std::string> playlist;  // none until the sender delivered it
    int num = 0;                          // its own index, or the earlier entry with the same URI
    int count = 0;                        // "#EXTINF:" segments
    float duration = 0.0f;                // seconds, the sum of the segments
};

struct airplay_video {
    raop_server *raop = nullptr;
    std::string apple_session_id;
    std::string playback_uuid;
    std::string uri_prefix;        // the sender's location before "/master.m3u8"
    std::string local_uri_prefix;  // "http://localhost:<port>"
    std::string playback_location;
    // ':'-separated lists, the server's.
    const char *lang_audio = nullptr;
    const char *lang_subtitles = nullptr;
    const char *lang_system = nullptr;
    int next_uri = 0;
    int fcup_request_id = 0;
    float start_position_seconds = 0.0f;
    float resume_position_seconds = 0.0f;
    std::string master_playlist;
    std::vector<media_item> media_data_store;
};

airplay_video *airplay_video_init(raop_server *raop, unsigned short port, const char *lang_audio,
                                  const char *lang_subtitles, const char *lang_system);
void airplay_video_destroy(airplay_video *video);

void set_apple_session_id(airplay_video *video, std::string_view text);
void set_playback_uuid(airplay_video *video, std::string_view text);
void set_uri_prefix(airplay_video *video, std::string_view text);
void set_playback_location(airplay_video *video, std::string_view text);
// Null for a missing video; a text never set is empty.
const char *get_apple_session_id(const airplay_video *video);
const char *get_playback_uuid(const airplay_video *video);
const char *get_playback_location(const airplay_video *video);
const char *get_uri_prefix(const airplay_video *video);
const char *get_uri_local_prefix(const airplay_video *video);
const std::string &get_master_playlist(const airplay_video *video);
int get_num_media_uri(const airplay_video *video);
// The total duration: that of media entry 0, 0 without entries.
float get_duration(const airplay_video *video);
float get_start_position_seconds(const airplay_video *video);
float get_resume_position_seconds(const airplay_video *video);
void set_start_position_seconds(airplay_video *video, float seconds);
void set_resume_position_seconds(airplay_video *video, float seconds);
int get_next_media_uri_id(const airplay_video *video);
void set_next_media_uri_id(airplay_video *video, int num);
// Increments the FCUP request counter and returns it (1, 2, ...).
int get_next_FCUP_RequestID(airplay_video *video);

void store_master_playlist(airplay_video *video, std::string master);
// Bytes the video holds: its master, media URIs and media playlists.
size_t get_stored_bytes(const airplay_video *video);

// What a master holds and would cost the video, counted without building
// anything.
struct master_measure {
    size_t renditions = 0;    // lines with a TYPE attribute, as the language choice reads them
    size_t media_uris = 0;    // entries of its media URI table
    size_t stored_bytes = 0;  // the master with the URI prefix rewritten to the local one, and its URIs
};
// Whether a master may replace what the video holds: its renditions, its
// media URIs and its stored size against their limits, checked in that
// order. Linear in the master and its URI prefix; allocates nothing.
enum class master_fit { fits, too_many_renditions, too_many_uris, too_large };
master_fit check_master_playlist(const airplay_video *video, std::string_view master, master_measure *measure);

// Every occurrence of the prefix in the master text starts one URI, running up
// to and including the next "m3u8". 0 on success, -1 when the prefix does not
// occur, 1 when an occurrence has no "m3u8" behind it (the table is then empty).
int create_media_uri_table(std::string_view uri_prefix, std::string_view master, std::vector<std::string> &table);
// One entry per URI, each with no playlist and its own index as number.
void create_media_data_store(airplay_video *video, std::vector<std::string> table);
void destroy_media_data_store(airplay_video *video);
// -1 number outside the store, -2 entry already has a playlist, 1 duplicate
// URI of an earlier entry (the text is dropped), -3 the text would take the
// video past HLS_VIDEO_MAX_BYTES (nothing stored), 0 stored.
int store_media_playlist(airplay_video *video, std::string playlist, int count, float duration, bool endlist,
                         int num);
// The playlist of the first entry whose URI contains the URL, following its
// number; null when none.
const std::string *get_media_playlist(const airplay_video *video, int *count, float *duration, std::string_view url);
// Null when out of range.
const char *get_media_uri_by_num(const airplay_video *video, int num);

// Number of "#EXTINF:" segments; the sum of their durations, and whether
// "#EXT-X-ENDLIST" follows the last segment's tag.
int analyze_media_playlist(std::string_view playlist, float *duration, bool *endlist);
// Every occurrence of uri_prefix replaced by local_prefix.
std::string adjust_master_playlist(std::string_view master, std::string_view uri_prefix,
                                   std::string_view local_prefix);
// Chooses the audio and subtitle renditions for the video's languages and
// rewrites the master text in place when a choice changes it. False when an
// EXT-X-MEDIA TYPE is none of AUDIO, SUBTITLES, VIDEO, CLOSED-CAPTIONS.
bool select_master_playlist_language(const airplay_video *video, std::string &master);
// Whether a wanted language selects an available one: equal, or the
// available one continues with "-" (letter case ignored, "_" taken as "-").
bool match_hls_language(std::string_view wanted, std::string_view available);
// Drops the variants the filter text ("AVC:1080,720;HEVC:2160" and so on)
// excludes. False when there is no filter text.
bool filter_master_playlist(std::string &master, const char *filter, logger_t *logger);
// What thin_master_playlist did with the master's variants (EXT-X-STREAM-INF).
struct variant_thinning {
    size_t kept = 0;
    size_t left_out = 0;
};
// Leaves out the variants that the receiver's player would refuse, so that it
// chooses among the rest: those whose RESOLUTION is wider or higher than cap
// pixels (0: not judged), or whose CODECS name a video codec other than H.264
// (avc1, avc3, and Dolby Vision's dva1, dvav) and H.265 (hvc1, hev1, dvh1,
// dvhe); the player stops every other video codec. Of a master whose
// variants offer both, the H.264 variants stay: playbin3's HLS demuxer fails
// when it switches from one to the other; H.264 costs the software decoder
// less, and the HEVC variants of apps' masters are their HDR ones, which the
// sink would show without tone mapping. The family is chosen among the
// variants only; I-frame variants of the other one leave. A variant leaves
// with its URI line (a line of white space is none); I-frame variants are
// judged the same way. A variant that names neither family stays: the
// player's decoder guard judges what it brings. One info line tells how
// many were left out and why the first was. Linear in the master.
variant_thinning thin_master_playlist(std::string &master, unsigned cap, logger_t *logger);
// The expanded form of a "#YT-EXT-CONDENSED-URL" playlist, a copy of any
// other, none for an invalid condensed playlist or one whose expansion would
// pass HLS_VIDEO_MAX_BYTES.
std::optional<std::string> adjust_yt_condensed_playlist(std::string_view playlist, int count);

// The value of the attribute ("NAME=") in an HLS tag line, quoted or not;
// false when absent or when it does not fit into out_size bytes with its NUL.
bool get_attr_value(std::string_view line, std::string_view attribute, char *out, size_t out_size);
// 60 when the avc1 level (the hexadecimal pair at the tenth character) is 42
// or more, else 30.
int deduce_h264_fps(std::string_view codec);
