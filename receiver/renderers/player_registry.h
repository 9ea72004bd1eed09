#pragma once
// What the receiver's own GStreamer registry offers the HLS player, set once
// at start-up by gstreamer_init (on the main thread, before any pipeline is
// built). Changes are to this process's registry only, never to the
// registry's cache on disk.
// - Sources: a peer names every address the player fetches (its master,
//   media playlists, segments, keys and init sections), and GStreamer makes
//   the source of an address by its scheme wherever it fetches, also in the
//   legacy HLS demuxer's downloader, whose source is in no bin the picture
//   cap watches. Every source that takes an address other than a web one
//   (http, https, and icy/icyx, fetched over HTTP) leaves the registry, for
//   the rest of the process's life: the plugins holding them are loaded
//   first, as a plugin's load registers its removed elements anew, and a
//   loaded plugin is never loaded again. So no address of another scheme (file,
//   fd, data, udp, rtsp, ...) finds a source, whatever the receiver builds
//   later. The application source stays: the receiver's own lines name it,
//   and it reads only what the receiver pushes; one made for an address is
//   refused when it is set going (hls_source_guard.h).
// - Decoders: each decoder of the HLS player's closed set
//   (hls_element_set.h) ranks one above the highest-ranked decoder outside
//   the set that takes any of its kinds (decoder bins, which take anything,
//   aside), so that the player's decoder bins plug the set's: a hardware
//   decoder plugin of high rank is passed over. Decoders named by the
//   options (-vd, -avdec, -v4l2) are made by name.
#include <gst/gst.h>

// Prepares the registry as above.
void player_registry_prepare();

// Sets a registered element's rank on the element as its plugin's load
// leaves it: the plugin is loaded first, so that a load that registers the
// element anew (as it does for one removed before) cannot put it back at
// the plugin's own rank later.
void player_registry_rank(GstPluginFeature *feature, unsigned rank);
