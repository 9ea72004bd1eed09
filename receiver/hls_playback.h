#pragma once
// HLS video of the receiver program (option -hls): the engine's playback
// callbacks, which run on its HTTP/RTSP server thread and hand the address
// over to the main loop (url), the system language list the engine chooses
// renditions by, and the main loop's 100 ms end-of-stream watch while a video
// plays.
#include "raop.h"

#include <glib.h>

#include <cstdint>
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

// The HLS video a run of the main loop plays: its address, and the engine's
// /play it came with.
struct hls_run {
    std::string address;
    uint64_t play = 0;
};

// Whether a /stop came since url_stops was `stops`; the caller does not hold
// url_lock.
bool stopped_since(uint64_t stops);

// Main-loop timer of an HLS run (data: its const hls_run, which outlives the
// timer): hands the end of the video to the engine with its /play, so that
// the end of a video that a later /play replaced ends nothing else. A video
// that playbin3's demuxer gave up on before exposing its streams is handed
// over again instead, up to ten times, each a little later, unless a /stop
// or another /play came. A video the sender stopped leaves its player to a
// rebuild, which keeps the sender's connections.
gboolean video_eos_watch_callback(gpointer run);
