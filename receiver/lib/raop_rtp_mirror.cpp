/*
 * Receives the screen-mirroring video of one client over TCP and hands decoded-ready frames to the
 * program's callbacks. raop_rtp_mirror_start opens a listening socket and starts a mirror_thread,
 * which accepts one connection at a time from the client's address, reassembles each fixed-size
 * header and its payload across partial reads, and passes them to raop_rtp_mirror_handle_packet.
 * That function dispatches on header byte 4: codec packets fix the codec once and keep their
 * parameter sets in packet_state, video packets are decrypted through the mirror buffer, converted
 * to start-code NAL units and prefixed with those sets, and performance packets may be logged as a
 * plist. run_mutex guards running, joined and the listening socket, while packet_state belongs to
 * the thread alone. raop_rtp_mirror_stop joins the thread before closing the socket, and destroy
 * stops before freeing the buffer.
 */
#include "raop_rtp_mirror.h"

#include "byteutils.h"
#include "compat.h"
#include "mirror_buffer.h"
#include "netutils.h"
#include "plist_shape.h"
#include "raop_ntp.h"
#include "utils.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

namespace {

// Upper bound for the start-coded parameter sets held in packet_state::prefix; keep_prefix refuses
// a larger total, so the fixed array is never written past its end.
constexpr size_t MAX_PREFIX_SIZE = 1024;
// Serves both as the poll wait of each pass and as the receive time-out of an accepted socket, so
// the thread returns to its running check after a few milliseconds without data.
constexpr int POLL_TIMEOUT_MS = 5;
// A performance payload longer than this is taken as a plist followed by a trailer of exactly this
// many bytes, which is cut off before parsing.
constexpr int PERFORMANCE_TRAILER_SIZE = 25000;
// Written before every kept parameter set and over the 4-byte length of every unit in a video
// payload; both are 4 bytes, so the conversion needs no extra room.
constexpr unsigned char START_CODE[4] = {0, 0, 0, 1};

// none until the first codec packet of a thread run; after that set_codec refuses any switch to
// the other codec.
enum class codec_state { none, h264, h265 };

// A buffer kept from packet to packet: fresh pages for every frame would cost
// more than decrypting it.
class byte_buffer {
public:
    // Room for n bytes with undefined contents; null when out of memory.
    unsigned char *reserve(size_t n) {
        // A request for 0 bytes still allocates one byte, so a null return means only that memory
        // ran out, even for an empty payload.
        n = std::max<size_t>(n, 1);
        // The buffer only grows: a smaller request reuses the block. The old block is freed before
        // the new one is taken, so contents are not carried over, and a failed allocation leaves
        // the buffer empty with capacity 0.
        if (n > capacity_) {
            data_.reset();
            capacity_ = 0;
            data_.reset(new (std::nothrow) unsigned char[n]);
            if (!data_) return nullptr;
            capacity_ = n;
        }
        return data_.get();
    }
    unsigned char *data() { return data_.get(); }
    // Frees the block; the next reserve allocates again from zero capacity.
    void release() {
        data_.reset();
        capacity_ = 0;
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    size_t capacity_ = 0;
};

// What the mirror thread keeps from packet to packet; only that thread (or a
// caller driving raop_rtp_mirror_handle_packet without one) touches it.
struct packet_state {
    // Logger level captured at init and at thread start; it gates the costly hex dumps of
    // parameter sets and units.
    int log_level = 0;
    codec_state codec = codec_state::none;
    // Kept in step with codec; it chooses whether units are logged as H.264 and sets the is_h265
    // flag of each frame.
    bool is_h265 = false;
    // Set when a stream-stopping codec packet called video_pause, so pause and resume are each
    // reported once per change.
    bool paused = false;
    // Parameter sets of the last codec packet, prepended once to the video
    // packet that carries the same timestamp.
    unsigned char prefix[MAX_PREFIX_SIZE] = {};
    // 0 means no parameter sets are held. handle_video_packet resets it after every video packet,
    // so a prefix serves at most one frame.
    size_t prefix_len = 0;
    // Number of units in prefix, added to the frame's nal_count when the prefix is used.
    int prefix_nals = 0;
    // Adjusted timestamp of the codec packet; the prefix is used only by a video packet with the
    // same value.
    uint64_t prefix_ts = 0;
    // conn_reset is reported with "connection lost" when the thread ends.
    bool conn_reset = false;
    // The frame handed to video_process: prefix and converted payload.
    byte_buffer frame;
};

// Source size, offsets and shown size from a codec packet header, as integers for
// video_set_codec_and_size.
struct geometry {
    uint16_t width_source, height_source, x_offset, y_offset, width, height;
};

}  // namespace

// State of one mirroring session: created by raop_rtp_mirror_init, shared between the server-side
// calls and the mirror thread, freed by raop_rtp_mirror_destroy.
struct raop_rtp_mirror_s {
    logger_t *logger = nullptr;
    raop_callback_set callbacks{};
    raop_ntp_t *ntp = nullptr;
    // Decrypts video payloads; created in init with the session key, keyed per stream through
    // raop_rtp_mirror_init_aes, freed in destroy.
    mirror_buffer_t *buffer = nullptr;
    // Client address parsed in init; accept_client refuses connections from any other address.
    struct sockaddr_storage remote_saddr = {};
    socklen_t remote_saddr_len = 0;

    // Guards running, joined and the listening socket.
    std::mutex run_mutex;
    // Set by start; cleared by stop, or by the thread itself in finish. The thread checks it under
    // run_mutex before each pass.
    bool running = false;
    // True while no thread needs joining. start opens a socket and starts a thread only when it is
    // true; stop joins only when it is false.
    bool joined = true;
    std::thread thread;
    // Listening socket, -1 when closed; closed by finish after a stream reset, otherwise by stop.
    int mirror_data_sock = -1;
    unsigned short mirror_data_lport = 0;
    // Nonzero lets performance packets be parsed and logged as XML.
    uint8_t show_client_FPS_data = 0;

