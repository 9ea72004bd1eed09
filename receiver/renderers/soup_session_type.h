#pragma once
// libsoup's session type, for the hooks that watch every libsoup session of
// the process (hls_download_watch.h, hls_download_failures.h). The receiver
// does not link libsoup: GStreamer's soup plugin loads it (libsoup 3 on
// Debian 12) as the plugin loads, and playbin3's HLS demuxer uses the same
// library. libsoup registers its session type only as it makes its first
// session; loaded here at once, the hooks on its signals are in place before
// any request goes out. Called once by gstreamer_init, on the main thread
// after gst_init.
#include <glib-object.h>

// The type of libsoup's sessions, its class made (its signals can be looked
// up); 0 when the soup plugin or libsoup is missing (no web download is made
// then).
GType soup_session_type_load();
