#include "hls_picture_cap.h"

#include "hls_address.h"
#include "hls_element_set.h"
#include "picture_size.h"
#include "subtitle_work.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using bytes = std::span<const uint8_t>;
using watch_ref = std::shared_ptr<hls_picture_watch>;

// One decoder's guard: what its caps said, and the reader of its stream.
struct decoder_guard {
    decoder_guard(watch_ref watch, GstElement *decoder) : watch(std::move(watch)), decoder(decoder) {}
    watch_ref watch;
    GstElement *decoder; // not owned: the guard lives on the decoder's pad
    picture_size_reader reader;
    bool parameter_sets = false; // H.264 or H.265: read the parameter sets
    bool h265 = false;
    // 0: start codes; otherwise the size of the length field before each unit.
    unsigned length_size = 0;
};

const uint8_t start_code[] = {0, 0, 0, 1};

unsigned be16(const uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// Units behind length fields of `length_size` bytes, each behind a start code
// in `out`, up to the first length that runs past the end (where the decoder
// gives up on the data).
void append_length_prefixed(bytes data, unsigned length_size, std::vector<uint8_t> &out) {
    size_t at = 0;
    while (data.size() - at >= length_size) {
        size_t length = 0;
        for (unsigned i = 0; i < length_size; i++) length = length << 8 | data[at + i];
        at += length_size;
        if (length > data.size() - at) return;
        out.insert(out.end(), std::begin(start_code), std::end(start_code));
        out.insert(out.end(), data.begin() + at, data.begin() + at + length);
        at += length;
    }
}

// FFmpeg's second reading of an avcC entry (its 2-byte length and unit)
// whose sets it could not use: the entry with 03 put behind every 00 00 that
// 00 to 03 follows, its length field then set to the new size. FFmpeg skips
// it for entries of 21802 bytes and more, whose escaped form a 16-bit
// length (less its 64 bytes of padding) might not hold.
void append_escaped(bytes entry, std::vector<uint8_t> &out) {
    constexpr size_t ffmpeg_escape_limit = 21802;
    if (entry.size() >= ffmpeg_escape_limit) return;
    std::vector<uint8_t> escaped;
    for (size_t i = 0; i < entry.size();) {
        if (entry.size() - i >= 3 && entry[i] == 0 && entry[i + 1] == 0 && entry[i + 2] <= 3) {
            escaped.insert(escaped.end(), {0, 0, 3});
            i += 2;
        } else {
            escaped.push_back(entry[i++]);
        }
    }
    size_t length = escaped.size() - 2;
    escaped[0] = static_cast<uint8_t>(length >> 8);
    escaped[1] = static_cast<uint8_t>(length);
    append_length_prefixed(escaped, 2, out);
}

// The units of `count` entries of a 2-byte length and a unit from `at` on,
// with `escaped` also in FFmpeg's escaped form; false when one runs past the
// end.
bool append_counted(bytes record, size_t &at, unsigned count, std::vector<uint8_t> &out, bool escaped = false) {
    for (unsigned i = 0; i < count; i++) {
        if (record.size() - at < 2) return false;
        size_t length = be16(&record[at]);
        if (length > record.size() - at - 2) return false;
        append_length_prefixed(record.subspan(at, length + 2), 2, out);
        if (escaped) append_escaped(record.subspan(at, length + 2), out);
        at += length + 2;
    }
    return true;
}

// An avcC record's units as FFmpeg's H.264 decoder reads them: those of both
// lists, each by its own type (an SPS in the PPS list is used), up to the
// first entry that runs past the end, and each also in its escaped form; its
// length field size.
unsigned read_avcc(bytes record, std::vector<uint8_t> &out) {
    if (record.size() < 7) return 0;
    size_t at = 6;
    if (append_counted(record, at, record[5] & 0x1F, out, true) && at < record.size()) {
        unsigned pps_count = record[at++];
        append_counted(record, at, pps_count, out, true);
    }
    return (record[4] & 0x03) + 1;
}

// An hvcC record's units of every array (the decoder goes by each unit's own
// type); its length field size.
unsigned read_hvcc(bytes record, std::vector<uint8_t> &out) {
    if (record.size() < 23) return 0;
    size_t at = 23;
    for (unsigned array = 0; array < record[22]; array++) {
        if (record.size() - at < 3) break;
        unsigned count = be16(&record[at + 1]);
        at += 3;
        if (!append_counted(record, at, count, out)) break;
    }
    return (record[21] & 0x03) + 1;
}

// Whether the decoder takes its codec data as an avcC or hvcC record rather
// than as units behind start codes.
bool is_record(bytes data, bool h265) {
    if (h265) return data.size() > 3 && (data[0] || data[1] || data[2] > 1);
    return !data.empty() && data[0] == 1;
}

// Whether the H.264 decoder, reading units behind length fields, takes a
// whole buffer as an avcC record that came again in the stream: sequence and
// picture parameter sets, each list non-empty and whole.
bool is_inband_avcc(bytes data) {
    if (data.size() < 9 || data[0] != 1 || data[2] != 0 || (data[4] & 0xFC) != 0xFC) return false;
    size_t at = 6;
    for (unsigned type : {7u, 8u}) {
        unsigned count = type == 7 ? data[5] & 0x1F : data[at++];
        if (count == 0) return false;
        for (unsigned i = 0; i < count; i++) {
            if (data.size() - at < 3) return false;
            size_t length = be16(&data[at]) + 2;
            if (length > data.size() - at || (data[at + 2] & 0x9F) != type) return false;
            at += length;
        }
        if (type == 7 && at >= data.size()) return false;
    }
    return true;
}

struct text_deleter {
    void operator()(gchar *text) const { g_free(text); }
};
using text_ref = std::unique_ptr<gchar, text_deleter>;

// Stops the video for good: the error line `line` if it is the player's
// first refusal, an error from `element` on the player's bus, and from now
// on nothing for any decoder of the player.
void refuse(const watch_ref &watch, GstElement *element, const text_ref &line) {
    if (!watch->refused.exchange(true)) logger_log(watch->logger, LOGGER_ERR, "%s", line.get());
    GST_ELEMENT_ERROR(element, STREAM, DECODE, ("video not within the receiver's limit"), (nullptr));
}

void refuse(decoder_guard &guard, const text_ref &line) { refuse(guard.watch, guard.decoder, line); }

text_ref codec_refused(std::string_view name) {
    return text_ref(g_strdup_printf("HLS video refused: its codec %.*s is not H.264 or H.265; the video is stopped",
                                    static_cast<int>(name.size()), name.data()));
}

void refuse_size(decoder_guard &guard, picture_size above) {
    unsigned cap = guard.watch->cap;
    refuse(guard, text_ref(g_strdup_printf(
                      "HLS video picture of %u x %u refused: above the limit of %u x %u; the video is stopped",
                      above.width, above.height, cap, cap)));
}

// Judges the parameter sets in start-code form; false when refused.
bool judge_units(decoder_guard &guard, bytes units) {
    unsigned cap = guard.watch->cap;
    picture_check check = guard.reader.check(units, guard.h265, cap);
    if (check.verdict == picture_check::within || check.verdict == picture_check::no_parameter_sets) return true;
    if (check.verdict == picture_check::above) {
        refuse_size(guard, check.size);
    } else {
        refuse(guard, text_ref(g_strdup_printf("HLS video refused: its parameter sets cannot be judged against the "
                                               "limit of %u x %u; the video is stopped",
                                               cap, cap)));
    }
    return false;
}

bool judge_size(decoder_guard &guard, int width, int height) {
    auto cap = static_cast<int>(guard.watch->cap);
    if (width <= cap && height <= cap) return true;
    refuse_size(guard, {static_cast<unsigned>(width), static_cast<unsigned>(height)});
    return false;
}

// The caps the decoder is about to take; false when refused.
bool judge_caps(decoder_guard &guard, GstCaps *caps) {
    if (gst_caps_get_size(caps) == 0) return true;
    const GstStructure *format = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    gst_structure_get_int(format, "width", &width);
    gst_structure_get_int(format, "height", &height);
    if (!judge_size(guard, width, height)) return false;
    std::string_view name = gst_structure_get_name(format);
    guard.parameter_sets = name == "video/x-h264" || name == "video/x-h265";
    guard.h265 = name == "video/x-h265";
    guard.length_size = 0;
    if (!guard.parameter_sets) {
        refuse(guard, codec_refused(name));
        return false;
    }
    const GValue *value = gst_structure_get_value(format, "codec_data");
    if (!value || !GST_VALUE_HOLDS_BUFFER(value)) return true;
    GstMapInfo map;
    if (!gst_buffer_map(gst_value_get_buffer(value), &map, GST_MAP_READ)) return true;
    bytes data(map.data, map.size);
    std::vector<uint8_t> units;
    if (!is_record(data, guard.h265)) {
        units.assign(data.begin(), data.end());
    } else {
        guard.length_size = guard.h265 ? read_hvcc(data, units) : read_avcc(data, units);
    }
    gst_buffer_unmap(gst_value_get_buffer(value), &map);
    return judge_units(guard, units);
}

// A buffer the decoder is about to take; false when refused.
bool judge_buffer(decoder_guard &guard, GstBuffer *buffer) {
    if (!guard.parameter_sets) return true;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
    bytes data(map.data, map.size);
    bool allowed;
    if (guard.length_size == 0) {
        allowed = judge_units(guard, data);
    } else {
        std::vector<uint8_t> units;
        if (!guard.h265 && is_inband_avcc(data)) {
            // The decoder takes the record as new codec data: its length
            // field size frames the buffers that follow.
            guard.length_size = read_avcc(data, units);
        } else {
            append_length_prefixed(data, guard.length_size, units);
        }
        allowed = judge_units(guard, units);
    }
    gst_buffer_unmap(buffer, &map);
    return allowed;
}

// Stops a buffer or list: the stream stops upstream as it does when a
// decoder fails.
GstPadProbeReturn stop_stream(GstPadProbeInfo *info) {
    gst_mini_object_unref(GST_MINI_OBJECT(GST_PAD_PROBE_INFO_DATA(info)));
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
    return GST_PAD_PROBE_HANDLED;
}

// A buffer, or a list's buffers one by one, judged by `judge` (false:
// refused); each passes, or the stream stops, also for a refused video.
template <class Judge> GstPadProbeReturn pass_judged(GstPadProbeInfo *info, const watch_ref &watch, Judge judge) {
    bool allowed = !watch->refused;
    if (allowed && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
        allowed = judge(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (allowed && (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; allowed && i < gst_buffer_list_length(list); i++) {
            allowed = judge(gst_buffer_list_get(list, i));
        }
    }
    return allowed ? GST_PAD_PROBE_OK : stop_stream(info);
}

GstPadProbeReturn guard_probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto &guard = *static_cast<decoder_guard *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        // A decoder without caps allocates nothing.
        if (guard.watch->refused || !judge_caps(guard, caps)) return GST_PAD_PROBE_DROP;
        return GST_PAD_PROBE_OK;
    }
    return pass_judged(info, guard.watch, [&](GstBuffer *buffer) { return judge_buffer(guard, buffer); });
}

struct subtitle_guard {
    watch_ref watch;
    GstElement *parser; // not owned: the guard lives on the parser's pad
    subtitle_cue_reading reading; // only the parser's streaming thread reads it
};

GstPadProbeReturn subtitle_probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto &guard = *static_cast<subtitle_guard *>(data);
    if (guard.watch->refused) return stop_stream(info);
    GstMapInfo map;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    subtitle_work_verdict verdict = subtitle_work_judge(guard.reading, {map.data, map.size});
    gst_buffer_unmap(buffer, &map);
    if (verdict == subtitle_work_verdict::taken) return GST_PAD_PROBE_OK;
    refuse(guard.watch, guard.parser,
           text_ref(g_strdup_printf("HLS video refused: its subtitle segment of %zu bytes holds %s in time; the "
                                    "video is stopped",
                                    map.size, subtitle_work_reason(verdict))));
    return stop_stream(info);
}

