#pragma once
// The closed set the HLS player builds from. GStreamer's player element
// plugs whatever element fits what a peer's video holds (subtitle pictures,
// raw video, images, other codecs), and many of those allocate at sizes the
// stream names with nothing here to judge them. The player plays H.264 and
// H.265 video, the audio codecs senders send (AAC, MPEG audio of every
// layer, AC-3, E-AC-3) and text subtitles; the elements these need are named here by factory, each
// with the part it plays. The HLS picture cap (hls_picture_cap.h) looks every
// element the player adds up here, on the thread that adds it, and judges
// the streams that leave the demuxers of the set by their kind. Plain
// functions over constant tables: any thread may call them.
#include <string_view>

enum class hls_element_role {
    plain,          // takes no picture size from the stream it passes on
    video_parser,   // H.264 or H.265 parser: hands the decoder byte-stream access units
    video_decoder,  // H.264 or H.265 decoder: its input is judged against the cap
    stream_demuxer, // puts out elementary streams, whose kinds are judged
    subtitle_parser, // text subtitles: the work its line handling would do is judged
    playlist_demuxer, // playbin's HLS demuxer: the addresses of the playlist it is handed are judged
    output_sink,    // a sink the options or the sink's own choice built: not looked into
    outside_set,    // anything else: the video is refused
};

// The part of an element of the factory `factory` of class `klass` (the
// factory's metadata). Sinks (class "Sink...") are taken as the options
// chose them; every other factory must be named in the set.
hls_element_role hls_element_role_of(std::string_view factory, std::string_view klass);

enum class hls_stream_kind {
    played,  // H.264, H.265, the audio codecs above, text subtitles (every "audio/mpeg" is AAC or MPEG audio)
    picture, // any other video or image: its codec is refused
    other,   // subtitle pictures, captions, other audio: refused
    unused,  // neither picture nor sound (timed metadata): no element of the set takes it
};

// The kind of a stream a demuxer puts out, by its caps' media type.
hls_stream_kind hls_stream_kind_of(std::string_view media_type);
