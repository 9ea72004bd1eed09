#pragma once
// The protocol engine's instance and public API. The receiver program creates
// one raop_server, configures it, starts its HTTP/RTSP server and attaches the
// service record; the engine reaches the program only through the callback
// record below and the log callback.
#include "attempt_limit.h"
#include "logger.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct httpd_s httpd_t;
typedef struct pairing_s pairing_t;
struct dnssd_service;
typedef struct raop_ntp_s raop_ntp_t;
struct airplay_video;

// HLS videos the engine keeps at once.
#define MAX_AIRPLAY_VIDEO 10

// One decrypted access unit of the mirror stream, in start-code form; lives
// for the duration of the video_process call.
struct video_frame_info {
    uint8_t is_h265;
    int32_t nal_count;
    unsigned char *data;
    int32_t data_len;
    uint64_t ntp_time_local;   // receiver clock, 0 while unknown
    uint64_t ntp_time_remote;  // the sender's re-based clock, nanoseconds
};

// One decrypted audio payload; lives for the duration of the audio_process call.
struct audio_frame_info {
    unsigned char *data;
    uint8_t ct;
    int32_t data_len;
    uint64_t ntp_time_local;
    uint64_t ntp_time_remote;
    uint32_t rtp_time;
    uint16_t seqnum;
};
// What the program reports of the HLS player for GET /playback-info; filled by
// on_video_acquire_playback_info on the handler's stack.
struct time_range {
    double start;
    double duration;
};
struct playback_info_record {
    double duration;  // seconds; -1 when the video has finished
    double position;  // seconds; -1 when unknown
    double seek_start;
    double seek_duration;
    float rate;
    uint8_t ready_to_play;
    uint8_t playback_buffer_empty;
    uint8_t playback_buffer_full;
    uint8_t playback_likely_to_keep_up;
    int num_loaded_time_ranges;    // set by the handler
    int num_seekable_time_ranges;  // set by the handler
    time_range *loaded_time_ranges;
    time_range *seekable_time_ranges;
};

// Why the engine asks the program to reset its video (video_reset slot).
typedef enum reset_type_e {
    NoHold = 0,               // a new client took over the server
    RTP_Shutdown = 1,         // the mirror stream ended
    HLS_Shutdown = 2,         // HLS playback ended or became unavailable
    HLS_eos = 3,              // an HLS video reached its end
    on_video_play = 4,        // never passed by the engine
    RTP_to_HLS_Shutdown = 5,  // the mirror stream ended for a switch to HLS playback
} reset_type_t;

// Why a connection was lost (conn_reset slot).
typedef enum conn_reset_reason_e {
    CONN_RESET_CONNECTION_LOST = 1,
    CONN_RESET_UNSUPPORTED_HLS_SOURCE = 2,
} conn_reset_reason;

// Slot 0 is passed first to every callback; every slot but audio_process and
// video_process may be empty (null), and the engine then skips the call.
struct raop_callback_set {
    void *cls;
    void (*audio_process)(void *cls, raop_ntp_t *ntp, audio_frame_info *data);
    void (*video_process)(void *cls, raop_ntp_t *ntp, video_frame_info *data);
    void (*video_pause)(void *cls);
    void (*video_resume)(void *cls);
    void (*conn_feedback)(void *cls);
    void (*conn_reset)(void *cls, int reason);
    void (*video_reset)(void *cls, reset_type_t reset_type);
    // Codec 1 H.264, 2 H.265; a negative result tells that the codec was refused.
    int (*video_set_codec_and_size)(void *cls, int codec, int src_width, int src_height, int x_offset, int y_offset,
                                    int width, int height);
    void (*conn_init)(void *cls);
    void (*conn_destroy)(void *cls);
    void (*audio_flush)(void *cls);
    void (*video_flush)(void *cls);
    double (*audio_set_client_volume)(void *cls);
    void (*audio_set_volume)(void *cls, float volume);
    void (*audio_set_metadata)(void *cls, const void *buffer, int buflen);
    void (*audio_set_coverart)(void *cls, const void *buffer, int buflen);
    void (*audio_stop_coverart_rendering)(void *cls);
    void (*audio_remote_control_id)(void *cls, const char *dacp_id, const char *active_remote);
    void (*audio_set_progress)(void *cls, uint32_t *start, uint32_t *curr, uint32_t *end);
    void (*audio_get_format)(void *cls, unsigned char *ct, unsigned short *spf, bool *usingScreen, bool *isMedia,
                             uint64_t *audioFormat);
    void (*mirror_stream_active)(void *cls, int active);
    void (*report_client_request)(void *cls, char *deviceid, char *model, char *name, bool *admit);
    void (*display_pin)(void *cls, char *pin);
    void (*register_client)(void *cls, const char *device_id, const char *pk_str, const char *name);
    bool (*check_register)(void *cls, const char *pk_str);
    const char *(*passwd)(void *cls, int *len);
    void (*export_dacp)(void *cls, const char *active_remote, const char *dacp_id);
    // play: the /play that made the video current (hls_plays then); the
    // end of its player is reported with it (raop_handle_eos).
    void (*on_video_play)(void *cls, const char *location, const float start_position, uint64_t play);
    void (*on_video_scrub)(void *cls, const float position);
    void (*on_video_rate)(void *cls, const float rate);
    void (*on_video_stop)(void *cls);
    void (*on_video_acquire_playback_info)(void *cls, playback_info_record *playback_info);
    float (*on_video_playlist_remove)(void *cls);
    void (*on_video_master_playlist_filter)(void *cls, char **filter);
};
typedef struct raop_callback_set raop_callback_set;

