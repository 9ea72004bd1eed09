#pragma once
// playbin3's HLS demuxer (GStreamer 1.22's adaptive demuxers, hlsdemux2
// among them) never returns from its change down to ready when it is set
// down before its download thread has begun to run its loop: the demuxer
// starts that thread as it goes to paused, asks the loop to quit as it goes
// down, and then waits for the thread to end; a quit that comes before the
// thread runs its loop is lost, the loop runs for good and so does the wait.
// A video that fails at once (a master naming a media playlist the demuxer
// cannot fetch) is set down within milliseconds of the demuxer's start, and
// on a busy machine the thread may not have run by then: each such player
// stayed for good with its threads.
// So a demuxer of that family is never set down before its download thread
// runs its loop: the threads started while it went to paused are noted, and
// its change down waits until the download thread among them waits in a
// poll, as it does in its loop (for its downloads) and nowhere before, or
// has ended. The thread is told by its name, or by its maker's, which it
// keeps where GLib cannot give it its own (GLib 2.74), as a thread not yet
// run does. A thread busy with a download is waited for until it is back in
// its poll. Where the system does not tell what a thread waits in (a kernel
// that keeps /proc/self/task/N/syscall to itself), nothing is waited for,
// as before the guard. The wait is bounded by loop_start_bound: a thread the system has
// not run for that long is beyond what a loaded machine does; past it the
// change goes on, with one line, and may then never return (GStreamer's
// fault).
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built (GStreamer's table of hooks is not guarded
// against a hook added while others are called). The hooks run on the
// thread that changes the demuxer's state: a streaming thread of the player
// as it goes to paused, the HLS player's own thread (hls_player_worker.h) as
// it goes down; the wait stalls only that thread.
#include "logger.h"

#include <chrono>

constexpr auto loop_start_bound = std::chrono::seconds(10);

void hls_download_loop_guard_start();

// The line of a bound that passed goes to the logger from now on.
void hls_download_loop_guard_log_to(logger_t *logger);