    packet_state state;
};

namespace {

// Header bytes 4 to 7 as "%2.2x " groups.
struct header_text {
    // Four groups of three characters ("ab ") plus the terminator; each snprintf of size 4 writes
    // two hex digits, a space and a NUL that the next group overwrites.
    char text[16] = {};
    explicit header_text(const unsigned char *header) {
        for (int i = 0; i < 4; i++) snprintf(text + 3 * i, 4, "%2.2x ", header[4 + i]);
    }
};

// Formats the bytes with utils_data_dump and logs them as the single %s of format at debug level.
void log_dump(logger_t *logger, const char *format, const unsigned char *data, size_t len) {
    logger_log(logger, LOGGER_DEBUG, format, utils_data_dump(data, len).c_str());
}

// The sender's floats become 16-bit integers; a value that is no number or
// out of range would make that conversion undefined, so it passes as 0.
uint16_t geometry_value(logger_t *logger, float value) {
    // 1920.0 passes as 1920 and 1079.9 as 1079 (the cast truncates); -1.0, NaN and 70000.0 each
    // become 0 with a warning.
    if (std::isfinite(value) && value >= 0.0f && value <= 65535.0f) return static_cast<uint16_t>(value);
    logger_log(logger, LOGGER_WARNING, "raop_rtp_mirror: geometry value %f is out of range, passed as 0",
               static_cast<double>(value));
    return 0;
}

// Reads the 64-bit timestamp at header byte 8, adjusts it through
// raop_ntp_adjust_remote_timestamp_offset and converts it to nanoseconds for *remote_ns. The
// adjusted value is returned because it is what matches a kept prefix to its video packet.
uint64_t header_timestamp(raop_rtp_mirror_t *mirror, const unsigned char *header, uint64_t *remote_ns) {
    uint64_t ts = raop_ntp_adjust_remote_timestamp_offset(mirror->ntp, byteutils_get_long(header, 8), true);
    *remote_ns = raop_ntp_timestamp_to_nano_seconds(mirror->ntp, ts);
    return ts;
}

void keep_prefix(packet_state &state, std::initializer_list<std::basic_string_view<unsigned char>> sets,
                 uint64_t ts, logger_t *logger) {
    // Each set needs its 4-byte start code; an SPS of 25 bytes and a PPS of 4 bytes give 29 + 29 -
    // 21 = 37 bytes in all (4 + 25 + 4 + 4).
    size_t total = 0;
    for (const auto &set : sets) total += sizeof START_CODE + set.size();
    // A set that does not fit changes nothing; the caller has already cleared prefix_len, so no
    // prefix is then held.
    if (total > MAX_PREFIX_SIZE) {
        logger_log(logger, LOGGER_ERR, "\nInvalid SPS+PPS length %zu exceeds limit %zu, aborting", total,
                   MAX_PREFIX_SIZE);
        return;
    }
    // Sets are written back to back, each after its start code, in the order given.
    unsigned char *out = state.prefix;
    for (const auto &set : sets) {
        memcpy(out, START_CODE, sizeof START_CODE);
        memcpy(out + sizeof START_CODE, set.data(), set.size());
        out += sizeof START_CODE + set.size();
    }
    state.prefix_len = total;
    state.prefix_nals = static_cast<int>(sets.size());
    state.prefix_ts = ts;
}

// The VPS, SPS and PPS of an H.265 codec packet: three NAL-unit arrays of one
// unit each, from offset 117 on. Every length is checked against the payload.
void parse_h265_parameter_sets(raop_rtp_mirror_t *mirror, const unsigned char *payload, size_t size, uint64_t ts) {
    // Per array, in the order VPS, SPS, PPS: the type byte expected, the name for the error
    // message and the debug dump format.
    static const struct {
        unsigned char type;
        const char *name;
        const char *dump;
    } arrays[3] = {{0xa0, "VPS", "h265 vps size %d\n%s"},
                   {0xa1, "SPS", "h265 sps size %d\n%s"},
                   {0xa2, "PPS", "h265 pps size %d\n%s"}};
    std::basic_string_view<unsigned char> sets[3];
    // Parsing starts at the fixed offset 117; each array takes 5 header bytes followed by its one
    // unit.
    size_t pos = 117;
    for (int i = 0; i < 3; i++) {
        // Type, unit count 1, and the high byte of the length, which must be 0.
        bool present = pos + 5 <= size && payload[pos] == arrays[i].type && payload[pos + 1] == 0 &&
                       payload[pos + 2] == 1 && payload[pos + 3] == 0;
        // The 16-bit length is read at pos + 3, whose high byte was required to be 0, so a unit is
        // at most 255 bytes. For bytes a0 00 01 00 18 at 117 the VPS is 24 bytes at 122 to 145 and
        // the SPS array starts at 146.
        size_t len = present ? byteutils_get_short_be(payload, pos + 3) : 0;
        // On any bad array nothing is kept and video_pause is called; the prefix stays empty
        // because the caller cleared it, and state.paused is left as it was.
        if (!present || pos + 5 + len > size) {
            logger_log(mirror->logger, LOGGER_ERR, "non-conforming HEVC VPS/SPS/PPS payload (%s)", arrays[i].name);
            if (mirror->callbacks.video_pause) mirror->callbacks.video_pause(mirror->callbacks.cls);
            return;
        }
        // Views into the payload; the bytes are copied only by keep_prefix.
        sets[i] = {payload + pos + 5, len};
        if (mirror->state.log_level >= LOGGER_DEBUG) {
            logger_log(mirror->logger, LOGGER_DEBUG, arrays[i].dump, static_cast<int>(len),
                       utils_data_dump(sets[i].data(), len).c_str());
        }
        pos += 5 + len;
    }
    // All three sets become one prefix of three units.
    keep_prefix(mirror->state, {sets[0], sets[1], sets[2]}, ts, mirror->logger);
}

// The SPS and PPS of an H.264 codec packet (an avcC record). Every length is
// checked against the payload before the bytes behind it are read.
void parse_h264_parameter_sets(raop_rtp_mirror_t *mirror, const unsigned char *payload, size_t size, uint64_t ts) {
    logger_t *logger = mirror->logger;
    bool debug = mirror->state.log_level >= LOGGER_DEBUG;
    // Layout read here: SPS length at bytes 6 and 7, SPS from byte 8, PPS length at 9 + sps_len,
    // PPS from 11 + sps_len. A length is read only when its bytes exist, otherwise it is 0.
    size_t sps_len = size >= 8 ? byteutils_get_short_be(payload, 6) : 0;
    size_t pps_len = size >= 11 + sps_len ? byteutils_get_short_be(payload, 9 + sps_len) : 0;
    // Bytes left after the PPS; negative means the PPS, or its length field, runs past the
    // payload. Size 40 with sps_len 25 and pps_len 4 gives 40 - 11 - 29 = 0; size 30 with the same
    // lengths gives -10 and nothing is kept.
    long remainder = static_cast<long>(size) - 11 - static_cast<long>(sps_len + pps_len);
    if (debug) {
        logger_log(logger, LOGGER_DEBUG, "raop_rtp_mirror: SPS+PPS header size = %d", 6);
        log_dump(logger, "%s", payload, std::min<size_t>(6, size));
        // Each dump is guarded so it reads only bytes inside the payload.
        if (size >= 8 + sps_len) log_dump(logger, "%s", payload + 8, sps_len);
        if (remainder >= 0) {
            log_dump(logger, "%s", payload + 11 + sps_len, pps_len);
            logger_log(logger, LOGGER_DEBUG, "remainder size = %d", static_cast<int>(remainder));
            if (remainder > 0) {
                log_dump(logger, "remainder of SPS+PPS packet:\n%s", payload + size - remainder,
                         static_cast<size_t>(remainder));
            }
        }
    }
    if (remainder < 0) {
        logger_log(logger, LOGGER_ERR, " pps_sps error: packet remainder size = %d < 0", static_cast<int>(remainder));
        return;
    }
    // Two units: SPS then PPS, each behind a start code.
    keep_prefix(mirror->state, {{payload + 8, sps_len}, {payload + 11 + sps_len, pps_len}}, ts, logger);
}

// Calls video_set_codec_and_size at the first codec packet of the thread and
// refuses a later change of codec. Returns whether the packet's parameter sets
// may be used.
bool set_codec(raop_rtp_mirror_t *mirror, bool h265, const geometry &g) {
    packet_state &state = mirror->state;
    codec_state wanted = h265 ? codec_state::h265 : codec_state::h264;
    // The codec is recorded even when the callback then fails, so a later packet of the other
    // codec is refused as a change. A missing callback counts as success; the callback gets 2 for
    // H.265 and 1 for H.264.
    if (state.codec == codec_state::none) {
        state.codec = wanted;
        state.is_h265 = h265;
        int result = 0;
        if (mirror->callbacks.video_set_codec_and_size) {
            result = mirror->callbacks.video_set_codec_and_size(mirror->callbacks.cls, h265 ? 2 : 1, g.width_source,
                                                                g.height_source, g.x_offset, g.y_offset, g.width,
                                                                g.height);
        }
        if (result >= 0) return true;
        logger_log(mirror->logger, LOGGER_ERR,
                   h265 ? "failed to set video codec as H265 " : "failed to set video codec as H264 ");
    } else if (state.codec == wanted) {
        return true;
    } else {
        logger_log(mirror->logger, LOGGER_ERR,
                   h265 ? "invalid video codec change to H265: codec was set previously"
                        : "invalid codec change to H264: codec was set previously");
    }
    // Both refusals set conn_reset, which finish reports as a lost connection; the thread itself
    // goes on, because handle_codec_packet still returns true.
    state.conn_reset = true;
    return false;
}

// Returns false for an empty codec packet, which ends the stream.
bool handle_codec_packet(raop_rtp_mirror_t *mirror, const unsigned char *header, const unsigned char *payload,
                         int payload_size, uint64_t ts, uint64_t remote_ns) {
    logger_t *logger = mirror->logger;
    packet_state &state = mirror->state;
    logger_log(logger, LOGGER_DEBUG,
               "\nReceived unencrypted codec packet from client: payload_size %d header %s ts_client = %8.6f",
               payload_size, header_text(header).text, static_cast<double>(remote_ns) / 1e9);

    // Bit 0x08 is cleared before comparing, so 0x5e stops the stream like 0x56. 0x56 pauses once;
    // 0x16 resumes only after such a pause.
    unsigned char option = header[6] & ~0x08;
    if (option == 0x56) {
        logger_log(logger, LOGGER_DEBUG, "This packet indicates video stream is stopping");
        if (!state.paused) {
            if (mirror->callbacks.video_pause) mirror->callbacks.video_pause(mirror->callbacks.cls);
            state.paused = true;
        }
    } else if (option == 0x16 && state.paused) {
        if (mirror->callbacks.video_resume) mirror->callbacks.video_resume(mirror->callbacks.cls);
        state.paused = false;
    }

    // Floats at fixed header offsets; the data size at 16 and 20 is compared with the shown size
    // at 56 and 60 only for a debug message, which prints the source size.
    float data_width = byteutils_get_float(header, 16), data_height = byteutils_get_float(header, 20);
    float width_source = byteutils_get_float(header, 40), height_source = byteutils_get_float(header, 44);
    float x_offset = byteutils_get_float(header, 48), y_offset = byteutils_get_float(header, 52);
    float width = byteutils_get_float(header, 56), height = byteutils_get_float(header, 60);
    if (data_width != width || data_height != height) {
        logger_log(logger, LOGGER_DEBUG, "raop_rtp_mirror: Unexpected : data  %f, %f != width_source = %f, height_source = %f",
                   data_width, data_height, width_source, height_source);
    }
    logger_log(logger, LOGGER_DEBUG,
               "raop_rtp_mirror width_source = %f height_source = %f x_offset = %f y_offset = %f width = %f height = %f",
               width_source, height_source, x_offset, y_offset, width, height);

    // Returning false makes the thread close the connection and the listening socket and report
    // video_reset(RTP_Shutdown).
    if (payload_size == 0) {
        logger_log(logger, LOGGER_ERR,
                   "raop_rtp_mirror: received type 0x01 packet with no payload:\nthis indicates non-h264 video but "
                   "Airplay features bit 42 (SupportsScreenMultiCodec) is not set\nuse startup option \"-h265\" to "
                   "set this bit and support h265 (4K) video");
        return false;
    }

    // The parameter sets of this packet replace any held ones, or none are held.
    state.prefix_len = 0;
    geometry g{geometry_value(logger, width_source), geometry_value(logger, height_source),
               geometry_value(logger, x_offset),     geometry_value(logger, y_offset),
               geometry_value(logger, width),        geometry_value(logger, height)};
    auto size = static_cast<size_t>(payload_size);
    // The codec is chosen by the four bytes "hvc1" at payload offset 4; a payload shorter than 8
    // bytes is taken as H.264.
    bool h265 = size >= 8 && memcmp(payload + 4, "hvc1", 4) == 0;
    // A refused codec keeps the stream going, but no parameter sets are held for the next video
    // packet.
    if (!set_codec(mirror, h265, g)) return true;
    if (h265) {
        parse_h265_parameter_sets(mirror, payload, size, ts);
    } else {
        parse_h264_parameter_sets(mirror, payload, size, ts);
    }
    return true;
}

void log_h264_unit(raop_rtp_mirror_t *mirror, const unsigned char *unit, int len, int processed, int payload_size,
                   int count) {
    // H.264 unit header: the low 5 bits are the type, the next 2 bits nal_ref_idc.
    int type = unit[0] & 0x1f;
    int ref_idc = (unit[0] >> 5) & 0x03;
    logger_t *logger = mirror->logger;
    bool debug = mirror->state.log_level >= LOGGER_DEBUG;
    // Types 1, 5 and 14 pass silently, 2 to 4 and any type not named here are logged at info
    // level, and 6 to 8 are dumped at debug level, with type - 6 choosing the SEI, SPS or PPS
    // texts.
    switch (type) {
    case 1:
    case 5:
    case 14: break;
    case 2:
    case 3:
    case 4:
        logger_log(logger, LOGGER_INFO,
                   "unexpected partitioned VCL NAL unit: nalu_type = %d, ref_idc = %d, nalu_size = %d,processed bytes "
                   "%d, payloadsize = %d nalus_count = %d",
                   type, ref_idc, len, processed, payload_size, count);
        break;
    case 6:
    case 7:
    case 8:
        if (debug) {
            static const char *const names[3][2] = {
                {"raop_rtp_mirror SEI NAL size = %d", "raop_rtp_mirror h264 Supplemental Enhancement Information:\n%s"},
                {"raop_rtp_mirror SPS NAL size = %d", "raop_rtp_mirror h264 Sequence Parameter Set:\n%s"},
                {"raop_rtp_mirror PPS NAL size = %d", "raop_rtp_mirror h264 Picture Parameter Set :\n%s"}};
            logger_log(logger, LOGGER_DEBUG, names[type - 6][0], len);
            log_dump(logger, names[type - 6][1], unit, static_cast<size_t>(len));
        }
        break;
    default:
        logger_log(logger, LOGGER_INFO,
                   "unexpected non-VCL NAL unit: nalu_type = %d, ref_idc = %d, nalu_size = %d,processed bytes %d, "
                   "payloadsize = %d nalus_count = %d",
                   type, ref_idc, len, processed, payload_size, count);
        break;
    }
}

// Turns the length-prefixed NAL units of a decrypted payload into start-code
// form in place. Returns the number of units, or -1 when a length runs past
// the payload, a unit is empty or has its forbidden bit set, or the units do
// not end exactly at the end of the payload.
int convert_to_start_codes(raop_rtp_mirror_t *mirror, unsigned char *payload, int payload_size) {
    int count = 0;
    int h = 0;
    // Payload 00 00 00 05, 5 bytes, 00 00 00 02, 2 bytes (15 in all): the first length becomes a
    // start code and h moves to 9, the second moves h to 15, which equals the size, so 2 is
    // returned.
    while (h < payload_size) {
        // Fewer than 4 bytes cannot hold a length, so trailing bytes make the whole payload
        // invalid.
        if (payload_size - h < 4) return -1;
        auto len = static_cast<int32_t>(byteutils_get_int_be(payload, static_cast<size_t>(h)));
        // An empty unit has no header byte to check, and the byte behind its
        // start code would belong to the next unit or lie past the payload.
        if (len <= 0 || len > payload_size - h - 4) return -1;
        // The length is overwritten in place; units converted before a later failure stay
        // converted.
        memcpy(payload + h, START_CODE, sizeof START_CODE);
        count++;
        // The forbidden bit is checked after the start code is written and the count raised, which
        // does not matter because -1 discards the count.
        if (payload[h + 4] & 0x80) return -1;
        if (!mirror->state.is_h265) log_h264_unit(mirror, payload + h + 4, len, h, payload_size, count);
        h += 4 + len;
    }
    return count;
}

void handle_video_packet(raop_rtp_mirror_t *mirror, const unsigned char *header, const unsigned char *payload,
                         int payload_size, uint64_t ts, uint64_t remote_ns) {
    logger_t *logger = mirror->logger;
    packet_state &state = mirror->state;
    // Remote time on the local clock; 0 makes the logged latency 0.
    uint64_t local_ns = raop_ntp_convert_remote_time(mirror->ntp, remote_ns);
    if (state.log_level >= LOGGER_DEBUG_DATA) {
        uint64_t now = raop_ntp_get_local_time();
        double latency = local_ns ? (static_cast<double>(now) - static_cast<double>(local_ns)) / 1e9 : 0.0;
        logger_log(logger, LOGGER_DEBUG_DATA,
                   "raop_rtp video: now = %8.6f, ntp = %8.6f, latency = %9.6f, ts = %8.6f, %s %s, size: %d",
                   static_cast<double>(now) / 1e9, static_cast<double>(local_ns) / 1e9, latency,
                   static_cast<double>(remote_ns) / 1e9, header_text(header).text, state.is_h265 ? "h265" : "h264",
                   payload_size);
    }

    size_t prefix_len = 0;
    // The prefix is used only when its timestamp matches; either way prefix_len is reset below, so
    // a mismatched prefix is dropped for good.
    if (state.prefix_len && state.prefix_ts != ts) {
        logger_log(logger, LOGGER_DEBUG,
                   "raop_rtp_mirror: prepended sps_pps timestamp does not match timestamp of video payload\n%llu\n%llu "
                   ", discarding",
                   static_cast<unsigned long long>(state.prefix_ts), static_cast<unsigned long long>(ts));
    } else {
        prefix_len = state.prefix_len;
    }
    int prefix_nals = prefix_len ? state.prefix_nals : 0;
    state.prefix_len = 0;

    // Frame layout is prefix then payload: a 37-byte prefix and a 5000-byte payload give data_len
    // 5037.
    size_t out_len = prefix_len + static_cast<size_t>(payload_size);
    unsigned char *out = state.frame.reserve(out_len);
    // Running out of memory here ends the whole process.
    if (!out) {
        logger_log(logger, LOGGER_ERR, "raop_rtp_mirror: Memory allocation failed (payload_out)");
        exit(1);
    }
    memcpy(out, state.prefix, prefix_len);
    unsigned char *converted = out + prefix_len;
    // Decrypts straight into the frame after the prefix. On failure no frame is delivered, and the
    // prefix has already been consumed.
    if (mirror_buffer_decrypt(mirror->buffer, payload, converted, static_cast<size_t>(payload_size)) < 0) return;

    // Conversion works on the decrypted copy in the frame; the thread's receive buffer keeps the
    // encrypted bytes.
    int count = convert_to_start_codes(mirror, converted, payload_size);
    if (count < 0) {
        logger_log(logger, LOGGER_DEBUG, "nalu marked as invalid");
        // On invalid units the frame is still delivered, with its first byte set to 1 and only the
        // prefix units counted.
        out[0] = 1;
        count = 0;
    }
    video_frame_info info = {};
    info.is_h265 = state.is_h265 ? 1 : 0;
    // Counts the prefix units as well as the payload units.
    info.nal_count = count + prefix_nals;
    info.data = out;
    info.data_len = static_cast<int32_t>(out_len);
    info.ntp_time_local = local_ns;
    info.ntp_time_remote = remote_ns;
    // video_process is called without a null check, unlike the other callbacks of this file.
    mirror->callbacks.video_process(mirror->callbacks.cls, mirror->ntp, &info);
}

void handle_performance_packet(raop_rtp_mirror_t *mirror, const unsigned char *header, const unsigned char *payload,
                               int payload_size, uint64_t ts_raw) {
    logger_t *logger = mirror->logger;
    logger_log(logger, LOGGER_DEBUG,
               "\nReceived video streaming performance info packet from client: payload_size %d header %s ts_raw = %llu",
               payload_size, header_text(header).text, static_cast<unsigned long long>(ts_raw));
    // A payload of 25300 bytes gives a 300-byte plist, and the 16 bytes logged are the first of
    // the trailer at offset 300.
    int plist_size = payload_size;
    if (payload_size > PERFORMANCE_TRAILER_SIZE) {
        plist_size = payload_size - PERFORMANCE_TRAILER_SIZE;
        log_dump(logger, "video_info packet had 25kB trailer; first 16 bytes are:\n%s", payload + plist_size, 16);
    }
    // Nothing is parsed unless show_client_FPS_data is set; a payload of at most 25000 bytes is
    // parsed whole.
    if (!mirror->show_client_FPS_data || plist_size <= 0) return;
    plist_ptr root = plist_from_peer_for_log({payload, static_cast<size_t>(plist_size)}, logger, LOGGER_INFO,
                                             LOGGER_ERR, "video streaming performance info");
    if (!root) return;
    std::string xml = utils_plist_log_xml(root.get());
    if (!xml.empty()) logger_log(logger, LOGGER_INFO, "%s", xml.c_str());
}

// EINTR is treated like a time-out, so an interrupted read is simply retried on a later pass.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Compares only the address bytes, not ports or zones; a family netutils_get_address does not know
// gives null and counts as different. zone is written twice and not read.
bool same_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    int len_a = 0, len_b = 0;
    unsigned int zone = 0;
    const unsigned char *addr_a = netutils_get_address(const_cast<sockaddr_storage *>(a), &len_a, &zone, nullptr);
    const unsigned char *addr_b = netutils_get_address(const_cast<sockaddr_storage *>(b), &len_b, &zone, nullptr);
    return addr_a && addr_b && len_a == len_b && memcmp(addr_a, addr_b, static_cast<size_t>(len_a)) == 0;
}

// The value is passed as an int; a failure is only warned of, the socket is still used.
void set_option_or_warn(raop_rtp_mirror_t *mirror, int sock, int level, int name, int value, const char *message) {
    if (setsockopt(sock, level, name, &value, sizeof value) < 0) {
        int err = compat_last_socket_error();
        logger_log(mirror->logger, LOGGER_WARNING, message, err, compat_socket_strerror(err));
    }
}

// Configures an accepted stream socket; false when the receive time-out, which
// the loop depends on, cannot be set.
bool configure_stream_socket(raop_rtp_mirror_t *mirror, int sock) {
    // With this time-out recv fails with EAGAIN after 5 ms of silence, so read_payload leaves its
    // loop and the thread returns to its running check.
    struct timeval timeout = {0, POLL_TIMEOUT_MS * 1000};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
        int err = compat_last_socket_error();
        logger_log(mirror->logger, LOGGER_ERR, "raop_rtp_mirror could not set stream socket timeout %d %s", err,
                   compat_socket_strerror(err));
        return false;
    }
    // Keepalive after 60 s idle, then a probe every 10 s, up to 6 probes: a silent dead peer is
    // noticed after about 120 s, when recv fails and the thread ends.
    set_option_or_warn(mirror, sock, SOL_SOCKET, SO_KEEPALIVE, 1,
                       "raop_rtp_mirror could not set stream socket keepalive %d %s");
    set_option_or_warn(mirror, sock, IPPROTO_TCP, TCP_KEEPIDLE, 60,
                       "raop_rtp_mirror could not set stream socket keepalive time %d %s");
    set_option_or_warn(mirror, sock, IPPROTO_TCP, TCP_KEEPINTVL, 10,
                       "raop_rtp_mirror could not set stream socket keepalive interval %d %s");
    set_option_or_warn(mirror, sock, IPPROTO_TCP, TCP_KEEPCNT, 6,
                       "raop_rtp_mirror could not set stream socket keepalive probes %d %s");
    return true;
}