// The parser takes buffers one at a time (a list reaches it split up).
void guard_subtitles(GstElement *parser, const watch_ref &watch) {
    GstPad *pad = gst_element_get_static_pad(parser, "sink");
    if (!pad) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, subtitle_probe, new subtitle_guard{watch, parser},
                      [](gpointer guard) { delete static_cast<subtitle_guard *>(guard); });
    gst_object_unref(pad);
}

// Marks an element or pad as watched; false when it was already. The mark is
// set atomically, as two threads may meet one element (a bin's signal and
// the walk through a bin just watched).
bool mark_once(gpointer object) {
    static const GQuark watched = g_quark_from_static_string("vantorel-hls-picture-cap");
    return g_object_replace_qdata(G_OBJECT(object), watched, nullptr, GINT_TO_POINTER(1), nullptr, nullptr);
}

// Visits every item, and every item again when the container changed while
// it was walked (the visits are marked once).
void visit_all(GstIterator *items, GstIteratorForeachFunction visit, gpointer data) {
    while (gst_iterator_foreach(items, visit, data) == GST_ITERATOR_RESYNC) gst_iterator_resync(items);
    gst_iterator_free(items);
}

// A demuxer's stream leaves it only as a kind the player plays: any other
// picture or sound stops the video before its caps go on. A stream of no
// such kind (timed metadata) goes on: no element of the set takes it.
struct stream_watch {
    watch_ref watch;
    GstElement *demuxer; // not owned: the watch lives on the demuxer's pad
};

