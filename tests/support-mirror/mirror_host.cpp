// Runs one mirror stream receiver on a loopback-reachable port for the mirror
// tests, without the rest of the engine. Every callback the receiver makes is
// printed as a line "CALLBACK <name> [args]" and every log line as
// "LOG <level> <text>" (line feeds shown as "|"); once it listens, "PORT <n>".
// video_process prints "CALLBACK video_process h265=<0|1> nals=<n> len=<n>
// head=<first 4 bytes in hex> sha1=<hex>" and, with --dump FILE, appends the
// frame to that file. Standard input takes commands, one per line: "stop",
// "start" (prints "PORT <n>" again), "sync <n>" (answers "SYNC <n>"); end of
// input destroys the receiver.
//
// Options: --key HEX (16-byte session key), --id N (stream connection ID),
// --remote ADDRESS (the client allowed to connect, default 127.0.0.1),
// --level N, --fps (log the client's performance data), --dump FILE,
// --codec-result N (what video_set_codec_and_size returns).
#include "crypto.h"
#include "logger.h"
#include "raop_ntp.h"
#include "raop_rtp_mirror.h"
#include "utils.h"

#include "host_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using host_io::emit;
using host_io::has_flag;
using host_io::log_callback;
using host_io::option_value;

FILE *dump_file = nullptr;
int codec_result = 0;

std::string hex(const unsigned char *data, size_t len) {
    char *text = utils_hex_to_string(data, static_cast<int>(len));
    std::string result = text ? text : "";
    free(text);
    return result;
}

void audio_process(void *, raop_ntp_t *, audio_frame_info *) {}

void video_process(void *, raop_ntp_t *, video_frame_info *info) {
    unsigned char digest[SHA1_DIGEST_SIZE];
    sha1_digest(info->data, static_cast<size_t>(info->data_len), digest);
    if (dump_file) {
        fwrite(info->data, 1, static_cast<size_t>(info->data_len), dump_file);
        fflush(dump_file);
    }
    size_t head = info->data_len < 4 ? static_cast<size_t>(info->data_len) : 4;
    emit("CALLBACK video_process h265=" + std::to_string(info->is_h265) + " nals=" + std::to_string(info->nal_count) +
         " len=" + std::to_string(info->data_len) + " head=" + hex(info->data, head) +
         " sha1=" + hex(digest, sizeof digest) + " remote=" + std::to_string(info->ntp_time_remote) +
         " local=" + std::to_string(info->ntp_time_local));
}

void video_pause(void *) { emit("CALLBACK video_pause"); }
void video_resume(void *) { emit("CALLBACK video_resume"); }
void conn_reset(void *, int reason) { emit("CALLBACK conn_reset " + std::to_string(reason)); }
void video_reset(void *, reset_type_t type) { emit("CALLBACK video_reset " + std::to_string(type)); }
void mirror_stream_active(void *, int active) { emit("CALLBACK mirror_stream_active " + std::to_string(active)); }

int video_set_codec_and_size(void *, int codec, int src_width, int src_height, int x_offset, int y_offset, int width,
                             int height) {
    char text[160];
    snprintf(text, sizeof text, "CALLBACK video_set_codec_and_size %d %d %d %d %d %d %d", codec, src_width,
             src_height, x_offset, y_offset, width, height);
    emit(text);
    return codec_result;
}

void start(raop_rtp_mirror_t *mirror, bool fps) {
    unsigned short port = 0;
    raop_rtp_mirror_start(mirror, &port, fps ? 1 : 0);
    emit("PORT " + std::to_string(port));
}

}  // namespace

int main(int argc, char **argv) {
    std::string key_hex = option_value(argc, argv, "--key", "000102030405060708090a0b0c0d0e0f");
    int key_len = 0;
    unsigned char *key = utils_parse_hex(key_hex.c_str(), static_cast<int>(key_hex.size()), &key_len);
    if (!key || key_len != 16) {
        emit("ERROR --key needs 32 hexadecimal characters");
        return 1;
    }
    uint64_t stream_id = std::stoull(option_value(argc, argv, "--id", "0"));
    std::string remote = option_value(argc, argv, "--remote", "127.0.0.1");
    bool fps = has_flag(argc, argv, "--fps");
    codec_result = std::stoi(option_value(argc, argv, "--codec-result", "0"));
    std::string dump = option_value(argc, argv, "--dump", "");
    if (!dump.empty()) dump_file = fopen(dump.c_str(), "wb");

    logger_t *logger = logger_init();
    logger_set_callback(logger, log_callback, nullptr);
    logger_set_level(logger, std::stoi(option_value(argc, argv, "--level", "7")));

    raop_callback_set callbacks = {};
    callbacks.audio_process = audio_process;
    callbacks.video_process = video_process;
    callbacks.video_pause = video_pause;
    callbacks.video_resume = video_resume;
    callbacks.conn_reset = conn_reset;
    callbacks.video_reset = video_reset;
    callbacks.video_set_codec_and_size = video_set_codec_and_size;
    callbacks.mirror_stream_active = mirror_stream_active;

    int kind = remote.find(':') == std::string::npos ? 4 : 16;
    int protocol = NTP_PROTOCOL;
    // The timing instance only re-bases the sender's timestamps here; its
    // thread is not needed.
    raop_ntp_t *ntp = raop_ntp_init(logger, &callbacks, remote.c_str(), kind, 7010, &protocol);
    raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(logger, &callbacks, ntp, remote.c_str(), kind, key);
    free(key);
    if (!ntp || !mirror) {
        emit("ERROR raop_rtp_mirror_init");
        return 1;
    }
    if (!raop_rtp_mirror_init_aes(mirror, &stream_id)) {
        emit("ERROR raop_rtp_mirror_init_aes");
        return 1;
    }
    start(mirror, fps);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stop") {
            raop_rtp_mirror_stop(mirror);
            emit("STOPPED");
        } else if (line == "start") {
            start(mirror, fps);
        } else if (line.rfind("sync ", 0) == 0) {
            emit("SYNC " + line.substr(5));
        } else if (line == "arrival") {
            emit("ARRIVAL " + std::to_string(raop_ntp_get_video_arrival_offset(ntp)));
        }
    }
    raop_rtp_mirror_destroy(mirror);
    raop_ntp_destroy(ntp);
    logger_destroy(logger);
    if (dump_file) fclose(dump_file);
    emit("DESTROYED");
    return 0;
}
