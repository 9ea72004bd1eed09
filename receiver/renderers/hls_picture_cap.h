#pragma once
// The picture cap of the HLS player. For a video address a peer names,
// GStreamer's player element chooses its own demuxer, parser and decoder, and
// the decoder allocates its pictures at whatever size the stream declares.
// The video renderer attaches this to the player it builds (on the thread
// that builds it). From then on every element added to the player or to any
// bin it ever held is looked at, on the thread that adds it: bins are watched
// in turn, so a bin the player lets go of and that builds anew outside it is
// still watched. Each element is taken by its part in the player's closed set
// (hls_element_set.h):
// - an element outside the set stops the video as soon as it is added;
// - sinks are taken as the options chose them, and not looked into;
// - the streams that leave the MPEG-TS and MP4 demuxers are judged by their
//   caps' kind, before the bin behind the demuxer plugs anything for them:
//   any other video, image, sound, subtitle picture or caption than the set
//   plays stops the video; a stream of none of these kinds (timed metadata)
//   goes on, as no element of the set takes it;
// - the playlist playbin's HLS demuxer is handed (the one at the player's
//   address) names web addresses only (hls_address.h): any other stops the
//   video before the demuxer reads the playlist;
// - the H.264 and H.265 parsers are told that their decoder takes
//   byte-stream access units only, so they hand it every stream in that form,
//   parameter sets in the stream;
// - the H.264 and H.265 decoders get a probe on their sink pads, which runs
//   on their streaming thread and judges, before the decoder sees them:
//   - the caps: their width and height, and their codec (only H.264 and
//     H.265);
//   - the sequence parameter sets in the caps' codec data and in every
//     buffer, read with the mirror stream's reader (picture_size.h), in the
//     form the decoder reads them: start codes, or, for a decoder fed
//     without such a parser, units behind a length field when the codec
//     data is an avcC or hvcC record, as FFmpeg's decoders take it. An avcC
//     record, in the caps or sent again in the stream (which then also sets
//     the length field size of what follows), is read unit by unit by each
//     unit's own type, and each unit also in the escaped form FFmpeg reads
//     once a unit fails.
// - the subtitle parser gets a probe on its sink pad, which refuses text
//   its line handling and markup fix-up, or the overlay's drawing, would
//   take too long on (subtitle_work.h), before the parser sees it.
// A picture above the cap, parameter sets the reader cannot judge, another
// codec, another kind of stream, such subtitle text, an address that is not
// a web one or an element outside the set stop the video for good: an error
// line (once per player), an error from the element on the player's bus, and
// from then on no decoder or subtitle parser of that player gets caps or a
// buffer. The renderer sees it in the watch and takes the player down.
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
// of its H.264 and H.265 decoders.
void hls_picture_cap_guard(GstElement *decoder, const std::shared_ptr<hls_picture_watch> &watch);