// The receive loop of one mirror receiver: one sender connection at a time,
// packets reassembled across partial reads.
class mirror_thread {
public:
    explicit mirror_thread(raop_rtp_mirror_t *mirror) : mirror_(mirror) {}

    // packet_state is reset so every thread run starts with no codec, no prefix and not paused.
    void run() {
        mirror_->state = packet_state();
        mirror_->state.log_level = logger_get_level(mirror_->logger);
        // The loop ends when running is cleared or a pass fails; finish runs in both cases.
        while (running() && pass()) {
        }
        finish();
    }

private:
    raop_rtp_mirror_t *mirror_;
    // Accepted connection, or -1 while waiting for one.
    int stream_ = -1;
    unsigned char header_[MIRROR_HEADER_SIZE] = {};
    // Header bytes received so far; a header may arrive over several passes.
    int header_got_ = 0;
    byte_buffer payload_;
    // True once a complete header awaits its payload; the next pass then reads payload instead of
    // header.
    bool payload_pending_ = false;
    int payload_size_ = 0;
    int payload_got_ = 0;
    // True until the first packet's payload read has finished or blocked once; it limits the
    // arrival-offset setting to the first header of a thread run.
    bool first_packet_ = true;
    // Set when a packet ends the stream; finish then closes the listening socket and reports
    // video_reset.
    bool stream_reset_ = false;

