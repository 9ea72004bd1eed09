#pragma once
// The picture cap of the HLS player. For a video address a peer names,
// GStreamer's player element chooses its own demuxer, parser and decoder, and
// the decoder allocates its pictures at whatever size the stream declares.
// The video renderer attaches this to the player it builds (on the thread
// that builds it); from then on every video decoder the player adds, in any
// of its bins, gets a probe on its sink pad, which runs on the decoder's
// streaming thread and judges, before the decoder sees them:
// - the caps the parser reports: their width and height, for any codec;
// - for H.264 and H.265, the sequence parameter sets in the caps' codec data
//   and in every buffer, read with the mirror stream's reader
//   (picture_size.h), in the form the decoder reads them: start codes, or
//   units behind a length field when the codec data is an avcC or hvcC
//   record, as FFmpeg's decoders take it.
// A picture above the cap, or parameter sets the reader cannot judge, stop
// the video: an error line, an error from the decoder on the player's bus
// (handled there like any failure of the player), and the decoder gets no
// caps and no buffer after that.
#include "logger.h"

#include <gst/gst.h>

// Watches the player's decoders against a cap of cap x cap pixels (the mirror
// stream's, picture_cap()); the logger takes the error line.
void hls_picture_cap_attach(GstElement *player, unsigned cap, logger_t *logger);

// The same watch on one video decoder's sink pad: what the player does for
// each of its decoders.
void hls_picture_cap_guard(GstElement *decoder, unsigned cap, logger_t *logger);
