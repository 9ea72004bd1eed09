#pragma once
// The HLS players' own thread. Every state change and seek of an HLS player
// is made there, never on the thread that asks for it (the engine's server
// thread, the main loop): such a change waits on the player's own threads
// (its streaming threads, its downloads' sessions, hls_download_watch.h, its
// demuxer's download loop, hls_download_loop_guard.h), never on the peer's
// web server. Made here, it stalls no request and no run of the main loop,
// and no lock a request takes is held meanwhile.
// - One thread for the process, started with GStreamer (gstreamer_init) or
//   at the latest with the first player, kept to the process's end. Players are worked on in the order they were added: a
//   player's asks wait until every player added before it has gone down, so
//   that at most one player goes down while another is there, however often
//   a peer starts a new video.
// - A player's asks are coalesced: the newest state and the newest seek
//   replace older ones not yet made; a seek is made before a state asked
//   with it. A final state (ready for good, or null as the player goes)
//   drops both and is the last thing made of the player; null also drops
//   the worker's reference.
// Called from any thread; the seeks' work runs on the worker's thread.
#include "logger.h"

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>

struct hls_player_work;

void hls_player_worker_start();

// A player to work on; the worker holds a reference of its own. Once
// `failed` answers true (it is asked on the worker's thread), the player is
// set going and seeked no more: only its final state is made.
std::shared_ptr<hls_player_work> hls_player_worker_add(GstElement *player, std::function<bool()> failed);

void hls_player_worker_set_state(hls_player_work &work, GstState target);

// The seek is made on the worker's thread with the player.
void hls_player_worker_seek(hls_player_work &work, std::function<void(GstElement *)> seek);

// `final` is GST_STATE_READY (for good) or GST_STATE_NULL (the player goes).
void hls_player_worker_finish(hls_player_work &work, GstState final);

// Whether the player's final state was asked (it is stopped for good, or
// goes down).
bool hls_player_worker_finishing(const hls_player_work &work);

// Drops a player of which nothing was made yet, so that the caller can take
// it down at once (it is in the ready state, with nothing running); false
// when the worker has begun with it: it is then finished there.
bool hls_player_worker_drop_unstarted(hls_player_work &work);

// Waits at most `bound` until every player was gone down; true when they
// were. For the process's end.
bool hls_player_worker_wait_all_down(std::chrono::milliseconds bound);

// The worker's lines go to the logger from now on.
void hls_player_worker_log_to(logger_t *logger);