    bool running() {
        std::lock_guard lock(mirror_->run_mutex);
        if (mirror_->running) return true;
        logger_log(mirror_->logger, LOGGER_INFO, "raop_rtp_mirror->running is no longer true");
        return false;
    }

    void log_socket_error(int level, const char *format, int err) {
        logger_log(mirror_->logger, level, format, err, compat_socket_strerror(err));
    }

    // Drops any partial header or payload, so the next connection starts at a header boundary, and
    // frees the payload buffer.
    void close_stream() {
        if (stream_ >= 0) close(stream_);
        stream_ = -1;
        header_got_ = 0;
        payload_pending_ = false;
        payload_.release();
    }

    // One pass: wait up to 5 ms, then accept or read what arrived. Returns
    // false when the thread must end.
    bool pass() {
        // Waits on the accepted connection if there is one, otherwise on the listening socket, so
        // only one sender is served at a time.
        struct pollfd pfd = {stream_ >= 0 ? stream_ : mirror_->mirror_data_sock, POLLIN, 0};
        int ready = poll(&pfd, 1, POLL_TIMEOUT_MS);
        if (ready < 0) {
            int err = errno;
            // A signal only costs a pass; any other poll error ends the thread.
            if (err == EINTR) return true;
            log_socket_error(LOGGER_ERR, "raop_rtp_mirror error in select %d %s", err);
            return false;
        }
        if (ready == 0) return true;
        if (stream_ < 0) return accept_client();
        // A header completed in this pass falls through to reading its payload in the same pass.
        if (!payload_pending_) {
            switch (read_header()) {
            case step::wait: return true;
            case step::fatal: return false;
            case step::done: break;
            }
        }
        return read_payload();
    }

