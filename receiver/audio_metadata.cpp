/*
 * Turns what a music sender sends into outputs: DMAP metadata blocks, cover-art pictures and RTP
 * progress times. The outputs are the metadata and cover-art files, the cover-art display and a
 * progress line on standard output. dmap_parse and progress_line only compute, and the engine
 * callbacks act on their results. The current track's title, artist, album and cover-art tracker
 * sit behind track_lock, shared by the audio thread that writes them and the main-thread timer
 * that reads them; the RTP times travel in atomics. audio_progress_start installs the one-second
 * timer, which removes itself once monitor_progress is false, and audio_progress_stop removes it
 * otherwise.
 */
#include "audio_metadata.h"

#include "jpeg_frames.h"
#include "logger.h"
#include "options.h"
#include "program_files.h"
#include "taviro.h"
#include "utils.h"
#include "video_renderer.h"

#include <glib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace std::string_view_literals;

// Written to the cover-art file at start-up and at every new audio stream.
const std::string_view empty_image =
    "\x89PNG\r\n\x1a\n"
    "\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x01\x03\x00\x00\x00\x25\xdb\x56\xca"
    "\x00\x00\x00\x03PLTE\x00\x00\x00\xa7\x7a\x3d\xda"
    "\x00\x00\x00\x01tRNS\x00\x40\xe6\xd8\x66"
    "\x00\x00\x00\x0aIDAT\x08\xd7\x63\x60\x00\x00\x00\x02\x00\x01\xe2\x21\xbc\x33"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82"sv;

// With the sv suffix the explicit zero byte counts in the view's length (9 bytes), like the zero
// byte audio_set_metadata appends to real text.
const std::string_view metadata_placeholder = "no data\n\0"sv;