// The caps of a demuxer's stream; false when refused.
bool judge_stream(const stream_watch &stream, GstCaps *caps) {
    if (stream.watch->refused) return false;
    if (gst_caps_get_size(caps) == 0) return true;
    std::string_view name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    switch (hls_stream_kind_of(name)) {
    case hls_stream_kind::played:
    case hls_stream_kind::unused: return true;
    case hls_stream_kind::picture: refuse(stream.watch, stream.demuxer, codec_refused(name)); break;
    case hls_stream_kind::other:
        refuse(stream.watch, stream.demuxer,
               text_ref(g_strdup_printf("HLS video refused: its stream of %.*s is not played; the video is stopped",
                                        static_cast<int>(name.size()), name.data())));
        break;
    }
    return false;
}

GstPadProbeReturn stream_probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto &stream = *static_cast<stream_watch *>(data);
    if (!(info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)) {
        return stream.watch->refused ? stop_stream(info) : GST_PAD_PROBE_OK;
    }
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    return judge_stream(stream, caps) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// A demuxer's new stream is judged by the caps it may hold already, before
// the bin that plugs elements behind it chooses them, and by every caps
// event it sends. False when it is refused at once.
bool watch_stream(GstPad *pad, const watch_ref &watch) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || !mark_once(pad)) return !watch->refused;
    auto *stream = new stream_watch{watch, GST_ELEMENT(GST_PAD_PARENT(pad))};
    bool allowed = true;
    if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
        allowed = judge_stream(*stream, caps);
        gst_caps_unref(caps);
    }
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      stream_probe, stream, [](gpointer stream) { delete static_cast<stream_watch *>(stream); });
    return allowed && !watch->refused;
}

