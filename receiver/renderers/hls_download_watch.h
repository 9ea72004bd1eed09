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
// right after it took the response, or an error; its stop (paused to ready,
// where it cancels) waits for that, at most 1 s: a working server answers
// in milliseconds, a cancel before the response arrives is safe, and a
// server that does not answer must not hold a seek or a teardown for long.
// playbin3's demuxer fetches through libsoup itself, with no element to
// watch.
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built; the hooks run on the thread that sets a
// source going or stops it (a seek's, the main loop's, the demuxer's) and on
// libsoup's session thread.

// Starts holding the stops of every souphttpsrc of this process.
void hls_download_watch_start();