    bool accept_client() {
        logger_log(mirror_->logger, LOGGER_DEBUG, "raop_rtp_mirror accepting client");
        struct sockaddr_storage peer = {};
        socklen_t peer_len = sizeof peer;
        // Any accept error ends the thread.
        int sock = accept4(mirror_->mirror_data_sock, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
        if (sock < 0) {
            log_socket_error(LOGGER_ERR, "raop_rtp_mirror error in accept %d %s", errno);
            return false;
        }
        // The data port is open to anyone who can reach it; only the client
        // that set up this stream may feed it.
        if (!same_address(&peer, &mirror_->remote_saddr)) {
            int len = 0;
            unsigned int zone = 0;
            unsigned char *addr = netutils_get_address(&peer, &len, &zone, nullptr);
            // Room for IPv6 text with a zone; stays empty when the address family is unknown.
            char text[48] = {};
            if (addr) utils_ipaddress_to_string(len, addr, zone, text, sizeof text);
            logger_log(mirror_->logger, LOGGER_WARNING,
                       "raop_rtp_mirror refused a connection from %s: not the client that set up the stream", text);
            close(sock);
            return true;
        }
        // Without the time-out the loop could block in recv, so the connection is refused and the
        // thread ends.
        if (!configure_stream_socket(mirror_, sock)) {
            close(sock);
            return false;
        }
        stream_ = sock;
        header_got_ = 0;
        return true;
    }

    enum class step { wait, done, fatal };

    // Reads into the header. done: the header is complete and its payload
    // buffer ready; wait: a partial header, or the connection was closed (the
    // sender closed it, or sent a size that cannot be right) and the next
    // sender may connect; fatal: the thread ends.
    step read_header() {
        // Reads only the missing part of the header, so partial reads add up across passes.
        ssize_t n = recv(stream_, header_ + header_got_, MIRROR_HEADER_SIZE - header_got_, 0);
        // The peer's close drops the connection, and the thread waits for the next one.
        if (n == 0) {
            logger_log(mirror_->logger, LOGGER_DEBUG,
                       "raop_rtp_mirror tcp socket was closed by client (recv returned 0); got %d bytes of 128 byte "
                       "header",
                       header_got_);
            close_stream();
            return step::wait;
        }
        if (n < 0) {
            int err = errno;
            // A partial header is kept for the next pass.
            if (would_block(err)) return step::wait;
            log_socket_error(LOGGER_ERR, "raop_rtp_mirror error  in header recv: %d %s", err);
            // A reset connection is remembered and reported by finish as connection lost.
            if (err == ECONNRESET) mirror_->state.conn_reset = true;
            close_stream();
            return step::fatal;
        }
        header_got_ += static_cast<int>(n);
        if (header_got_ < MIRROR_HEADER_SIZE) return step::wait;

        // The size is checked before it decides any allocation.
        int size = raop_rtp_mirror_payload_size(header_);
        if (size < 0) {
            // The stream cannot be followed past a header like this one, and
            // the size must not decide how much memory is taken.
            logger_log(mirror_->logger, LOGGER_ERR,
                       "raop_rtp_mirror: payload size %d is negative or above %d bytes, closing the connection",
                       static_cast<int32_t>(byteutils_get_int(header_, 0)), MIRROR_MAX_PAYLOAD_SIZE);
            close_stream();
            return step::wait;
        }
        if (first_packet_) {
            uint64_t remote_ns = 0;
            header_timestamp(mirror_, header_, &remote_ns);
            // Local time minus the first header's remote time, cast to signed, so a remote clock
            // ahead of the local one gives a negative offset.
            int64_t offset = static_cast<int64_t>(raop_ntp_get_local_time() - remote_ns);
            raop_ntp_set_video_arrival_offset(mirror_->ntp, &offset);
        }
        payload_size_ = size;
        payload_got_ = 0;
        // A size of 0 still reserves one byte, so an empty payload is read and handled normally.
        if (!payload_.reserve(static_cast<size_t>(size))) {
            logger_log(mirror_->logger, LOGGER_ERR, "raop_rtp_mirror: Memory allocation failed (payload)");
            close_stream();
            return step::wait;
        }
        payload_pending_ = true;
        return step::done;
    }

    bool read_payload() {
        // Reads until the payload is complete or the socket is silent for 5 ms; payload_got_ keeps
        // the progress and payload_pending_ brings the next pass back here.
        while (payload_got_ < payload_size_) {
            ssize_t n = recv(stream_, payload_.data() + payload_got_, payload_size_ - payload_got_, 0);
            // A close in the middle of a payload ends the thread, unlike a close while a header is
            // awaited.
            if (n == 0) {
                logger_log(mirror_->logger, LOGGER_ERR, "raop_rtp_mirror tcp socket was closed by client (recv returned 0)");
                close_stream();
                return false;
            }
            if (n < 0) {
                int err = errno;
                if (would_block(err)) {
                    // Cleared here too, so a first payload spread over several passes does not set
                    // the offset again.
                    first_packet_ = false;
                    return true;
                }
                log_socket_error(LOGGER_ERR, "raop_rtp_mirror error in recv: %d %s", err);
                if (err == ECONNRESET) mirror_->state.conn_reset = true;
                close_stream();
                return false;
            }
            payload_got_ += static_cast<int>(n);
        }
        // Returns false only for an empty codec packet.
        bool go_on = raop_rtp_mirror_handle_packet(mirror_, header_, payload_.data(), payload_size_);
        payload_pending_ = false;
        header_got_ = 0;
        first_packet_ = false;
        if (!go_on) {
            stream_reset_ = true;
            close_stream();
        }
        return go_on;
    }

    // Order: the connection is closed, running is cleared under the lock so stop sees the thread
    // has ended, the listening socket is closed only after a stream reset, and the callbacks run
    // outside the lock.
    void finish() {
        close_stream();
        {
            std::lock_guard lock(mirror_->run_mutex);
            mirror_->running = false;
            // stop then finds -1 and does not close it again.
            if (stream_reset_ && mirror_->mirror_data_sock >= 0) {
                close(mirror_->mirror_data_sock);
                mirror_->mirror_data_sock = -1;
            }
        }
        const raop_callback_set &cb = mirror_->callbacks;
        if (cb.mirror_stream_active) cb.mirror_stream_active(cb.cls, 0);
        logger_log(mirror_->logger, LOGGER_DEBUG, "raop_rtp_mirror exiting TCP thread");
        if (mirror_->state.conn_reset && cb.conn_reset) cb.conn_reset(cb.cls, CONN_RESET_CONNECTION_LOST);
        if (stream_reset_ && cb.video_reset) cb.video_reset(cb.cls, RTP_Shutdown);
    }
};

}  // namespace

