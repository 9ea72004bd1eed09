// Runs one engine instance with its HTTP/RTSP server on a loopback-reachable
// port for the protocol tests. Every callback the engine makes is printed as
// a line "CALLBACK <name> [args]" (audio_process: "seq=<n> rtp=<n> len=<n>
// ct=<n> sha1=<hex> remote=<ns> local=<ns> now=<ns> arrival=<ns>") and every
// log line as "LOG <level> <text>" (line feeds shown as "|"); once the server runs, "PK <public key>" and
// "PORT <n>" follow. Standard input takes commands, one per line:
// "remove_known" and "remove_hls" mark connections for closing from this
// (non-server) thread, "eos" reports the end of the last HLS video played from it
// (raop_handle_eos), "playback_info <duration> <position> <rate> <seek start>
// <seek duration>" sets what on_video_acquire_playback_info answers,
// "sync <n>" answers "SYNC <n>" after everything printed before it; end of
// input stops the engine.
#include "crypto.h"
#include "dnssd.h"
#include "raop.h"
#include "raop_ntp.h"
#include "utils.h"

#include "host_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using host_io::emit;
using host_io::has_flag;
using host_io::log_callback;
using host_io::option_value;

double client_volume = -12.5;

std::string sha1_hex(const void *data, int len) {
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_digest(static_cast<const unsigned char *>(data), static_cast<size_t>(len), digest);
    char *text = utils_hex_to_string(digest, sizeof digest);
    std::string result = text ? text : "";
    free(text);
    return result;
}

// One line per frame: what arrived, its times, and (for the screen-audio
// start) the local clock and the mirror stream's arrival offset at the call.
void audio_process(void *, raop_ntp_t *ntp, audio_frame_info *frame) {
    emit("CALLBACK audio_process seq=" + std::to_string(frame->seqnum) + " rtp=" + std::to_string(frame->rtp_time) +
         " len=" + std::to_string(frame->data_len) + " ct=" + std::to_string(frame->ct) +
         " sha1=" + sha1_hex(frame->data, frame->data_len) + " remote=" + std::to_string(frame->ntp_time_remote) +
         " local=" + std::to_string(frame->ntp_time_local) + " now=" + std::to_string(get_local_time()) +
         " arrival=" + std::to_string(raop_ntp_get_video_arrival_offset(ntp)));
}
void audio_flush(void *) { emit("CALLBACK audio_flush"); }
void audio_set_metadata(void *, const void *data, int len) {
    emit("CALLBACK audio_set_metadata " + std::to_string(len) + " " + sha1_hex(data, len));
}
void audio_set_coverart(void *, const void *data, int len) {
    emit("CALLBACK audio_set_coverart " + std::to_string(len) + " " + sha1_hex(data, len));
}
void audio_remote_control_id(void *, const char *dacp_id, const char *active_remote) {
    emit(std::string("CALLBACK audio_remote_control_id ") + dacp_id + " " + active_remote);
}
void audio_set_progress(void *, uint32_t *start, uint32_t *curr, uint32_t *end) {
    emit("CALLBACK audio_set_progress " + std::to_string(*start) + " " + std::to_string(*curr) + " " +
         std::to_string(*end));
}
void audio_get_format(void *, unsigned char *ct, unsigned short *spf, bool *using_screen, bool *is_media,
                      uint64_t *audio_format) {
    emit("CALLBACK audio_get_format " + std::to_string(*ct) + " " + std::to_string(*spf) + " " +
         std::to_string(*using_screen) + " " + std::to_string(*is_media) + " " + std::to_string(*audio_format));
}
void video_process(void *, raop_ntp_t *, video_frame_info *) { emit("CALLBACK video_process"); }
void conn_feedback(void *) { emit("CALLBACK conn_feedback"); }
void conn_init(void *) { emit("CALLBACK conn_init"); }
void conn_destroy(void *) { emit("CALLBACK conn_destroy"); }
void video_flush(void *) { emit("CALLBACK video_flush"); }
void video_reset(void *, reset_type_t type) { emit("CALLBACK video_reset " + std::to_string(type)); }
double audio_set_client_volume(void *) { return client_volume; }
void audio_set_volume(void *, float volume) {
    char text[64];
    snprintf(text, sizeof(text), "CALLBACK audio_set_volume %.3f", volume);
    emit(text);
}
void audio_stop_coverart_rendering(void *) { emit("CALLBACK audio_stop_coverart_rendering"); }
void export_dacp(void *, const char *active_remote, const char *dacp_id) {
    emit(std::string("CALLBACK export_dacp ") + active_remote + " " + (dacp_id ? dacp_id : "(null)"));
}

