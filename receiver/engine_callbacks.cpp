#include "engine_callbacks.h"

#include "audio_metadata.h"
#include "hls_playback.h"
#include "logger.h"
#include "options.h"
#include "stream_dumps.h"
#include "taviro.h"
#include "utils.h"
#include "vantorel_status.h"
#include "audio_renderer.h"
#include "mux_renderer.h"
#include "video_renderer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

static std::atomic<int64_t> remote_clock_offset{0};
static std::mutex register_lock;

static void conn_init(void *) {
    int n = ++open_connections;
    log(LOGGER_DEBUG, "Open connections: %i", n);
}

static void video_reset(void *, reset_type_t type);

static void conn_destroy(void *) {
    int n = --open_connections;
    log(LOGGER_DEBUG, "Open connections: %i", n);
    if (n == 0) {
        // A sender that vanished without TEARDOWN (or whose mirror connection
        // broke before the watchdog closed the rest) ends its mirroring as at
        // TEARDOWN when embedded: the control center would otherwise go on
        // showing a session that no longer exists. Standalone keeps the last
        // picture; a receiver that shuts down (no rebuild follows) leaves the
        // pipeline to its clean-up.
        if (vantorel_embedded() && use_video && relaunch_video && video_renderer_mirror_in_use()) {
            video_reset(nullptr, RTP_Shutdown);
        }
        vantorel_is_ipad.exchange(0);
        remote_clock_offset = 0;
        if (use_audio) audio_renderer_stop();
        if (!dacpfile.empty()) remove(dacpfile.c_str());
        if (mux_to_file) mux_renderer_stop();
    }
}

static void conn_feedback(void *) { missed_feedback = 0; }

// The receiver's clock runs ahead of the sender's by this much; fixed by the
// first frame after a start or reset.
static uint64_t presentation_offset(uint64_t ntp_time_local, uint64_t ntp_time_remote) {
    int64_t offset = remote_clock_offset.load();
    if (offset == 0) {
        uint64_t local = ntp_time_local ? ntp_time_local : get_local_time();
        offset = static_cast<int64_t>(local - ntp_time_remote);
        int64_t expected = 0;
        if (!remote_clock_offset.compare_exchange_strong(expected, offset)) offset = expected;
    }
    return static_cast<uint64_t>(offset);
}

static void audio_process(void *, raop_ntp_t *, audio_frame_info *data) {
    dump_audio_frame(data->data, data->data_len);
    if (mux_to_file) mux_renderer_push_audio(data->data, data->data_len, data->ntp_time_remote);
    if (!use_audio) return;
    uint64_t time = data->ntp_time_remote + presentation_offset(data->ntp_time_local, data->ntp_time_remote);
    audio_progress_frame(data->ct, data->rtp_time);
    switch (data->ct) {
    case 4:
    case 8:
        time += static_cast<uint64_t>(audio_delay_aac);
        break;
    case 2:
        time += static_cast<uint64_t>(audio_delay_alac);
        break;
    default:
        break;
    }
    int len = data->data_len;
    unsigned short seqnum = data->seqnum;
    audio_renderer_render_buffer(data->data, &len, &seqnum, &time);
}

static void video_process(void *, raop_ntp_t *, video_frame_info *data) {
    dump_video_frame(data->data, data->data_len);
    if (mux_to_file) mux_renderer_push_video(data->data, data->data_len, data->ntp_time_remote);
    if (!use_video) return;
    presentation_offset(data->ntp_time_local, data->ntp_time_remote);
    // A frame that lies before the pipeline's base time moves the shared
    // offset forward by the shortfall, and is presented again.
    for (int attempt = 0; attempt < 10; attempt++) {
        uint64_t time = data->ntp_time_remote + static_cast<uint64_t>(remote_clock_offset.load());
        int len = data->data_len;
        int nal_count = data->nal_count;
        uint64_t shortfall = video_renderer_render_buffer(data->data, &len, &nal_count, &time);
        if (shortfall == 0) break;
        log(LOGGER_INFO, "adjust timestamps by %8.6f secs", static_cast<double>(shortfall) / 1e9);
        remote_clock_offset += static_cast<int64_t>(shortfall);
    }
}

static int video_set_codec_and_size(void *, int codec, int src_width, int src_height, int x, int y, int width,
                                    int height) {
    if (mux_to_file) mux_renderer_choose_video_codec(codec == 2);
    if (!use_video) return 0;
    return video_renderer_choose_codec_and_size(false, codec == 2, src_width, src_height, x, y, width, height);
}

