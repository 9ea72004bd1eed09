#pragma once
// The addresses the HLS players fetch by themselves, judged where they are
// fetched. A peer names every address of a video; the playlists the receiver
// serves and the one at the player's address are judged as they pass
// (hls_address.h), but the players fetch others that no watch of theirs
// sees, and one of a scheme they cannot fetch leaves the video waiting for
// a download that never comes:
// - GStreamer makes a source for an address by its scheme wherever it
//   fetches one (gst_element_make_from_uri: playbin's own source, the
//   legacy HLS demuxer's segments and its downloader's playlists and keys,
//   which are in no bin of the player). The application source is such a
//   source too (appsrc://), kept for the receiver's own pipelines: one made
//   for a peer's key waits for data forever. So every source that holds an
//   address is judged each time it is set going (to ready, and to paused,
//   as a downloader sets a source it made before going again with a new
//   address), by a tracer hook of this process: an address that is not a
//   web one (hls_address_is_web) is refused with the refusal's line and an
//   error from the source, which ends the download it was made for, and so
//   the video. The receiver's own application sources hold no address.
// - playbin3's HLS demuxer fetches through libsoup, which takes web
//   addresses only: for a segment or init section of another scheme it logs
//   "Failed to begin fragment download" at its error level and waits on,
//   with no error (GStreamer 1.22). That line, one of the demuxer's error
//   lines hls_demuxer_lines.h hands over, refuses the video: a line saying
//   so and an error from the demuxer. A media playlist a master names it
//   fetches the same way: one of another scheme fails at once, with an
//   error of GStreamer's address domain whose detail names the address
//   ("Could not parse download URI <address>"), which ends the video; the
//   player's bus hands such an error here for the refusal's line.
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built (GStreamer's table of hooks is not guarded
// against a hook added while others are called); the video renderer names
// the logger at each init. The hook and the line's watch run on the thread
// that sets the source going or logs the line; the error is judged on the
// thread that posts it.
#include "logger.h"

#include <gst/gst.h>

// Starts both guards.
void hls_source_guard_start();

// An error the HLS player posted: the refusal's line when it is the demuxer
// failing to fetch an address that is not a web one.
void hls_source_guard_judge_error(GstMessage *error);

// The refusals' lines go to the logger from now on.
void hls_source_guard_log_to(logger_t *logger);
