#pragma once
// The error lines of playbin3's HLS demuxer (its log category
// "adaptivedemux2", GStreamer 1.22), handed to the watches that read them:
// the give-up watch (hls_demuxer_give_up.h) and the source guard
// (hls_source_guard.h). This module alone sets the category's level: at
// least its error level, where those lines are logged (a higher level
// GST_DEBUG gives it is kept). The lines so raised are left out of
// GStreamer's own output on standard error, or standard output for
// GST_DEBUG_FILE "-", as GST_DEBUG did not ask for them; every other line
// goes there as GStreamer writes it. A file GST_DEBUG_FILE names gets them
// too: GStreamer opened it and alone holds it, and keeping them out would
// take a second writer of our own to it (the file opened again under
// GStreamer's naming, %p and %r, or its descriptor sought out), its lines
// interleaved with GStreamer's; the raised lines are the demuxer's errors
// only, which a debug file may well hold.
// Each watch is added once, on the main thread after gst_init and before any
// pipeline is built, whichever first; a watch runs on the thread that logs
// the line.
#include <gst/gst.h>

// The watch's part of one error line: the demuxer's function that logged it,
// the object it names and the text.
using hls_demuxer_line_watch = void (*)(const gchar *function, GObject *object, const gchar *text);

// Holds the category's level (at the first watch) and hands each of its
// error lines to `watch` from now on.
void hls_demuxer_lines_watch(hls_demuxer_line_watch watch);