raop_rtp_mirror_t *raop_rtp_mirror_init(logger_t *logger, const raop_callback_set *callbacks, raop_ntp_t *ntp,
                                        const char *remote, int remote_addr_len, const unsigned char *aeskey) {
    // Only 4 (IPv4) and 16 (IPv6) are accepted.
    if (remote_addr_len != 4 && remote_addr_len != 16) return nullptr;
    auto *mirror = new (std::nothrow) raop_rtp_mirror_s();
    if (!mirror) return nullptr;
    mirror->logger = logger;
    mirror->callbacks = *callbacks;
    mirror->ntp = ntp;
    mirror->state.log_level = logger_get_level(logger);
    logger_log(logger, LOGGER_DEBUG, "raop_rtp_mirror parse remote ip = %s", remote);
    int family = remote_addr_len == 16 ? AF_INET6 : AF_INET;
    int len = netutils_parse_address(family, remote, &mirror->remote_saddr, sizeof mirror->remote_saddr);
    // A failed address parse leaves buffer null, so both failures share one cleanup path.
    mirror->buffer = len < 0 ? nullptr : mirror_buffer_init(logger, aeskey);
    if (!mirror->buffer) {
        delete mirror;
        return nullptr;
    }
    mirror->remote_saddr_len = static_cast<socklen_t>(len);
    return mirror;
}

