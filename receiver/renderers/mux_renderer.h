#pragma once
// The MP4 recorder of option "-mp4": records the mirror video (H.264 or H.265)
// and the audio frames (AAC-ELD or ALAC) as they arrive, without decoding,
// into numbered MP4 files, one GStreamer muxing pipeline per file. A codec
// change or a finished recording makes the next file.
//
// Codec choices come from the mirror thread (video) and the HTTP/RTSP server
// thread (audio format), frames from the mirror and audio threads, stops from
// the server and main threads; every call may come from any thread. A stop
// waits for the muxer to finish its file without blocking pushes: as long as
// the muxer's output keeps reaching the file, and up to 5 s after it stalls;
// stopping the pipeline then gets 2 s more, after which a write that does not
// return (a hung disk) is left behind with the file as far as it got. A
// finish thus ends at most 7 s after anything last reached its file.
#include "logger.h"

#include <cstdint>
#include <string>
#include <string_view>

// Once at start-up. With both media off nothing is ever recorded.
void mux_renderer_init(logger_t *render_logger, const char *filename, bool use_audio, bool use_video);

// A mirror stream announced its codec: a running recording of the other
// codec is finished; a recording starts unless one runs.
void mux_renderer_choose_video_codec(bool h265);

// A new audio stream of compression type ct (2 ALAC, 8 AAC-ELD): a record of
// the other audio codec is finished; ALAC starts a recording of its own, an
// AAC stream waits for the video announcement.
void mux_renderer_choose_audio_codec(unsigned char ct);

// One access unit (start-code form) or audio frame with its sender time in
// nanoseconds, before any clock offset. Ignored while nothing records them.
void mux_renderer_push_video(const unsigned char *data, int length, uint64_t ntp_time);
void mux_renderer_push_audio(const unsigned char *data, int length, uint64_t ntp_time);

void mux_renderer_start();
// Finishes the file of the running recording (end of stream, then the wait
// for the muxer) and forgets the announced codecs.
void mux_renderer_stop();
// At the process's end: finishes the running recording, waits for the
// finishes other threads run, and starts no recording after.
void mux_renderer_destroy();
// Whether a recording's file is being finished (on any thread).
bool mux_renderer_finishing();
// Whether a recording's file is open and not finished: it records, or it is
// being finished. Takes no lock: a stop that cannot wait asks it.
bool mux_renderer_unfinished();

// The name of recording number count: base.count.<codec part>mp4, the codec
// part naming what is recorded ("H264.AAC.", "H265.", "ALAC.", ...).
std::string mux_renderer_file_name(std::string_view base, unsigned count, bool video, bool h265, bool audio,
                                   bool alac);
// The muxing pipeline's launch line; the file sink's location is set apart.
std::string mux_renderer_launch_line(bool video, bool h265, bool audio, bool alac);