namespace {

// RTP clock rate of the track times: seconds are a tick difference divided by this, so 441000
// ticks are 10 s.
constexpr uint32_t rtp_ticks_per_second = 44100;

struct tag_prefix {
    std::string_view tag, prefix;
};

// Tags whose values are text, with the label each gets in the text file; prefix_of searches this
// table, and any other tag is only hex-dumped, and only with debug.
constexpr tag_prefix text_items[] = {
    {"minm", "Title: "},        {"asar", "Artist: "},           {"asal", "Album: "},
    {"asaa", "Album artist: "}, {"ascm", "Comment: "},          {"ascn", "Content description: "},
    {"ascp", "Composer: "},     {"asct", "Category: "},         {"asgn", "Genre: "},
    {"aslc", "Long Content Description: "},                     {"assa", "Sort Artist: "},
    {"assc", "Sort Composer: "}, {"assl", "Sort Album artist: "}, {"assn", "Sort Name: "},
    {"asss", "Sort Series: "},  {"assu", "Sort Album: "},       {"asdt", "Description: "},
    {"asfm", "Format: "},       {"asky", "Keywords: "},
};

// Big-endian read of 4 bytes; the caller must have checked that they lie inside the block.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A tag counts only when all four bytes are letters; dmap_parse refuses the whole block otherwise.
bool valid_tag(const uint8_t *p) {
    for (int i = 0; i < 4; i++) {
        if (!isalpha(p[i])) return false;
    }
    return true;
}

// A 4-byte tag the sender chose, fit for a log line.
std::string tag_text(const uint8_t *p) { return utils_log_text(std::string_view(reinterpret_cast<const char *>(p), 4)); }

// Linear search; an empty result means not a text tag, which sends dmap_parse to the hex dump.
std::string_view prefix_of(std::string_view tag) {
    for (const auto &item : text_items) {
        if (item.tag == tag) return item.prefix;
    }
    return {};
}

// Two hex digits and a space per byte, 16 bytes per line; "AB" gives "41 42 ". The 4-byte buffer
// holds "xx " and its terminator.
std::string hex_dump(std::string_view value) {
    std::string dump;
    char byte[4];
    for (size_t i = 0; i < value.size(); i++) {
        if (i > 0 && i % 16 == 0) dump += '\n';
        snprintf(byte, sizeof(byte), "%2.2x ", static_cast<unsigned char>(value[i]));
        dump += byte;
    }
    return dump;
}

// The current track as the metadata and cover art describe it: written on
// the audio thread, emptied at each main-loop start and read by the progress
// timer.
struct track_state {
    std::string title, artist, album;
    coverart_tracker coverart;
};
std::mutex track_lock;
track_state track;

// The three RTP times are written by audio_set_progress (current also by audio_progress_frame) and
// read by the timer, so they are atomic rather than under track_lock.
std::atomic<uint32_t> rtptime_start{0};
std::atomic<uint32_t> rtptime{0};
std::atomic<uint32_t> rtptime_end{0};
// The progress timer stays installed while true; screen audio clears it.
std::atomic<bool> monitor_progress{false};
guint progress_id = 0;      // main thread only
// The current time last printed, so the timer prints only when it moved.
uint32_t shown_rtptime = 0;  // main thread only

// Prints nothing when progress_line declines; the line ends in a carriage return, so each print
// overwrites the last one on a terminal.
void print_progress(uint32_t start, uint32_t current, uint32_t end) {
    if (auto line = progress_line(start, current, end)) {
        fwrite(line->data(), 1, line->size(), stdout);
        fflush(nullptr);
    }
}

// On removal it zeroes progress_id first, so audio_progress_stop does not remove a source that is
// already gone.
gboolean progress_callback(gpointer) {
    if (!monitor_progress.load()) {
        progress_id = 0;
        return G_SOURCE_REMOVE;
    }
    uint32_t start = rtptime_start.load();
    uint32_t end = rtptime_end.load();
    uint32_t current = rtptime.load();
    // A start and end both zero means the sender gave no range yet; audio_progress_start zeroes
    // them, so nothing prints before audio_set_progress.
    if ((start || end) && current != shown_rtptime) {
        print_progress(start, current, end);
        shown_rtptime = current;
    }
    // Expiry is checked against the same current RTP time every second; video_renderer_cycle runs
    // only after the lock is released.
    if (render_coverart) {
        bool cleared;
        {
            std::lock_guard lock(track_lock);
            cleared = track.coverart.expire(current);
        }
        if (cleared) video_renderer_cycle();
    }
    return G_SOURCE_CONTINUE;
}

// Empty strings reach the renderer as null pointers.
const char *or_none(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// Largest side of a cover-art picture decoded for display, above the
// 3000 x 3000 of store artwork; the decoder holds every pixel of a frame at
// once, so the size a sender declares is what it costs.
constexpr uint32_t cover_max_side = 4096;

// Whether the picture may reach the decoder: within the size, and of a frame
// the decoder takes (one it fails on stops its pipeline). A refused one is
// logged and the picture shown stays.
bool cover_fits(std::span<const uint8_t> picture) {
    jpeg_frame_sizes sizes = jpeg_largest_frame(picture);
    switch (sizes.walk) {
    case jpeg_walk::not_jpeg:
        log(LOGGER_WARNING, "cover art not shown: it is not a JPEG");
        return false;
    case jpeg_walk::malformed:
        log(LOGGER_WARNING, "cover art not shown: its JPEG segments do not follow one another");
        return false;
    case jpeg_walk::cut:
        log(LOGGER_WARNING, "cover art not shown: it ends inside a JPEG picture");
        return false;
    case jpeg_walk::whole:
        break;
    }
    if (sizes.width > cover_max_side || sizes.height > cover_max_side) {
        log(LOGGER_WARNING, "cover art not shown: its JPEG frame headers declare up to %u x %u, more than %u on a side",
            sizes.width, sizes.height, cover_max_side);
        return false;
    }
    // Checked before the general undecodable case, so the sampling-factor message wins when both
    // apply.
    if (const auto &frame = sizes.undecodable; frame && frame->sampling_out_of_range) {
        log(LOGGER_WARNING, "cover art not shown: a component of its JPEG frame header has a sampling factor outside "
                            "1 to 4, which the decoder does not take");
        return false;
    }
    if (const auto &frame = sizes.undecodable) {
        log(LOGGER_WARNING,
            "cover art not shown: its JPEG frame header (SOF%u, %u-bit samples, %u components, length %u) is not "
            "one the decoder takes",
            frame->code & 0x0Fu, unsigned{frame->precision}, unsigned{frame->components}, unsigned{frame->length});
        return false;
    }
    return true;
}

}  // namespace

// Messages are collected, not logged, so the caller decides where each goes and the function has
// no side effects.
dmap_listing dmap_parse(std::span<const uint8_t> block, bool debug) {
    dmap_listing out;
    char line[200];
    auto say = [&](int level, std::string text) { out.messages.push_back({level, std::move(text)}); };
    say(0, "====================Audio Metadata==================\n");
    const auto length = static_cast<int>(block.size());
    // Fewer than 8 bytes cannot hold the outer tag and length.
    if (block.size() < 8) {
        snprintf(line, sizeof(line), "received invalid metadata, length %d < 8", length);
        say(LOGGER_ERR, line);
        return out;
    }
    const uint32_t outer_length = be32(block.data() + 4);
    const std::string outer_tag = tag_text(block.data());
    // A length with the top bit set would print as negative in an int32 and is refused as invalid.
    if (!valid_tag(block.data()) || (outer_length & 0x80000000u)) {
        snprintf(line, sizeof(line), "received invalid metadata, tag [%s]  datalen %d", outer_tag.c_str(),
                 static_cast<int32_t>(outer_length));
        say(LOGGER_ERR, line);
        return out;
    }
    // The outer item must be "mlit" and must cover the rest of the block exactly: a 100-byte block
    // needs a declared length of 92.
    if (memcmp(block.data(), "mlit", 4) != 0 || outer_length != block.size() - 8) {
        snprintf(line, sizeof(line),
                 "received metadata with tag %s, but is not a DMAP listingitem, or datalen = %d !=  buflen %d",
                 outer_tag.c_str(), static_cast<int32_t>(outer_length), length - 8);
        say(LOGGER_ERR, line);
        return out;
    }

    std::string text;
    std::string log_text;
    size_t position = 8;
    size_t remaining = block.size() - 8;
    int k = 0;
    // Each item needs 8 header bytes; a tail of 1 to 7 bytes stays in remaining and is reported as
    // not processed.
    while (remaining > 7) {
        const uint8_t *item = block.data() + position;
        const uint32_t n = be32(item + 4);
        if (!valid_tag(item) || (n & 0x80000000u)) {
            snprintf(line, sizeof(line), "received metadata with invalid DMAP header:  tag = [%s],  datalen = %d",
                     tag_text(item).c_str(), static_cast<int32_t>(n));
            say(LOGGER_ERR, line);
            return out;
        }
        // The sender chooses the length: nothing past the block is read, and
        // the rest counts as not processed.
        if (n > remaining - 8) {
            snprintf(line, sizeof(line), "DMAP item [%s] declares datalen %u, but only %zu bytes follow",
                     tag_text(item).c_str(), n, remaining - 8);
            say(LOGGER_ERR, line);
            break;
        }
        // k numbers only the items whose header and length passed, for the debug trace.
        k++;
        const std::string_view tag(reinterpret_cast<const char *>(item), 4);
        if (debug) {
            snprintf(line, sizeof(line), "%d: dmap_tag [%s], %u\n", k, std::string(tag).c_str(), n);
            say(0, line);
        }
        // Zero-length items are counted but give no text and no dump.
        if (n > 0) {
            std::string_view value(reinterpret_cast<const char *>(item + 8), n);
            std::string_view prefix = prefix_of(tag);
            if (!prefix.empty()) {
                // A text value ends at its first zero byte, if it has one.
                value = value.substr(0, value.find('\0'));
                text.append(prefix).append(value) += '\n';
                // The log copy goes through utils_log_text, while the file text keeps the value as
                // sent.
                log_text.append(prefix).append(utils_log_text(value)) += '\n';
                // A later title or album item replaces an earlier one; every artist item is kept,
                // in order.
                if (tag == "minm") out.title = std::string(value);
                if (tag == "asal") out.album = std::string(value);
                if (tag == "asar") out.artists.emplace_back(value);
            } else if (debug) {
                say(LOGGER_INFO, hex_dump(value));
            }
        }
        // The check above gives n + 8 <= remaining, so neither counter can wrap.
        remaining -= n + 8;
        position += n + 8;
    }
    say(LOGGER_INFO, log_text);
    // Still set after a truncated item breaks the loop, so the items before it are written to the
    // file.
    out.complete = true;
    out.text = std::move(text);
    if (remaining != 0) {
        snprintf(line, sizeof(line), "%d bytes of metadata were not processed", static_cast<int>(remaining));
        say(LOGGER_ERR, line);
    }
    return out;
}

std::optional<std::string> progress_line(uint32_t start, uint32_t current, uint32_t end) {
    // The order check keeps both unsigned subtractions below from wrapping.
    if (start > current || current > end) return std::nullopt;
    // Example: start 0, current 441000, end 2646000 give elapsed 10, length 60 and remaining 50,
    // printed as "  0:10", "  0:50" and "1:00".
    const auto elapsed = static_cast<int>((current - start) / rtp_ticks_per_second);
    const auto length = static_cast<int>((end - start) / rtp_ticks_per_second);
    const int remaining = length - elapsed;
    char line[128];
    snprintf(line, sizeof(line),
             "audio progress (min:sec): %3d:%2.2d; remaining: %3d:%2.2d; track length %d:%2.2d\r", elapsed / 60,
             elapsed % 60, remaining / 60, remaining % 60, length / 60, length % 60);
    return line;
}

// A pending picture takes the first artist reported. A different artist then marks it expired at
// this RTP time, and expired stays until expire or clear. Example: picture(), "A", "A", "B" leaves
// it expired at the time of "B".
void coverart_tracker::track_artist(const std::string &name, uint32_t rtptime) {
    if (artist_ == pending) artist_ = name;
    if (artist_ != expired && artist_ != name) {
        artist_ = expired;
        expired_at_ = rtptime;
    }
}

bool coverart_tracker::expire(uint32_t rtptime) {
    // The difference is taken modulo 2^32, so a wrapping RTP clock still works: expired at
    // 4294967000 and now 220000 give 220296 ticks, not yet past the 220500 expiry.
    if (artist_ != expired || static_cast<uint32_t>(rtptime - expired_at_) <= coverart_expiry_ticks) return false;
    artist_.clear();
    return true;
}

void audio_set_metadata(void *, const void *buffer, int buflen) {
    // A null buffer or negative length is parsed as empty, which yields the "length 0 < 8" error
    // and no file write.
    if (!buffer || buflen < 0) buflen = 0;
    const dmap_listing listing =
        dmap_parse(std::span(static_cast<const uint8_t *>(buffer), static_cast<size_t>(buflen)), debug_log);
    for (const auto &message : listing.messages) {
        // Level 0 text goes to standard output as it is; every other message goes to the log at
        // its level.
        if (message.level == 0) {
            fwrite(message.text.data(), 1, message.text.size(), stdout);
        } else {
            log(message.level, "%s", message.text.c_str());
        }
    }
    if (!listing.complete) return;
    // The file gets the text plus a zero byte, the same shape as the placeholder.
    if (!metadata_filename.empty()) program_file_write(metadata_filename, listing.text + '\0');
    if (!render_coverart) return;
    std::string title, artist, album;
    {
        std::lock_guard lock(track_lock);
        if (listing.title) track.title = *listing.title;
        if (listing.album) track.album = *listing.album;
        // Each artist item goes to the tracker with the current RTP time, and the last one becomes
        // the shown artist.
        for (const auto &name : listing.artists) {
            track.artist = name;
            track.coverart.track_artist(name, rtptime.load());
        }
        title = track.title;
        artist = track.artist;
        album = track.album;
    }
    // The values were copied under the lock, so the renderer is called without holding it.
    video_renderer_set_track_metadata(or_none(title), or_none(artist), or_none(album));
}

void audio_set_coverart(void *, const void *buffer, int buflen) {
    // A null buffer or negative length is dropped silently.
    if (!buffer || buflen < 0) return;
    // A cover-art file takes precedence: with a file name, the picture is not displayed even when
    // render_coverart is set.
    if (!coverart_filename.empty()) {
        program_file_write(coverart_filename, std::string_view(static_cast<const char *>(buffer), buflen));
        log(LOGGER_INFO, "coverart size %d written to %s", buflen, coverart_filename.c_str());
    } else if (render_coverart) {
        if (!cover_fits(std::span(static_cast<const uint8_t *>(buffer), static_cast<size_t>(buflen)))) return;
        // Set up with true as the first argument and no sizes, where the mirroring path passes
        // false.
        video_renderer_choose_codec_and_size(true, false, 0, 0, 0, 0, 0, 0);
        // The renderer takes the length by pointer, so a copy is passed.
        int length = buflen;
        video_renderer_display_jpeg(buffer, &length);
        std::lock_guard lock(track_lock);
        // Marks the picture pending until the next artist item names its artist.
        track.coverart.picture();
    }
}

void audio_set_progress(void *, uint32_t *start, uint32_t *current, uint32_t *end) {
    // The pointers are read without a null check; the times are stored for the timer and printed
    // at once.
    rtptime_start = *start;
    rtptime = *current;
    rtptime_end = *end;
    print_progress(*start, *current, *end);
}

void audio_progress_frame(uint8_t ct, uint32_t rtp_time) {
    // Screen audio clears monitor_progress, so the next timer tick removes the timer.
    if (ct == 4 || ct == 8) monitor_progress = false;
    if (ct == 2) rtptime = rtp_time;
}

void audio_metadata_write_placeholders() {
    if (!coverart_filename.empty()) program_file_write(coverart_filename, empty_image);
    if (!metadata_filename.empty()) program_file_write(metadata_filename, metadata_placeholder);
}

// Unlike audio_metadata_write_placeholders, this creates the files, and it logs where each goes.
void audio_metadata_create_files() {
    if (!coverart_filename.empty()) {
        log(LOGGER_INFO, "any AirPlay audio cover-art will be written to file  %s", coverart_filename.c_str());
        program_file_create(coverart_filename, empty_image);
    }
    if (!metadata_filename.empty()) {
        log(LOGGER_INFO, "any AirPlay audio metadata text will be written to file  %s", metadata_filename.c_str());
        program_file_create(metadata_filename, metadata_placeholder);
    }
}

void audio_progress_start() {
    {
        std::lock_guard lock(track_lock);
        // Cleared under the lock, because the audio thread may be writing the track at the same
        // time.
        track.artist.clear();
        track.coverart.clear();
    }
    // Zeroing start and end keeps the timer silent until the sender sends a range; the current
    // time is not reset.
    rtptime_start = 0;
    rtptime_end = 0;
    monitor_progress = true;
    progress_id = g_timeout_add(1000, progress_callback, nullptr);
}

void audio_progress_stop() {
    // A zero progress_id means the timer already removed itself, so only a live source is removed.
    if (progress_id) g_source_remove(progress_id);
    progress_id = 0;
    monitor_progress = false;
}