// A refused stream, or any stream of a refused video, is not announced to
// the handlers connected after this one, among them playbin's decodebin,
// which would plug elements behind it: with its caps held back by the probe,
// playbin would expose it without caps while the refusal takes the player
// down, ask the pad for its caps, get none from the stopped queue behind it
// and crash (GStreamer 1.22). playbin3's HLS demuxer makes its tracks without
// this signal: it still hands such a stream to decodebin3, as a track that
// gets neither caps nor data past the probe.
void stream_added(GstElement *demuxer, GstPad *pad, gpointer watch) {
    if (!watch_stream(pad, *static_cast<watch_ref *>(watch))) g_signal_stop_emission_by_name(demuxer, "pad-added");
}

void watch_streams(GstElement *demuxer, const watch_ref &watch) {
    g_signal_connect_data(demuxer, "pad-added", G_CALLBACK(stream_added), new watch_ref(watch),
                          [](gpointer data, GClosure *) { delete static_cast<watch_ref *>(data); }, GConnectFlags{});
    visit_all(
        gst_element_iterate_src_pads(demuxer),
        [](const GValue *pad, gpointer watch) {
            watch_stream(GST_PAD(g_value_get_object(pad)), *static_cast<const watch_ref *>(watch));
        },
        const_cast<watch_ref *>(&watch));
}

