#pragma once
// The stop of a web download, cancelled where libsoup cannot meet its
// response. libsoup 3.2 (Debian 12) ends the process when a download
// souphttpsrc makes is cancelled after its response has arrived but before
// souphttpsrc has taken it: the send's task keeps the response's stream and
// drops it after its message, and closing it dereferences the message's
// finished I/O. The response arrives and is taken on the thread of the
// download's libsoup session (souphttpsrc runs each session on a thread and
// main context of its own): at once, or through an idle of default
// priority. souphttpsrc's stop (paused to ready) cancels from the thread
// that stops it, which can fall between the two; playbin's HLS demuxer
// stops its download at every flushing seek and at its teardown.
// So before a souphttpsrc stops, its download is cancelled on its session's
// thread, by an idle of low priority: it runs only when the session has
// nothing of higher priority to do, so a response that arrived has been
// taken, and one that has not can no longer come (a cancelled download's
// reads fail at once). The stop's own cancel then changes nothing. Nothing
// waits for the peer: the stop waits for that idle, which the session's
// thread runs whatever the peer does (its I/O never blocks it), at most
// cancel_bound; past it the stop goes on, with one line. A session whose
// thread no longer runs its loop makes nothing any more: the download is
// cancelled at once.
// A source's session is found as its request is queued: an emission hook
// on libsoup's "request-queued" runs on the session's thread, and the
// request is the source's when souphttpsrc connected a handler of its own to
// it. A source with no request queued has no response to meet.
// playbin3's demuxer fetches through libsoup itself, with no element to
// stop.
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built; the hooks run on the thread that sets a
// source going or stops it (a streaming thread of the player, the HLS
// players' own thread) and on the sessions' threads.
#include "logger.h"

#include <glib-object.h>

#include <chrono>

constexpr auto cancel_bound = std::chrono::seconds(10);

// Starts watching the stops of every souphttpsrc of this process and the
// requests of every libsoup session (of the type soup_session_type_load
// gave; with none, no web download is made and nothing is watched).
void hls_download_watch_start(GType soup_session);

// The line of a bound that passed goes to the logger from now on.
void hls_download_watch_log_to(logger_t *logger);
