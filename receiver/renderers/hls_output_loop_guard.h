#pragma once
// playbin3's HLS demuxer (GStreamer 1.22's adaptive demuxers, hlsdemux2
// among them) may wait for good in its change down to ready: its output
// thread lets go of its lock to post "streams-selected", takes it again, and
// then waits for data without looking whether it was stopped meanwhile. A
// change down that came in that gap (it tells the output to stop, wakes it
// once and waits for it to end) waits for an output that sleeps until data
// come, and none come any more where a stream had none left (one whose data
// lay past a cut). A player set down as its demuxer selects its streams (a
// give-up's hand-over, a /stop at a video's start) so held the HLS players'
// thread, and every later video, for good.
// So while a demuxer of that family goes down, its output thread (the one
// that posted its streams-selected) is woken where it sleeps, every
// wake_interval: it takes that for a spurious wake-up, which every wait on a
// lock or a condition allows for (compat_wake_sleepers), and a stopped output
// sees it was stopped and ends. A change whose output ends at once wakes
// nothing. Where the system does not tell what a thread sleeps on (a kernel
// that keeps /proc/self/task/N/syscall to itself), nothing is woken, as
// before the guard. The waking ends with the change, or at wake_bound with
// one line: past it the change may never return (GStreamer's fault).
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built. The output thread is noted by a hook on its
// post, which may come after the change began. The waking runs on a thread
// of its own for each change down of such a demuxer, started by the
// change's hooks on the thread that makes it (the HLS players' own,
// hls_player_worker.h) and joined there as the change returns; it sleeps
// between its wakes, and touches nothing the change or the process's end
// frees before that join.
#include "logger.h"

#include <chrono>

constexpr auto wake_interval = std::chrono::milliseconds(100);
constexpr auto wake_bound = std::chrono::seconds(10);

void hls_output_loop_guard_start();

// The line of a bound that passed goes to the logger from now on.
void hls_output_loop_guard_log_to(logger_t *logger);