// The playlist an HLS demuxer is handed by the source of the player's
// address names only web addresses: the video is refused at the first other
// one (a file on this machine, say), before the demuxer reads the playlist,
// which it does at its end. The playlists the demuxer fetches itself are
// not seen here; their addresses are judged where they are fetched
// (hls_source_guard.h).
struct playlist_watch {
    watch_ref watch;
    GstElement *demuxer; // not owned: the watch lives on the demuxer's pad
    std::string partial; // the line an earlier buffer began
};

// Judges the lines that `data` completes, or with `last` also the line it
// leaves open; false when refused.
bool judge_playlist(playlist_watch &playlist, std::string_view data, bool last) {
    playlist.partial.append(data);
    std::string_view text = playlist.partial;
    size_t used = 0;
    while (used < text.size()) {
        size_t end = text.find('\n', used);
        if (end == std::string_view::npos && !last) break;
        if (end == std::string_view::npos) end = text.size();
        std::string_view foreign = hls_address_foreign(text.substr(used, end - used));
        used = end + 1;
        if (foreign.empty()) continue;
        refuse(playlist.watch, playlist.demuxer, text_ref(g_strdup(hls_address_refusal(foreign).c_str())));
        return false;
    }
    playlist.partial.erase(0, std::min(used, playlist.partial.size()));
    return true;
}

bool judge_playlist_buffer(playlist_watch &playlist, GstBuffer *buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
    bool allowed = judge_playlist(playlist, {reinterpret_cast<const char *>(map.data), map.size}, false);
    gst_buffer_unmap(buffer, &map);
    return allowed;
}

GstPadProbeReturn playlist_probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto &playlist = *static_cast<playlist_watch *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
        case GST_EVENT_STREAM_START:
        case GST_EVENT_FLUSH_STOP: playlist.partial.clear(); return GST_PAD_PROBE_OK;
        case GST_EVENT_EOS:
            // The demuxer reads the playlist now: a refused one never reaches it.
            return !playlist.watch->refused && judge_playlist(playlist, {}, true) ? GST_PAD_PROBE_OK
                                                                                  : GST_PAD_PROBE_DROP;
        default: return GST_PAD_PROBE_OK;
        }
    }
    return pass_judged(info, playlist.watch,
                       [&](GstBuffer *buffer) { return judge_playlist_buffer(playlist, buffer); });
}

void watch_playlist(GstElement *demuxer, const watch_ref &watch) {
    GstPad *pad = gst_element_get_static_pad(demuxer, "sink");
    if (!pad) return;
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      playlist_probe, new playlist_watch{watch, demuxer, {}},
                      [](gpointer playlist) { delete static_cast<playlist_watch *>(playlist); });
    gst_object_unref(pad);
}

// The parser's answer on what its decoder takes: byte-stream access units
// only, so that it converts a stream in any other form (its parameter sets
// then in the stream, where the guard reads them) and nothing inside the
// stream can change how the decoder frames it.
GstPadProbeReturn byte_stream_only(GstPad *, GstPadProbeInfo *info, gpointer) {
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
    static GstStaticCaps byte_stream = GST_STATIC_CAPS(
        "video/x-h264, stream-format=byte-stream, alignment=au; video/x-h265, stream-format=byte-stream, alignment=au");
    GstCaps *taken = nullptr;
    gst_query_parse_caps_result(query, &taken);
    if (!taken) return GST_PAD_PROBE_OK;
    GstCaps *allowed = gst_static_caps_get(&byte_stream);
    GstCaps *result = gst_caps_intersect(taken, allowed);
    gst_query_set_caps_result(query, result);
    gst_caps_unref(result);
    gst_caps_unref(allowed);
    return GST_PAD_PROBE_OK;
}