static void video_pause(void *) {
    if (use_video) video_renderer_pause();
}

static void video_resume(void *) {
    if (use_video) video_renderer_resume();
}

static void video_flush(void *) {
    if (use_video) video_renderer_flush();
}

static void audio_flush(void *) {
    if (use_audio) audio_renderer_flush();
}

static void audio_set_volume(void *, float volume) {
    if (!use_audio) return;
    double gain = audio_volume_to_gain(volume);
    audio_renderer_set_volume(gain);
    if (use_video) video_renderer_hls_set_volume(gain);
}

static void audio_get_format(void *, unsigned char *ct, unsigned short *spf, bool *using_screen, bool *is_media,
                             uint64_t *audio_format) {
    log(LOGGER_INFO, "ct=%d spf=%d usingScreen=%d isMedia=%d  audioFormat=0x%lx", *ct, *spf, *using_screen, *is_media,
        static_cast<unsigned long>(*audio_format & 0xffffffffu));
    dump_audio_format(*ct);
    if (use_audio) audio_renderer_start(ct);
    audio_metadata_write_placeholders();
    if (mux_to_file) mux_renderer_choose_audio_codec(*ct);
}

static void conn_reset(void *, int reason) {
    switch (reason) {
    case 1: log(LOGGER_INFO, "*** ERROR lost connection with client (network problem?)"); break;
    case 2: log(LOGGER_INFO, "*** ERROR Unsupported HLS streaming source: (exit attempt to stream)"); break;
    default: break;
    }
    if (!nofreeze) close_window = false;
    reset_httpd = true;
    relaunch_video = true;
    reset_loop = true;
}

// Forgets the HLS address waiting for the player and every HLS video of the engine.
static void drop_hls_videos() {
    if (!hls_support) return;
    {
        std::lock_guard lock(url_lock);
        url.clear();
    }
    raop_destroy_airplay_video(raop, -1);
}

static void video_reset(void *, reset_type_t type) {
    switch (type) {
    case 0:  // NoHold: a new client took over the server
        log(LOGGER_DEBUG, "video_reset: type = NoHold");
        drop_hls_videos();
        [[fallthrough]];
    case 3:  // HLS_eos
        log(LOGGER_DEBUG, "video_reset: type= HLS_eos");
        if (use_video) {
            video_renderer_stop();
            video_renderer_destroy();
            init_video_renderer();
            close_window = false;
        }
        preserve_connections = false;
        break;
    case 5:  // RTP_to_HLS_Shutdown
        log(LOGGER_DEBUG, "video_reset: type = RTP_to_HLS_Shutdown");
        preserve_connections = true;
        [[fallthrough]];
    case 1:  // RTP_Shutdown
        log(LOGGER_DEBUG, "video_reset: type = RTP_Shutdown");
        stop_video();
        break;
    case 2:  // HLS_Shutdown
        log(LOGGER_DEBUG, "video_reset: type = HLS_Shutdown");
        stop_video();
        drop_hls_videos();
        raop_remove_hls_connections(raop);
        preserve_connections = true;
        break;
    case 4:  // on_video_play
        log(LOGGER_DEBUG, "video_reset: type = on_video_play");
        reset_loop = true;
        return;
    default:
        return;
    }
    remote_clock_offset = 0;
    relaunch_video = true;
    reset_loop = true;
}

// The music session ended: its cover-art picture goes, and the main loop
// rebuilds.
static void audio_stop_coverart_rendering(void *) {
    if (!render_coverart) return;
    log(LOGGER_DEBUG, "video_reset: type = RTP_Shutdown");
    stop_video();
    remote_clock_offset = 0;
    relaunch_video = true;
    reset_loop = true;
}

static double audio_set_client_volume(void *) { return current_volume.load(); }

