#pragma once
// An HLS video whose downloads of one address keep failing, ended after a
// few attempts. playbin3's HLS demuxer (hlsdemux2, GStreamer 1.22) asks
// again 10 ms after a segment answered with a server error (5xx; in a live
// playlist a 4xx as well) and never counts the attempts: the video neither
// plays on nor ends, and a peer's video makes the receiver load a third
// party's server at tens of requests a second for as long as it runs. The
// demuxer logs nothing above its info level per attempt and fetches through
// libsoup itself, with no element to watch. Every libsoup session emits
// "request-unqueued" as a request leaves its queue, with its final status:
// an emission hook sees those of every session of the process (the
// demuxer's own, and the web sources of either player). An answer of HTTP
// 4xx or 5xx is a failure of its address, any other answer from it clears
// its count; a request cancelled (by a seek or a teardown of the
// receiver's) or cut off by the network bears no HTTP error and is never
// counted: the demuxers end a video on those themselves. The
// hls_download_failures_max-th failure in a row of one address in the
// current video ends that video, once, with one line naming the address.
// Started once by gstreamer_init on the main thread; the hook is added
// once libsoup has registered its session type (by a tracer hook on the
// thread that makes an element). The hook runs on each session's own
// thread; the video is ended on the main loop, through the function the
// video renderer gives, and only while it is still the current video
// (hls_download_failures_reset, main thread, at each new player).
#include <string>

// One more than the attempts either player makes on its own before it gives
// up on an address (playbin's legacy demuxer and playbin3's at a 4xx of a
// segment not the last: four requests), so that the players' own ends come
// first where they come; playbin3's retries 10 ms apart reach it in well
// under a second.
constexpr unsigned hls_download_failures_max = 5;
// Addresses whose count is held at once; the oldest makes room. A video
// fetches a few at a time (its video, audio and subtitle streams).
constexpr unsigned hls_download_failures_addresses = 16;

// Ends the HLS video in use with the line (its error), unless it has
// already ended or was stopped. Called on the main thread.
using hls_download_failures_end = void (*)(const std::string &line);

// Starts watching every libsoup session of the process.
void hls_download_failures_start(hls_download_failures_end end_video);

// A new HLS video: nothing counted for it yet; an end asked for the video
// before is dropped.
void hls_download_failures_reset();