void convert_to_byte_stream(GstElement *parser) {
    GstPad *pad = gst_element_get_static_pad(parser, "src");
    if (!pad) return;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
                      byte_stream_only, nullptr, nullptr);
    gst_object_unref(pad);
}

void watch_element(GstElement *element, const watch_ref &watch);

void element_added(GstBin *, GstElement *element, gpointer watch) {
    watch_element(element, *static_cast<watch_ref *>(watch));
}

// What the element's factory is to the player: its part in the set, or, for
// an element the player made without a factory, a plain one.
hls_element_role role_of(GstElement *element) {
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory) return hls_element_role::plain;
    const char *klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    return hls_element_role_of(GST_OBJECT_NAME(factory), klass ? klass : "");
}

// Takes an element by its part in the set: an element outside it refuses the
// video before it takes anything, a decoder is guarded, a parser converts,
// a demuxer's streams are judged; a bin is watched for what it adds from
// now on, wherever it is, and for what it holds already. Each element once.
void watch_element(GstElement *element, const watch_ref &watch) {
    if (!mark_once(element)) return;
    switch (role_of(element)) {
    case hls_element_role::output_sink: return;
    case hls_element_role::outside_set: {
        const char *factory = GST_OBJECT_NAME(gst_element_get_factory(element));
        refuse(watch, element,
               text_ref(g_strdup_printf("HLS video refused: it needs the element %s, which the player does not "
                                        "build; the video is stopped",
                                        factory)));
        hls_picture_cap_guard(element, watch);
        break;
    }
    case hls_element_role::video_decoder: hls_picture_cap_guard(element, watch); break;
    case hls_element_role::video_parser: convert_to_byte_stream(element); break;
    case hls_element_role::stream_demuxer: watch_streams(element, watch); break;
    case hls_element_role::subtitle_parser: guard_subtitles(element, watch); break;
    case hls_element_role::playlist_demuxer: watch_playlist(element, watch); break;
    case hls_element_role::plain: break;
    }
    if (!GST_IS_BIN(element)) return;
    g_signal_connect_data(element, "element-added", G_CALLBACK(element_added), new watch_ref(watch),
                          [](gpointer data, GClosure *) { delete static_cast<watch_ref *>(data); }, GConnectFlags{});
    visit_all(
        gst_bin_iterate_elements(GST_BIN(element)),
        [](const GValue *child, gpointer watch) {
            watch_element(GST_ELEMENT(g_value_get_object(child)), *static_cast<const watch_ref *>(watch));
        },
        const_cast<watch_ref *>(&watch));
}

} // namespace

void hls_picture_cap_guard(GstElement *decoder, const std::shared_ptr<hls_picture_watch> &watch) {
    struct guarded {
        GstElement *decoder;
        const watch_ref &watch;
    } target{decoder, watch};
    visit_all(
        gst_element_iterate_sink_pads(decoder),
        [](const GValue *value, gpointer data) {
            const auto &target = *static_cast<guarded *>(data);
            GstPad *pad = GST_PAD(g_value_get_object(value));
            if (!mark_once(pad)) return;
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                           GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                              guard_probe, new decoder_guard(target.watch, target.decoder),
                              [](gpointer guard) { delete static_cast<decoder_guard *>(guard); });
        },
        &target);
}

std::shared_ptr<hls_picture_watch> hls_picture_cap_attach(GstElement *player, unsigned cap, logger_t *logger) {
    auto watch = std::make_shared<hls_picture_watch>(cap, logger);
    watch_element(player, watch);
    return watch;
}