// Forwards the stream connection identifier to the mirror buffer, which keys decryption of later
// video payloads.
aes_ctx_t *raop_rtp_mirror_init_aes(raop_rtp_mirror_t *raop_rtp_mirror, const uint64_t *streamConnectionID) {
    return mirror_buffer_init_aes(raop_rtp_mirror->buffer, streamConnectionID);
}

bool raop_rtp_mirror_start(raop_rtp_mirror_t *raop_rtp_mirror, unsigned short *mirror_data_lport,
                           uint8_t show_client_FPS_data) {
    raop_rtp_mirror_t *mirror = raop_rtp_mirror;
    logger_log(mirror->logger, LOGGER_INFO, "raop_rtp_mirror starting mirroring");
    mirror->show_client_FPS_data = show_client_FPS_data;
    {
        std::lock_guard lock(mirror->run_mutex);
        // An earlier start not yet stopped: no new socket or thread, only whether that thread
        // still runs. stop must come before a new start.
        if (!mirror->joined) return mirror->running;
        unsigned short port = *mirror_data_lport;
        // The socket takes the client's address family; the listen backlog is 1.
        int sock = netutils_init_socket(&port, mirror->remote_saddr.ss_family == AF_INET6, 0);
        if (sock >= 0 && listen(sock, 1) < 0) {
            close(sock);
            sock = -1;
        }
        if (sock < 0) {
            logger_log(mirror->logger, LOGGER_ERR, "raop_rtp_mirror initializing socket failed");
            return false;
        }
        mirror->mirror_data_sock = sock;
        mirror->mirror_data_lport = port;
        logger_log(mirror->logger, LOGGER_DEBUG, "raop_rtp_mirror local data port socket %d port TCP %d", sock, port);
        *mirror_data_lport = port;
        mirror->running = true;
        // Marks a thread that stop must join.
        mirror->joined = false;
    }
    // Start, stop and destroy all come from the server thread, so nothing can
    // join the thread before it exists.
    if (mirror->callbacks.mirror_stream_active) mirror->callbacks.mirror_stream_active(mirror->callbacks.cls, 1);
    mirror->thread = std::thread([mirror] { mirror_thread(mirror).run(); });
    return true;
}

