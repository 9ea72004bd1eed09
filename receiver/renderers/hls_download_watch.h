#pragma once
// The stop of a web download held until its response is taken. libsoup 3.2
// (Debian 12) ends the process when a download souphttpsrc makes is
// cancelled after its response has arrived but before souphttpsrc has taken
// it: the send's task keeps the response's stream and drops it after its
// message, and closing it dereferences the message's finished I/O.
// playbin's HLS demuxer cancels its download as it stops its source (on
// every flushing seek, and at its teardown), so a scrub at that moment ended
// the receiver. A souphttpsrc set going (ready to paused: its request goes
// out) waits for its response until it posts its "http-headers" message,
// right after it took the response, or an error, or it ends its stream
// without a request (an empty range); its stop (paused to ready, where it
// cancels) waits for that. No bound of the receiver's own ends the wait:
// any bound would let the cancel meet a response that arrives as it ends.
// The source's own time-out does (libsoup's, 15 s of silence by default),
// with an error. Every stop that can wait is made on a thread where it
// stalls nothing else: the HLS players' own (hls_player_worker.h), or the
// demuxer's own threads; never a request's or the main loop's.
// playbin3's demuxer fetches through libsoup itself, with no element to
// watch.
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built; the hooks run on the thread that sets a
// source going or stops it, on libsoup's session thread and on the source's
// streaming thread.

// Starts holding the stops of every souphttpsrc of this process.
void hls_download_watch_start();