double audio_volume_to_gain(float v) {
    // The slider fraction f and the volume reported back to the client; mute
    // and the bottom of the scale play nothing, but are logged like any other.
    float f = 0.0f;
    double reported = v;
    if (v == -144.0f) {
        current_volume = -144.0;
    } else if (v < -30.0f) {
        log(LOGGER_ERR, " invalid AirPlay volume %f < -30.0, use -30.0", v);
        reported = -30.0;
        current_volume = -30.0;
    } else if (v > 0.0f) {
        log(LOGGER_ERR, " invalid AirPlay volume %f > 0.0, use 0.0", v);
        f = 1.0f;
        reported = 0.0;
        current_volume = 0.0;
    } else {
        f = (v + 30.0f) / 30.0f;
        current_volume = v;
    }
    double gain = 0.0;
    if (f != 0.0f) {
        double level = db_low + (db_high - db_low) * f;
        if (taper_volume) level = std::max(db_high + 10.0 * (log10(f) / 0.3010299956639812), level);
        gain = pow(10.0, level * 0.05);
    }
    log(LOGGER_INFO, "AirPlay volume %.1f dB (slider %.0f%%): GStreamer volume %.3f", reported, 100.0 * f, gain);
    return gain;
}

static void report_client_request(void *, char *deviceid, char *model, char *name, bool *admit) {
    log(LOGGER_INFO, "connection request from %s (%s) with deviceID = %s\n",
        utils_log_text(name ? name : "(null)").c_str(), utils_log_text(model ? model : "(null)").c_str(),
        utils_log_text(deviceid ? deviceid : "(null)").c_str());
    std::string id = deviceid ? deviceid : "";
    if (restrict_clients) {
        *admit = false;
        for (const auto &allowed : allowed_clients) {
            if (allowed == id) {
                *admit = true;
                break;
            }
        }
        if (!*admit) {
            log(LOGGER_INFO,
                "client connections have been restricted to those with listed deviceID,\n"
                "use \"-allow %s\" to allow this client to connect.\n",
                utils_log_text(id).c_str());
        }
    } else {
        *admit = true;
    }
    for (const auto &blocked : blocked_clients) {
        if (blocked == id) {
            *admit = false;
            log(LOGGER_INFO, "*** attempt to connect by blocked client (clientID %s): DENIED\n", id.c_str());
            break;
        }
    }
    if (*admit && use_video) {
        vantorel_is_ipad.exchange(model && strncmp(model, "iPad", 4) == 0 ? 1 : 0);
        video_renderer_set_device_model(model, name);
    }
}

std::string create_pin_display(const char *pin) {
    static const char palette[] = " 8dbPYo\".";
    static const char *const glyphs[10][8] = {
        {"0821111380", "2114005113", "1110000111", "1110000111", "1110000111", "1110000111", "5113002114", "0751111470"},
        {"0002111000", "0021111000", "0000111000", "0000111000", "0000111000", "0000111000", "0000111000", "0011111110"},
        {"0811112800", "2114005113", "0000000111", "0000082114", "0862111470", "2114700000", "1117000000", "1111111111"},
        {"0821111380", "2114005113", "0000082114", "0000111170", "0000075130", "1110000111", "5113002114", "0751111470"},
        {"0000211110", "0001401110", "0021401110", "0214001110", "2110001110", "1111111111", "0000001110", "0000001110"},
        {"1111111110", "1110000000", "1110000000", "1112111380", "0000075113", "0000000111", "5113002114", "0711114700"},
        {"0821111380", "2114005113", "1110000000", "1112111380", "1114075113", "1110000111", "5113002114", "0751111470"},
        {"1111111111", "0000002114", "0000021140", "0000211400", "0002114000", "0021140000", "0211400000", "2114000000"},
        {"0831111280", "2114002114", "5113802114", "0751111170", "8214775138", "1110000111", "5113002114", "0751111470"},
        {"0821111380", "2114005113", "1110000111", "5113802111", "0751114111", "0000000111", "5113002114", "0751111470"},
    };
    if (!pin || !*pin) return {};
    for (const char *p = pin; *p; p++) {
        if (*p < '0' || *p > '9') return {};
    }
    std::string picture = "\n";
    for (int row = 0; row < 8; row++) {
        picture += std::string(10, ' ');
        for (const char *p = pin; *p; p++) {
            for (const char *cell = glyphs[*p - '0'][row]; *cell; cell++) picture += palette[*cell - '0'];
            picture += "   ";
        }
        picture += '\n';
    }
    picture += '\n';
    return picture;
}