// The engine instance. Settings are written before the server starts and
// only read afterwards; the request handlers that change the shared fields
// all run on the HTTP server thread.
struct raop_server {
    raop_callback_set callbacks;
    logger_t *logger;
    pairing_t *pairing;
    httpd_t *httpd;
    dnssd_service *dnssd;
    unsigned short port;
    unsigned short timing_lport;
    unsigned short control_lport;
    unsigned short data_lport;
    unsigned short mirror_data_lport;
    uint16_t width;
    uint16_t height;
    uint8_t refreshRate;
    uint8_t maxFPS;
    uint8_t overscanned;
    uint8_t clientFPSdata;
    uint32_t audio_delay_micros;
    uint16_t pin;
    uint8_t use_pin;
    char pk_hex[65];
    uint8_t hls_support;
    uint8_t server_info_seen;
    const char *lang_audio;
    const char *lang_system;
    const char *lang_subtitles;
    // The largest picture width and height the program's HLS player decodes
    // (0: not told); a master's variants above it are left out.
    unsigned hls_picture_cap = 0;
    // Password state shared by all connections (SETUP's Digest check): the
    // hexadecimal nonce of the last challenge (empty for none), the random
    // password (four digits, NUL, the device ID it was made for; empty for
    // none), and failures or showings of it.
    std::string nonce;
    std::string random_pw;
    uint8_t auth_count;
    // Failed checks of a fixed password per client address.
    attempt_limit password_attempts;
    // The HLS videos (slots 0-9), the index of the current one (-1 for none)
    // and the address whose /play made the current one. The handlers use
    // them on the server thread, raop_handle_eos on the program's main
    // thread: hls_lock guards them and the count of /play requests that made
    // a video current, and is never held while a callback runs.
    std::mutex hls_lock;
    airplay_video *hls_videos[MAX_AIRPLAY_VIDEO] = {};
    int current_hls_video = -1;
    std::vector<unsigned char> hls_client;
    uint64_t hls_plays = 0;
    // hls_plays when the current video was last handed to the program; behind
    // it while the video's playlists are still fetched.
    uint64_t hls_handed_over = 0;
};
typedef struct raop_server raop_server;

raop_server *raop_init(raop_callback_set *callbacks);
int raop_init2(raop_server *raop, int nohold, const char *device_id, const char *keyfile);
void raop_destroy(raop_server *raop);
int raop_is_running(raop_server *raop);

void raop_set_log_level(raop_server *raop, int level);
void raop_set_log_callback(raop_server *raop, logger_callback_t callback, void *cls);
// 0 accepted, -1 unknown name, 1 value out of range.
int raop_set_plist(raop_server *raop, const char *plist_item, const uint32_t value);
void raop_set_port(raop_server *raop, unsigned short port);
unsigned short raop_get_port(raop_server *raop);
void raop_set_udp_ports(raop_server *raop, unsigned short port[3]);
void raop_set_tcp_ports(raop_server *raop, unsigned short port[2]);
void *raop_get_callback_cls(raop_server *raop);
void raop_set_dnssd(raop_server *raop, dnssd_service *dnssd);
void raop_set_lang(raop_server *raop, const char *lang_audio, const char *lang_subtitles, const char *lang_system);
// The picture cap of the program's HLS player (width and height, pixels).
void raop_set_hls_picture_cap(raop_server *raop, unsigned side);

// 1 started, 0 already running, -1 socket error, -2 listen error, -3 the port
// is taken (HTTPD_PORT_TAKEN).
int raop_start_httpd(raop_server *raop, unsigned short *port);
void raop_stop_httpd(raop_server *raop);
void raop_remove_known_connections(raop_server *raop);
void raop_remove_hls_connections(raop_server *raop);
// Destroys the HLS video in slot index (0-9), or every one for a negative index.
void raop_destroy_airplay_video(raop_server *raop, int index);
// Empties slot index (0-9); the caller holds hls_lock.
void raop_clear_hls_slot(raop_server *raop, int index);
// Whether /play `play` (as on_video_play gave it) made the current video,
// no later /play another one.
bool raop_video_current(raop_server *raop, uint64_t play);
// The video of /play `play` (as on_video_play gave it) reached its end:
// destroys the current video (all of them when none is current) and asks the
// program for video reset HLS_eos. When a later /play made another video
// current, the end is that of an earlier one, whose player only waits to be
// replaced: nothing is destroyed or reset, and the answer is false.
bool raop_handle_eos(raop_server *raop, uint64_t play);

// "AVC", "HEVC", "VP9", "AV1"; null for any other index.
const char *get_codec_string(unsigned int index);

// Nanoseconds on the receiver's real-time clock, and the one-time clock set-up
// of the timing module.
uint64_t get_local_time();
void ntp_global_init();