// The HLS callbacks: floats printed with three decimals.
std::string decimal(double value) {
    char text[64];
    snprintf(text, sizeof(text), "%.3f", value);
    return text;
}
void conn_reset(void *, int reason) { emit("CALLBACK conn_reset " + std::to_string(reason)); }
// The /play of the last video played; "eos" reports its end.
std::atomic<uint64_t> last_play{0};
void video_play(void *, const char *location, const float start, uint64_t play) {
    last_play = play;
    emit(std::string("CALLBACK on_video_play ") + location + " " + decimal(start));
}
void on_video_scrub(void *, const float position) { emit("CALLBACK on_video_scrub " + decimal(position)); }
void on_video_rate(void *, const float rate) { emit("CALLBACK on_video_rate " + decimal(rate)); }
void on_video_stop(void *) { emit("CALLBACK on_video_stop"); }
float on_video_playlist_remove(void *) {
    emit("CALLBACK on_video_playlist_remove");
    return 12.5f;
}

std::mutex playback_mutex;
playback_info_record playback = {10.0, 2.5, 0.0, 10.0, 1.0f, 1, 0, 0, 1, 0, 0, nullptr, nullptr};
void on_video_acquire_playback_info(void *, playback_info_record *info) {
    emit("CALLBACK on_video_acquire_playback_info");
    std::lock_guard lock(playback_mutex);
    *info = playback;
}
void set_playback(const std::string &values) {
    std::lock_guard lock(playback_mutex);
    sscanf(values.c_str(), "%lf %lf %f %lf %lf", &playback.duration, &playback.position, &playback.rate,
           &playback.seek_start, &playback.seek_duration);
}

// Keys of "--registered KEY" (repeatable): the register check_register answers from.
std::vector<std::string> registered_keys;

void display_pin(void *, char *pin) { emit(std::string("CALLBACK display_pin ") + pin); }
bool check_register(void *, const char *pk) {
    emit(std::string("CALLBACK check_register ") + pk);
    return std::find(registered_keys.begin(), registered_keys.end(), pk) != registered_keys.end();
}

}  // namespace

// "--password PW" sets a fixed password, "--random-password" asks for a random
// one; "--deny DEVICEID" (repeatable) refuses those clients at admission.
std::string password;
bool random_password = false;
std::vector<std::string> denied;

const char *passwd(void *, int *len) {
    if (random_password) {
        *len = -1;
        return nullptr;
    }
    *len = static_cast<int>(password.size());
    return password.empty() ? nullptr : password.c_str();
}

void report_client_request(void *, char *deviceid, char *model, char *name, bool *admit) {
    emit(std::string("CALLBACK report_client_request ") + deviceid + " " + model + " " + name);
    if (std::find(denied.begin(), denied.end(), deviceid) != denied.end()) *admit = false;
}

void register_client(void *, const char *device_id, const char *pk, const char *name) {
    emit(std::string("CALLBACK register_client ") + device_id + " " + pk + " " + name);
}

