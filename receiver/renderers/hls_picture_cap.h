#pragma once
// The picture cap of the HLS player. For a video address a peer names,
// GStreamer's player element chooses its own demuxer, parser and decoder, and
// the decoder allocates its pictures at whatever size the stream declares.
// The video renderer attaches this to the player it builds (on the thread
// that builds it). From then on every element added to the player or to any
// bin it ever held is looked at, on the thread that adds it: bins are watched
// in turn, so a bin the player lets go of and that builds its decoders anew
// outside it is still watched; every decoder that is not an audio decoder
// (video and image decoders, and any other kind) gets a probe on its sink
// pads, which runs on its streaming thread and judges, before the decoder
// sees them:
// - the caps: their width and height, and their codec: only H.264 and H.265
//   are played (what senders hand over); any other codec is refused, since
//   its decoder takes its picture size from a bitstream no one here reads;
// - for H.264 and H.265, the sequence parameter sets in the caps' codec data
//   and in every buffer, read with the mirror stream's reader
//   (picture_size.h), in the form the decoder reads them: start codes, or
//   units behind a length field when the codec data is an avcC or hvcC
//   record, as FFmpeg's decoders take it. An avcC record, in the caps or
//   sent again in the stream, is read unit by unit by each unit's own type,
//   and each unit also in the escaped form FFmpeg reads once a unit fails.
// A picture above the cap, parameter sets the reader cannot judge, or another
// codec stop the video for good: an error line (once per player), an error
// from the decoder on the player's bus, and from then on no decoder of that
// player gets caps or a buffer. The renderer sees it in the watch and takes
// the player down.
#include "logger.h"

#include <gst/gst.h>

#include <atomic>
#include <memory>

// One player's watch, shared by the signal handlers on its bins and the
// probes on its decoders, which may outlive the player's record.
struct hls_picture_watch {
    hls_picture_watch(unsigned cap, logger_t *logger) : cap(cap), logger(logger) {}
    const unsigned cap;      // width and height limit (the mirror stream's, picture_cap())
    logger_t *const logger;  // takes the error line
    std::atomic<bool> refused{false};
};

// Watches the player's decoders against a cap of cap x cap pixels.
std::shared_ptr<hls_picture_watch> hls_picture_cap_attach(GstElement *player, unsigned cap, logger_t *logger);

// The same watch on one decoder's sink pads: what the player does for each
// of its decoders.
void hls_picture_cap_guard(GstElement *decoder, const std::shared_ptr<hls_picture_watch> &watch);
