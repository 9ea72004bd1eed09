#pragma once
// An HLS video whose downloads of one address keep failing, ended once they
// failed over a few seconds. playbin3's HLS demuxer (hlsdemux2, GStreamer
// 1.22) asks again 10 ms after a segment answered with a server error (5xx;
// in a live playlist a 4xx as well) and never counts the attempts: the
// video neither plays on nor ends, and a peer's video makes the receiver
// load a third party's server at tens of requests a second for as long as
// it runs. The demuxer logs nothing above its info level per attempt and
// fetches through libsoup itself, with no element to watch. Every libsoup
// session emits "request-unqueued" as a request leaves its queue, with its
// final status: an emission hook sees those of every session of the
// process (the demuxer's own, and the web sources of either player). An
// answer of HTTP 4xx or 5xx is a failure of its address, any other answer
// clears its count; a request cancelled (by a seek or a teardown of the
// receiver's) or cut off by the network bears no HTTP status and is no
// answer: the demuxers end a video on those themselves. The
// hls_download_failures_max-th failure in a row of one address, once
// hls_download_failures_span has passed since its first, ends the video in
// use, once, with one line naming the address.
//
// playbin3's demuxer of GStreamer 1.22.0 ends the program on an assertion
// (pending_cb_id == 0 in gst_adaptive_demux2_stream_on_manifest_update)
// when it reloads a live playlist while a retry of a failed segment waits
// its 10 ms, once the segment has later ones listed and the playlist's
// window has slid past where playback began. An address answered a second
// time is taken for a playlist reloaded. With playbin3, once a playlist has
// been reloaded (a live stream), an address that kept failing across a
// reload ends the video at its next failure: the newest segment a reload
// listed is missing for a moment (a CDN that has not got it yet), plays on
// until the next reload lists a later one, and ends before the reload after
// that. An address whose failures did not begin right after a reload (not
// known to be the newest segment) ends the video at its fifth failure in a
// row, at once, as its retries may meet the next reload.
//
// Started once by gstreamer_init on the main thread, before any pipeline is
// built. The hook runs on each session's own thread; the video is ended on the main loop, through the function the
// video renderer gives. The renderer makes each HLS player on the main
// thread, with hls_download_failures_reset.
#include <glib-object.h>

#include <chrono>
#include <string>

// One more than the attempts either player makes on its own before it gives
// up on an address (playbin's legacy demuxer and playbin3's at a 4xx of a
// segment not the last: four requests), so that the players' own ends come
// first where they come.
constexpr unsigned hls_download_failures_max = 5;
// The time a failing address is given from its first failure in a row:
// playbin3's retries 10 ms apart make five failures within a tenth of a
// second, while playbin's legacy demuxer asks again half a segment apart,
// a few times, before it ends the video itself or, live, skips the segment.
// A common target duration, in which a live stream's next segment comes.
constexpr std::chrono::seconds hls_download_failures_span{6};
// Addresses whose count is held at once, and addresses remembered as
// answered to tell a reload; the oldest makes room. A video fetches a few
// at a time (its video, audio and subtitle streams).
constexpr unsigned hls_download_failures_addresses = 16;

// Ends the HLS video in use with the line (its error), unless it has
// already ended or was stopped. Called on the main thread.
using hls_download_failures_end = void (*)(const std::string &line);

// Starts watching every libsoup session of the process (of the type
// soup_session_type_load gave; with none, no web download is made).
void hls_download_failures_start(hls_download_failures_end end_video, GType soup_session);

// A new HLS player (playbin3's or playbin's), made on the main thread:
// nothing counted or answered for it yet, and an end asked for the player
// before and not yet made is dropped.
void hls_download_failures_reset(bool playbin3);
