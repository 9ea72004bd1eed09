#pragma once
// HLS video of the receiver program (option -hls): the engine's playback
// callbacks, which run on its HTTP/RTSP server thread and hand the address
// over to the main loop (url), the system language list the engine chooses
// renditions by, and the main loop's 100 ms end-of-stream watch while a video
// plays.
#include "raop.h"

#include <glib.h>

#include <string>

// Fills the HLS slots of the engine's callback record.
void fill_hls_callbacks(raop_callback_set *callbacks);

// The system's languages from "LANGUAGE", else the first set of "LC_ALL",
// "LC_MESSAGES" and "LANG" (cut at "." with "_" as "-"); empty when none is set.
std::string system_languages();

// Warns once, at start-up, when the HLS player is playbin3 (playbin_version
// 3) on a GStreamer older than 1.22.7, whose HLS demuxer can abort the
// program on a scrub.
void warn_of_hls_player(int playbin_version);

// Main-loop timer of an HLS run: hands the end of the video to the engine,
// with the engine's /play its player was made for (a const uint64_t that
// outlives the timer): the end of a video that a later /play replaced ends
// nothing else.
gboolean video_eos_watch_callback(gpointer play);
