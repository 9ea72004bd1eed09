#pragma once
// State that the receiver's main loop shares with the engine callbacks, which
// run on the engine's threads: the callbacks only raise these flags, the main
// loop's timers read them.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct raop_server;
extern struct raop_server *raop;

extern std::atomic<bool> relaunch_video;
extern std::atomic<bool> reset_loop;
extern std::atomic<bool> reset_httpd;
extern std::atomic<bool> preserve_connections;
extern std::atomic<bool> close_window;
// Forces the next rebuild to make the video pipeline anew (one-shot).
extern std::atomic<bool> full_video_reset;
extern std::atomic<uint32_t> missed_feedback;
extern std::atomic<int> open_connections;
extern std::atomic<double> current_volume;

// The HLS address waiting for the next video pipeline (empty: none) and the
// engine's /play it came with (on_video_play). A waiting address is a
// request of its own: the main loop quits for the rebuild that takes it,
// whatever reset flags a run's start cleared or an earlier video's end set.
extern std::mutex url_lock;
extern std::string url;
extern uint64_t url_play;
// The sender's /stops so far: a /stop drops the waiting address, and the
// player a rebuild made for an address it took before a /stop is stopped.
extern uint64_t url_stops;

// Builds and starts the video renderer with the start-up arguments; with an
// HLS address, the player for it.
void init_video_renderer(const char *hls_address = nullptr);

// Stops the video pipeline in use. A stopped pipeline cannot play again (its
// decoder's dynamic link is made once), so the rebuild that follows makes it
// anew even when it would keep the window.
void stop_video();

// Threshold of the log sink: info, or debug with -d.
extern int log_level;
// The logger handed to the renderers.
extern struct logger_s *render_logger;

// The program's log sink: drops lines above the configured level, writes the
// rest to standard output with the error and warning prefixes.
void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
