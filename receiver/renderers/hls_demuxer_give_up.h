#pragma once
// playbin3's HLS demuxer (hlsdemux2) of GStreamer 1.22.0 gives up on a video
// it downloaded whole before its streams were exposed: a video of one segment
// now and then reaches the playlist's end while playbin3 still chooses its
// streams, the demuxer logs "Can't push EOS on non-exposed pad" and posts the
// error it posts after failed downloads ("Couldn't download fragments",
// resource error "not found", "Fragment downloading has failed consecutive
// times"), though no download failed. The bus message alone reads as a real
// download failure; the log line before it, made on the same streaming thread,
// and the last download's status in the error's details (200; a 404 of a
// one-segment video's segment leads to the same line) tell the two apart. A
// segment whose connection is cut in its body is not told apart: the
// demuxer's download ends without an error at the cut (none reaches it),
// with status 200, and a clip whose streams were not exposed by then gives
// the same line and error; it is handed over like a give-up, and its video
// ends as a cut one does once a player has exposed its streams. The
// receiver links no libsoup to read a body's size against its length. The
// video renderer starts the watch once, after gst_init, on the main thread,
// and asks about each error its HLS player posts in the bus's sync handler,
// on the posting thread.
#include <gst/gst.h>

// Watches the demuxer's error lines (hls_demuxer_lines.h) for the line.
void hls_demuxer_give_up_watch_start();

// Whether the error message is that give-up: posted by an hlsdemux2 right
// after it logged the line on this thread, with the error it posts then.
bool hls_demuxer_gave_up(GstMessage *message);
