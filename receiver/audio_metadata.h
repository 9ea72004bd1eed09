#pragma once
// Track information of a music session: the DMAP metadata, the cover-art
// picture and the track's progress that a sender sends with SET_PARAMETER,
// written to the files of "-md" and "-ca <fn>", shown on the cover-art
// picture with "-ca", and printed as the progress line.
//
// The engine calls audio_set_metadata, audio_set_coverart and
// audio_set_progress on its audio thread, audio_stop_coverart_rendering on
// the HTTP/RTSP server thread; audio_progress_frame comes from audio_process
// and the placeholders from audio_get_format. The start-up, main-loop and
// timer functions run on the main thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// --- the parts without side effects ------------------------------------------

// One output line of the DMAP parser: print (a text for standard output as
// it is) or a line for the log sink at that level.
struct dmap_message {
    int level;  // 0: print
    std::string text;
};

// What one DMAP block gives.
struct dmap_listing {
    std::vector<dmap_message> messages;  // in the order they are written
    bool complete = false;               // the block was read: the text file is written
    std::string text;                    // the file's text, without its terminator
    std::optional<std::string> title, album;
    std::vector<std::string> artists;  // every artist item, in order
};

// Parses one DMAP listing item ("mlit" and its inner items). The messages
// hold the sender's values blanked for the log; the text holds them as sent.
// With debug, the item trace and the hex dumps of unknown items are added.
dmap_listing dmap_parse(std::span<const uint8_t> block, bool debug);

// The progress line for RTP times of 44,100 ticks per second, or none when
// current does not lie between start and end.
std::optional<std::string> progress_line(uint32_t start, uint32_t current, uint32_t end);

// Cover art counts as outdated this many RTP ticks (5 s) after another
// artist's track began.
constexpr uint32_t coverart_expiry_ticks = 220500;

// Whose cover art is shown: none (empty), a picture whose artist is not yet
// known, an artist, or outdated since a track of another artist began.
class coverart_tracker {
  public:
    static constexpr const char *pending = "_pending_";
    static constexpr const char *expired = "_expired_";

    // A new picture is shown.
    void picture() { artist_ = pending; }
    // A track of this artist plays at this RTP time.
    void track_artist(const std::string &name, uint32_t rtptime);
    // True, and forgets the picture, once it has been outdated for more than
    // the expiry at this RTP time.
    bool expire(uint32_t rtptime);
    void clear() { artist_.clear(); }
    const std::string &state() const { return artist_; }

  private:
    std::string artist_;
    uint32_t expired_at_ = 0;
};

// The placeholders of the files between streams.
extern const std::string_view empty_image;          // a 1x1 transparent PNG
extern const std::string_view metadata_placeholder;  // "no data\n" and a zero byte

// --- the engine's callbacks ----------------------------------------------------

void audio_set_metadata(void *cls, const void *buffer, int buflen);
void audio_set_coverart(void *cls, const void *buffer, int buflen);
void audio_set_progress(void *cls, uint32_t *start, uint32_t *current, uint32_t *end);

// Every audio frame that reaches the renderer: ALAC frames carry the
// track's RTP time; screen audio (AAC, AAC-ELD) has no track progress.
void audio_progress_frame(uint8_t ct, uint32_t rtp_time);

// A new audio stream: the files hold their placeholders again.
void audio_metadata_write_placeholders();

// --- the main thread -------------------------------------------------------------

// Start-up: creates the files of "-md" and "-ca <fn>" with their placeholders.
void audio_metadata_create_files();

// Each main-loop run with audio: forgets the artist, the cover art's artist
// and the track times, and installs the 1 s progress timer on the default
// context.
void audio_progress_start();
// After the main-loop run: removes the timer unless it removed itself.
void audio_progress_stop();
