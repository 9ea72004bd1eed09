#pragma once
// What the receiver's own GStreamer registry offers the HLS player, set once
// at start-up by gstreamer_init (on the main thread, before any pipeline is
// built). Changes are to this process's registry only, never to the
// registry's cache on disk.
// - Sources: a peer names every address the player fetches (its master,
//   media playlists, segments, keys and init sections), and GStreamer makes
//   the source of an address by its scheme wherever it fetches, also in the
//   legacy HLS demuxer's downloader, whose source is in no bin the picture
//   cap watches. Every source of addresses but web ones (http, https) leaves
//   the registry, so that no address of another scheme (file, data, rtsp,
//   ...) finds one. The application source stays: the receiver's own lines
//   name it.
// - Decoders: each decoder of the HLS player's closed set
//   (hls_element_set.h) ranks above every decoder outside the set that takes
//   any of its kinds, so that the player's decoder bins plug the set's (a
//   hardware decoder plugin of high rank is passed over). Decoders named by
//   the options (-vd, -avdec, -v4l2) are made by name, as before.

// Prepares the registry as above.
void player_registry_prepare();