static void display_pin(void *, char *pin) {
    // Embedded, the control center shows the PIN and logs every other line
    // of ours, so only the status line carries it. A fixed PIN stays out of
    // the log in any case.
    if (vantorel_embedded()) {
        vantorel_status_line("VANTOREL|PIN|%s\n", pin);
        return;
    }
    if (::pin > 9999) return;
    std::string picture = create_pin_display(pin);
    if (picture.empty()) {
        log(LOGGER_ERR, "create_pin_display could not create pin image");
    } else {
        log(LOGGER_INFO, "%s\n", picture.c_str());
    }
}

static const char *passwd(void *, int *len) {
    if (pin_pw == 2) {
        *len = static_cast<int>(password.size());
        return password.c_str();
    }
    *len = pin_pw == 3 ? -1 : 0;
    return nullptr;
}

static void register_client(void *, const char *device_id, const char *client_pk, const char *client_name) {
    if (!registration_list) return;
    log(LOGGER_INFO, "registered new client: %s DeviceID = %s PK = \n%s", utils_log_text(client_name).c_str(),
        utils_log_text(device_id).c_str(), client_pk);
    std::lock_guard lock(register_lock);
    registered_keys.emplace_back(client_pk);
    if (pairing_register.empty()) return;
    if (FILE *fp = fopen(pairing_register.c_str(), "ae")) {
        // One line per client: a line feed in the sender's name or ID would
        // add a line of its choosing, whose key would then count as paired.
        fprintf(fp, "%s,%s,%s\n", client_pk, utils_log_text(device_id).c_str(), utils_log_text(client_name).c_str());
        fclose(fp);
    }
}

// Answers only from the register: without one no key counts as known, so in
// PIN mode a client that skipped PIN pairing is never let through.
static bool check_register(void *, const char *client_pk) {
    log(LOGGER_DEBUG, "check returning client's pairing registration");
    std::lock_guard lock(register_lock);
    for (const auto &key : registered_keys) {
        if (key == client_pk) {
            log(LOGGER_DEBUG, "registration found: PK=%s", client_pk);
            return true;
        }
    }
    log(LOGGER_ERR, "returning client's pairing registration not found: PK=%s", client_pk);
    return false;
}

static void export_dacp(void *, const char *active_remote, const char *dacp_id) {
    if (dacpfile.empty()) return;
    FILE *fp = fopen(dacpfile.c_str(), "we");
    if (!fp) {
        log(LOGGER_ERR, "failed to open DACP export file \"%s\"", dacpfile.c_str());
        return;
    }
    // A missing DACP-ID header leaves the first line empty.
    fprintf(fp, "%s\n%s\n", dacp_id ? dacp_id : "", active_remote);
    fclose(fp);
}

// Started under the default receiver's name, the program stands in for it and
// reports what only that receiver reports: a device asking for mirroring.
static void mirror_stream_requested(void *, int active) {
    if (active) fwrite("Bildschirmsynchronisierung angefordert\n", 1, 39, stdout);
}

void fill_engine_callbacks(raop_callback_set *callbacks, bool default_receiver) {
    *callbacks = raop_callback_set{};
    if (default_receiver) callbacks->mirror_stream_active = mirror_stream_requested;
    callbacks->audio_process = audio_process;
    callbacks->video_process = video_process;
    callbacks->video_pause = video_pause;
    callbacks->video_resume = video_resume;
    callbacks->conn_feedback = conn_feedback;
    callbacks->conn_reset = conn_reset;
    callbacks->video_reset = video_reset;
    callbacks->video_set_codec_and_size = video_set_codec_and_size;
    callbacks->conn_init = conn_init;
    callbacks->conn_destroy = conn_destroy;
    callbacks->audio_flush = audio_flush;
    callbacks->video_flush = video_flush;
    callbacks->audio_set_client_volume = audio_set_client_volume;
    callbacks->audio_set_volume = audio_set_volume;
    callbacks->audio_get_format = audio_get_format;
    callbacks->audio_set_metadata = audio_set_metadata;
    // Covers go nowhere without "-ca": the engine then drops them unwarned.
    callbacks->audio_set_coverart = render_coverart || !coverart_filename.empty() ? audio_set_coverart : nullptr;
    callbacks->audio_stop_coverart_rendering = audio_stop_coverart_rendering;
    callbacks->audio_set_progress = audio_set_progress;
    callbacks->report_client_request = report_client_request;
    callbacks->display_pin = display_pin;
    callbacks->register_client = register_client;
    callbacks->check_register = check_register;
    callbacks->passwd = passwd;
    callbacks->export_dacp = export_dacp;
    fill_hls_callbacks(callbacks);
}
