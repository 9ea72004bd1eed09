/*
 * Writes the mirror and audio streams to dump files as they arrive. Each stream has its own mutex,
 * since video and audio come from different threads. Video goes to one .h264 file, or, with a unit
 * limit, to numbered files, a new one begun at each sequence parameter set. Audio files are
 * numbered and named by the kind dump_audio_format last set; a file closes at its limit or on a
 * change of kind, and only a change of kind opens the next. close_dumps closes both.
 */
#include "stream_dumps.h"

#include "logger.h"
#include "options.h"
#include "taviro.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// A start code closes the video file, so that its last unit parses to its end.
const unsigned char mark[4] = {0x00, 0x00, 0x00, 0x01};

std::mutex video_lock;
FILE *video_dumpfile = nullptr;
unsigned int video_dump_count = 0;
unsigned int video_dumpfile_count = 0;

std::mutex audio_lock;
FILE *audio_dumpfile = nullptr;
unsigned int audio_dump_count = 0;
unsigned int audio_dumpfile_count = 0;
// 0x20 is ALAC (ct 2), 0x80 is AAC (ct 8) and 0x10 is any other ct. It starts equal to
// previous_audio_type, so no audio is dumped before the first dump_audio_format.
uint8_t audio_type = 0x00;
uint8_t previous_audio_type = 0x00;

void open_video_dump() {
    std::string name = video_dumpfile_name;
    if (video_dump_limit) name += "." + std::to_string(++video_dumpfile_count);
    name += ".h264";
    video_dumpfile = fopen(name.c_str(), "wbe");
    if (!video_dumpfile) log(LOGGER_ERR, "could not open file %s for dumping h264 frames", name.c_str());
}

void close_video_dump() {
    if (!video_dumpfile) return;
    fwrite(mark, 1, sizeof(mark), video_dumpfile);
    fclose(video_dumpfile);
    video_dumpfile = nullptr;
}

void write_audio(const unsigned char *data, int len) {
    fwrite(data, 1, static_cast<size_t>(len), audio_dumpfile);
    if (audio_dump_limit && ++audio_dump_count == audio_dump_limit) {
        fclose(audio_dumpfile);
        audio_dumpfile = nullptr;
    }
}

}  // namespace

void dump_video_frame(const unsigned char *data, int len) {
    if (!dump_video || len < 5) return;
    std::lock_guard lock(video_lock);
    // The byte after the four-byte start code holds the H.264 NAL type; 7 is a sequence parameter
    // set, where a limited dump begins its next file.
    bool sequence_start = (data[4] & 0x1f) == 7;
    if (sequence_start && video_dumpfile && video_dump_limit) {
        close_video_dump();
        video_dump_count = 0;
    }
    if (!video_dumpfile) open_video_dump();
    if (!video_dumpfile) return;
    // With a limit of 100, units 101 onward are dropped until the next sequence parameter set.
    if (video_dump_limit && video_dump_count >= video_dump_limit) return;
    fwrite(data, 1, static_cast<size_t>(len), video_dumpfile);
    video_dump_count++;
}

void dump_audio_frame(const unsigned char *data, int len) {
    if (!dump_audio || len <= 0) return;
    std::lock_guard lock(audio_lock);
    if (audio_dumpfile) {
        write_audio(data, len);
        return;
    }
    // A file that reached its limit is followed only by a stream of another kind.
    if (audio_type == previous_audio_type) return;
    const char *suffix = audio_type == 0x20 ? "alac" : audio_type == 0x80 ? "aac" : "aud";
    std::string name = audio_dumpfile_name + "." + std::to_string(++audio_dumpfile_count) + "." + suffix;
    // Set before fopen, so a file that fails to open is not tried again until the kind changes.
    previous_audio_type = audio_type;
    audio_dump_count = 0;
    audio_dumpfile = fopen(name.c_str(), "wbe");
    if (!audio_dumpfile) {
        log(LOGGER_ERR, "could not open file %s for dumping audio frames", name.c_str());
        return;
    }
    write_audio(data, len);
}

void dump_audio_format(uint8_t ct) {
    uint8_t type = ct == 2 ? 0x20 : ct == 8 ? 0x80 : 0x10;
    std::lock_guard lock(audio_lock);
    if (audio_dumpfile && type != audio_type) {
        fclose(audio_dumpfile);
        audio_dumpfile = nullptr;
    }
    audio_type = type;
}

void close_dumps() {
    {
        std::lock_guard lock(audio_lock);
        if (audio_dumpfile) fclose(audio_dumpfile);
        audio_dumpfile = nullptr;
    }
    std::lock_guard lock(video_lock);
    close_video_dump();
}