void raop_rtp_mirror_stop(raop_rtp_mirror_t *raop_rtp_mirror) {
    raop_rtp_mirror_t *mirror = raop_rtp_mirror;
    {
        std::lock_guard lock(mirror->run_mutex);
        // Nothing started, or already stopped: a second stop does nothing.
        if (mirror->joined) return;
        // The thread ends at its next running check between passes.
        mirror->running = false;
    }
    // Also a thread that ended by itself is joined here, so that it is
    // released and a later start can listen again.
    if (mirror->thread.joinable()) mirror->thread.join();
    std::lock_guard lock(mirror->run_mutex);
    // Closes the listening socket unless finish already did.
    if (mirror->mirror_data_sock >= 0) close(mirror->mirror_data_sock);
    mirror->mirror_data_sock = -1;
    mirror->joined = true;
}

void raop_rtp_mirror_destroy(raop_rtp_mirror_t *raop_rtp_mirror) {
    // A null pointer is accepted. stop joins the thread before the buffer it decrypts with is
    // freed.
    if (!raop_rtp_mirror) return;
    raop_rtp_mirror_stop(raop_rtp_mirror);
    mirror_buffer_destroy(raop_rtp_mirror->buffer);
    delete raop_rtp_mirror;
}

int raop_rtp_mirror_payload_size(const unsigned char *header) {
    auto size = static_cast<int32_t>(byteutils_get_int(header, 0));
    // The header's first four bytes read as a signed 32-bit size; a value whose top bit is set is
    // negative and gives -1, as does one above MIRROR_MAX_PAYLOAD_SIZE.
    return size < 0 || size > MIRROR_MAX_PAYLOAD_SIZE ? -1 : size;
}

bool raop_rtp_mirror_handle_packet(raop_rtp_mirror_t *raop_rtp_mirror, const unsigned char *header,
                                   unsigned char *payload, int payload_size) {
    raop_rtp_mirror_t *mirror = raop_rtp_mirror;
    // The raw timestamp is kept for logs; the adjusted one is used to match prefixes and to time
    // frames.
    uint64_t ts_raw = byteutils_get_long(header, 8);
    uint64_t remote_ns = 0;
    uint64_t ts = header_timestamp(mirror, header, &remote_ns);
    // Type 0 is video, 1 codec, 2 is only logged, 5 performance, any other is warned of; only a
    // codec packet can return false.
    switch (header[4]) {
    case 0: handle_video_packet(mirror, header, payload, payload_size, ts, remote_ns); return true;
    case 1: return handle_codec_packet(mirror, header, payload, payload_size, ts, remote_ns);
    case 2:
        logger_log(mirror->logger, LOGGER_DEBUG,
                   "\nReceived old-protocol once-per-second packet from client: payload_size %d header %s ts_raw = %llu",
                   payload_size, header_text(header).text, static_cast<unsigned long long>(ts_raw));
        return true;
    case 5: handle_performance_packet(mirror, header, payload, payload_size, ts_raw); return true;
    default:
        logger_log(mirror->logger, LOGGER_WARNING,
                   "\nReceived unexpected TCP packet from client, size %d, %s ts_raw = %llu", payload_size,
                   header_text(header).text, static_cast<unsigned long long>(ts_raw));
        return true;
    }
}