int main(int argc, char **argv) {
    // Options: --nohold, --hls, --no-volume (empty volume slot), --level N,
    // --keyfile PATH, --name NAME, --set NAME=VALUE (repeatable), --register,
    // --registered KEY (repeatable; the Base64 keys check_register knows),
    // --password PW, --random-password, --deny DEVICEID (repeatable),
    // --lang, --slang, --syslang (HLS languages, ':'-separated).
    raop_callback_set callbacks = {};
    callbacks.audio_process = audio_process;
    callbacks.video_process = video_process;
    callbacks.conn_feedback = conn_feedback;
    callbacks.conn_init = conn_init;
    callbacks.conn_destroy = conn_destroy;
    callbacks.video_flush = video_flush;
    callbacks.video_reset = video_reset;
    if (!has_flag(argc, argv, "--no-volume")) callbacks.audio_set_client_volume = audio_set_client_volume;
    callbacks.audio_set_volume = audio_set_volume;
    callbacks.audio_stop_coverart_rendering = audio_stop_coverart_rendering;
    callbacks.audio_flush = audio_flush;
    callbacks.audio_set_metadata = audio_set_metadata;
    callbacks.audio_set_coverart = audio_set_coverart;
    callbacks.audio_remote_control_id = audio_remote_control_id;
    callbacks.audio_set_progress = audio_set_progress;
    callbacks.audio_get_format = audio_get_format;
    callbacks.export_dacp = export_dacp;
    callbacks.display_pin = display_pin;
    callbacks.check_register = check_register;
    callbacks.report_client_request = report_client_request;
    callbacks.register_client = register_client;
    callbacks.conn_reset = conn_reset;
    callbacks.on_video_play = video_play;
    callbacks.on_video_scrub = on_video_scrub;
    callbacks.on_video_rate = on_video_rate;
    callbacks.on_video_stop = on_video_stop;
    callbacks.on_video_acquire_playback_info = on_video_acquire_playback_info;
    callbacks.on_video_playlist_remove = on_video_playlist_remove;
    password = option_value(argc, argv, "--password", "");
    random_password = has_flag(argc, argv, "--random-password");
    if (random_password || !password.empty()) callbacks.passwd = passwd;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--registered") == 0) registered_keys.push_back(argv[i + 1]);
        if (strcmp(argv[i], "--deny") == 0) denied.push_back(argv[i + 1]);
    }

    raop_server *raop = raop_init(&callbacks);
    if (!raop) {
        emit("ERROR raop_init");
        return 1;
    }
    raop_set_log_callback(raop, log_callback, nullptr);
    raop_set_log_level(raop, std::stoi(option_value(argc, argv, "--level", "7")));
    std::string keyfile = option_value(argc, argv, "--keyfile", "");
    const char hw_addr[6] = {0x01, 0x23, 0x45, 0x67, static_cast<char>(0x89), static_cast<char>(0xab)};
    if (raop_init2(raop, has_flag(argc, argv, "--nohold"), "01:23:45:67:89:ab", keyfile.c_str()) != 0) {
        emit("ERROR raop_init2");
        raop_destroy(raop);
        return 1;
    }
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--set") != 0) continue;
        std::string setting = argv[i + 1];
        size_t eq = setting.find('=');
        raop_set_plist(raop, setting.substr(0, eq).c_str(), std::stoul(setting.substr(eq + 1)));
    }
    if (has_flag(argc, argv, "--hls")) raop_set_plist(raop, "hls", 1);
    std::string lang_audio = option_value(argc, argv, "--lang", "");
    std::string lang_subtitles = option_value(argc, argv, "--slang", "");
    std::string lang_system = option_value(argc, argv, "--syslang", "en");
    raop_set_lang(raop, lang_audio.c_str(), lang_subtitles.c_str(), lang_system.c_str());

    std::string name = option_value(argc, argv, "--name", "Taviro Test");
    int error = 0;
    dnssd_service *dnssd = dnssd_init(name.c_str(), static_cast<int>(name.size()), hw_addr, sizeof(hw_addr), 0, &error);
    if (!dnssd) {
        emit("ERROR dnssd_init " + std::to_string(error));
        raop_destroy(raop);
        return 1;
    }
    raop_set_dnssd(raop, dnssd);

    unsigned short port = 0;
    int started = raop_start_httpd(raop, &port);
    if (started != 1) {
        emit("ERROR raop_start_httpd " + std::to_string(started));
        raop_destroy(raop);
        dnssd_destroy(dnssd);
        return 1;
    }
    raop_set_port(raop, port);
    // Registration builds the TXT records; it also announces the services, so
    // the tests ask for it only inside a private network namespace.
    bool do_register = has_flag(argc, argv, "--register");
    if (do_register && (dnssd_register_raop(dnssd, port) != 0 || dnssd_register_airplay(dnssd, port) != 0)) {
        emit("ERROR dnssd_register");
        raop_destroy(raop);
        dnssd_destroy(dnssd);
        return 1;
    }
    emit(std::string("PK ") + raop->pk_hex);
    emit("PORT " + std::to_string(port));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "remove_known") raop_remove_known_connections(raop);
        if (line == "remove_hls") raop_remove_hls_connections(raop);
        if (line == "eos") raop_handle_eos(raop, last_play);
        if (line.starts_with("playback_info ")) set_playback(line.substr(14));
        if (line.starts_with("sync ")) emit("SYNC " + line.substr(5));
    }
    raop_stop_httpd(raop);
    emit(std::string("STOPPED ") + (raop_is_running(raop) ? "1" : "0"));
    raop_destroy(raop);
    if (do_register) {
        dnssd_unregister_raop(dnssd);
        dnssd_unregister_airplay(dnssd);
    }
    dnssd_destroy(dnssd);
    return 0;
}
