#pragma once
// Whether a web download of this process waits for its response. libsoup
// 3.2 (Debian 12) ends the process when a download souphttpsrc makes is
// cancelled after its response has arrived but before souphttpsrc has taken
// it: the response's stream is dropped after its message, and closing it
// dereferences the message's finished I/O. playbin's HLS demuxer cancels
// its download on every flushing seek, so a scrub made at that moment ended
// the receiver; the HLS player holds its seeks while a download waits (the
// video renderer's seek pacing). Once souphttpsrc has taken the response
// (it posts its "http-headers" message), a cancel is safe again. While a
// seek is made, no download is set going until the demuxer has begun to
// flush for it (or the seek returned, or 1 s passed): a download started
// between the look and the demuxer's cancel could have its response arrive
// meanwhile. The demuxer sets its download going without its own locks, so
// the seek reaches it.
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built; the hooks run on the thread that sets a
// source going or stops it and on libsoup's session thread; the question
// and the callback are safe on any thread.
#include <functional>

// Starts watching every souphttpsrc of this process. `response_taken` is
// called, on libsoup's session thread, whenever the last download that
// waited has its response taken: it must not block.
void hls_download_watch_start(std::function<void()> response_taken);

// True while a download has been set going and its response not taken, nor
// the download stopped.
bool hls_download_awaits_response();

// Runs `seek` (a flushing seek of an HLS player) unless a download awaits
// its response; `regardless` runs it all the same. Whether it ran.
bool hls_download_watch_seek(const std::function<void()> &seek, bool regardless);
