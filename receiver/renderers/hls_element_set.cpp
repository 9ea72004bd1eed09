#include "hls_element_set.h"

#include <algorithm>
#include <utility>

namespace {

using role = hls_element_role;

// What playbin and playbin3 build for such videos: the players and their
// bins, the download of web addresses (a peer names every address the
// player fetches; player_registry.h keeps other sources out) and the HLS
// demuxers, the containers' demuxers (MPEG-TS,
// MP4 and packed audio's ID3 tags), the parsers and FFmpeg's decoders of the
// codecs, and the conversions and overlays before the sinks.
constexpr std::pair<std::string_view, role> elements[] = {
    {"playbin", role::plain},          {"playbin3", role::plain},       {"playsink", role::plain},
    {"uridecodebin", role::plain},     {"uridecodebin3", role::plain},  {"urisourcebin", role::plain},
    {"decodebin", role::plain},        {"decodebin3", role::plain},     {"parsebin", role::plain},
    {"bin", role::plain},              {"streamsynchronizer", role::plain}, {"input-selector", role::plain},
    {"multiqueue", role::plain},       {"queue", role::plain},          {"queue2", role::plain},
    {"downloadbuffer", role::plain},   {"typefind", role::plain},       {"capsfilter", role::plain},
    {"tee", role::plain},              {"identity", role::plain},       {"souphttpsrc", role::plain},
    // playbin3's demuxer fetches with libsoup, which takes web addresses
    // only; refused while it reads its playlist, it now and then never
    // reaches the ready state that ends the video (GStreamer 1.22). What it
    // cannot fetch is refused by its own line (hls_source_guard.h).
    {"hlsdemux", role::playlist_demuxer}, {"hlsdemux2", role::plain},      {"id3demux", role::plain},
    {"tsdemux", role::stream_demuxer}, {"qtdemux", role::stream_demuxer},
    {"h264parse", role::video_parser}, {"h265parse", role::video_parser},
    {"avdec_h264", role::video_decoder}, {"avdec_h265", role::video_decoder},
    {"videoconvert", role::plain},     {"videoscale", role::plain},     {"videobalance", role::plain},
    {"deinterlace", role::plain},      {"aacparse", role::plain},       {"avdec_aac", role::plain},
    {"mpegaudioparse", role::plain},   {"avdec_mp3", role::plain},      {"mpg123audiodec", role::plain},
    {"avdec_mp2float", role::plain},   {"avdec_mp1float", role::plain},
    {"ac3parse", role::plain},         {"avdec_ac3", role::plain},      {"avdec_eac3", role::plain},
    {"a52dec", role::plain},           {"audioconvert", role::plain},   {"audioresample", role::plain},
    {"volume", role::plain},           {"subparse", role::subtitle_parser}, {"subtitleoverlay", role::plain},
    {"textoverlay", role::plain},
};

constexpr std::string_view played_kinds[] = {
    "video/x-h264", "video/x-h265", "audio/mpeg", "audio/x-ac3", "audio/x-eac3", "text/x-raw",
    "application/x-subtitle-vtt",
};

} // namespace

hls_element_role hls_element_role_of(std::string_view factory, std::string_view klass) {
    if (klass.starts_with("Sink")) return role::output_sink;
    const auto *found = std::find_if(std::begin(elements), std::end(elements),
                                     [&](const auto &element) { return element.first == factory; });
    return found == std::end(elements) ? role::outside_set : found->second;
}

hls_stream_kind hls_stream_kind_of(std::string_view media_type) {
    if (std::find(std::begin(played_kinds), std::end(played_kinds), media_type) != std::end(played_kinds)) {
        return hls_stream_kind::played;
    }
    if (media_type.starts_with("video/") || media_type.starts_with("image/")) return hls_stream_kind::picture;
    for (std::string_view other : {"audio/", "subpicture/", "closedcaption/", "subtitle/"}) {
        if (media_type.starts_with(other)) return hls_stream_kind::other;
    }
    return hls_stream_kind::unused;
}
