// Track information of a music session: DMAP blocks as a sender sends them
// (well formed, malformed and hostile), the text file they give, the
// progress line, the cover-art bookkeeping, and the files the receiver
// writes and removes.
#include "audio_metadata.h"
#include "ble_beacon.h"
#include "logger.h"
#include "options.h"
#include "program_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using bytes = std::string;

// Encodes a length big-endian, most significant byte first: 13 gives 00 00 00 0D. Each char cast
// keeps only the low eight bits of its shift.
bytes be32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// One DMAP item is the tag, its value's length as four big-endian bytes, then the value.
// item("minm", "Song") is 4 + 4 + 4 = 12 bytes. Nothing checks the tag's length, so callers pass
// four characters.
bytes item(const bytes &tag, const bytes &value) { return tag + be32(static_cast<uint32_t>(value.size())) + value; }

// Wraps a body in the outer mlit item the parser requires. mlit(item("minm", "Song")) is 20 bytes:
// an 8-byte header and a 12-byte body.
bytes mlit(const bytes &body) { return item("mlit", body); }

// Binary mode keeps zero bytes and control characters, so the comparison sees exactly what the
// receiver wrote.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// dmap_parse returns this line at level 0 as its first message. Each case lists only the messages
// after it, which are compared from index 1.
constexpr const char *header = "====================Audio Metadata==================\n";

// One row of the parser table: a raw block, whether tracing is on, the messages expected and the
// text expected.
struct dmap_case {
    const char *name;
    bytes block;
    // Passed as dmap_parse's second argument; when true, each item is traced and unknown items are
    // hex-dumped.
    bool debug;
    std::vector<dmap_message> messages;  // after the header line
    std::optional<std::string> text;     // none: the block is not taken, the file keeps what it had
};

// Worked rejection: in "outer length one more than received", mlit declares 13 but only the
// 12-byte minm item follows, so the parser logs datalen 13 against buflen 12 and the file keeps
// its old content.
std::vector<dmap_case> dmap_cases() {
    const bytes song_band = mlit(item("minm", "Song") + item("asar", "Band"));
    std::vector<dmap_case> cases = {
        {"seven bytes", bytes("mlit\0\0\0", 7), false,
         {{LOGGER_ERR, "received invalid metadata, length 7 < 8"}}, std::nullopt},
        {"title and artist", song_band, false, {{LOGGER_INFO, "Title: Song\nArtist: Band\n"}},
         "Title: Song\nArtist: Band\n"},
        {"every prefix kept in order, unknown items skipped",
         mlit(item("asal", "LP") + item("mper", "12345678") + item("asgn", "Jazz") + item("aslc", "Long")), false,
         {{LOGGER_INFO, "Album: LP\nGenre: Jazz\nLong Content Description: Long\n"}},
         "Album: LP\nGenre: Jazz\nLong Content Description: Long\n"},
        {"empty value gives no line", mlit(item("minm", "") + item("asar", "Band")), false,
         {{LOGGER_INFO, "Artist: Band\n"}}, "Artist: Band\n"},
        {"value up to its zero byte", mlit(item("minm", bytes("So\0ng", 5))), false, {{LOGGER_INFO, "Title: So\n"}},
         "Title: So\n"},
        {"empty listing", mlit(""), false, {{LOGGER_INFO, ""}}, ""},
        {"outer length one more than received", "mlit" + be32(13) + item("minm", "Song"), false,
         {{LOGGER_ERR,
           "received metadata with tag mlit, but is not a DMAP listingitem, or datalen = 13 !=  buflen 12"}},
         std::nullopt},
        {"outer tag other than mlit", item("mlix", item("minm", "Song")), false,
         {{LOGGER_ERR,
           "received metadata with tag mlix, but is not a DMAP listingitem, or datalen = 12 !=  buflen 12"}},
         std::nullopt},
        {"outer length with its top bit", "mlit" + be32(0x80000000u), false,
         {{LOGGER_ERR, "received invalid metadata, tag [mlit]  datalen -2147483648"}}, std::nullopt},
        {"inner length past the end keeps the items before it",
         mlit(item("minm", "Song") + "asar" + be32(100) + "Band"), false,
         {{LOGGER_ERR, "DMAP item [asar] declares datalen 100, but only 4 bytes follow"},
          {LOGGER_INFO, "Title: Song\n"},
          {LOGGER_ERR, "12 bytes of metadata were not processed"}},
         "Title: Song\n"},
        {"largest inner length is neither allocated nor read", mlit("minm" + be32(0x7fffffffu) + "x"), false,
         {{LOGGER_ERR, "DMAP item [minm] declares datalen 2147483647, but only 1 bytes follow"},
          {LOGGER_INFO, ""},
          {LOGGER_ERR, "9 bytes of metadata were not processed"}},
         ""},
        {"inner length with its top bit abandons the block",
         mlit(item("minm", "Song") + "asar" + be32(0x80000004u) + "Band"), false,
         {{LOGGER_ERR, "received metadata with invalid DMAP header:  tag = [asar],  datalen = -2147483644"}},
         std::nullopt},
        {"tag that is not letters abandons the block", mlit(item("minm", "Song") + item("as1r", "Band")), false,
         {{LOGGER_ERR, "received metadata with invalid DMAP header:  tag = [as1r],  datalen = 4"}}, std::nullopt},
        {"control characters of a tag are blanked in the log", mlit(item("\x1b[2J", "Band")), false,
         {{LOGGER_ERR, "received metadata with invalid DMAP header:  tag = [ [2J],  datalen = 4"}}, std::nullopt},
        {"values keep their bytes in the file, not in the log",
         mlit(item("minm", "Song\nVANTOREL|IDLE") + item("asar", "\x1b[31mBand")), false,
         {{LOGGER_INFO, "Title: Song VANTOREL|IDLE\nArtist:  [31mBand\n"}},
         "Title: Song\nVANTOREL|IDLE\nArtist: \x1b[31mBand\n"},
        {"debug traces every item and dumps the unknown ones",
         mlit(item("mper", "0123456789abcdefg") + item("minm", "Song")), true,
         {{0, "1: dmap_tag [mper], 17\n"},
          {LOGGER_INFO, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 \n67 "},
          {0, "2: dmap_tag [minm], 4\n"},
          {LOGGER_INFO, "Title: Song\n"}},
         "Title: Song\n"},
    };
    // Adds one case for each tail of 1 to 7 bytes after the last full item. A tail shorter than an
    // 8-byte item header is never parsed: it is reported with its byte count, and the title before
    // it is kept.
    for (int tail = 1; tail <= 7; tail++) {
        cases.push_back({"tail of a few bytes", mlit(item("minm", "Song") + bytes(static_cast<size_t>(tail), 'x')),
                         false,
                         {{LOGGER_INFO, "Title: Song\n"},
                          {LOGGER_ERR, std::to_string(tail) + " bytes of metadata were not processed"}},
                         "Title: Song\n"});
    }
    return cases;
}

class AudioMetadata : public ::testing::Test {
  protected:
    // The process id in the directory name keeps concurrent runs in separate processes from
    // sharing files.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("audio-metadata-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    // The global file names are cleared before the directory goes, so a later test does not write
    // into a removed path.
    void TearDown() override {
        metadata_filename.clear();
        coverart_filename.clear();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

TEST_F(AudioMetadata, DmapBlocksGiveTheirTextFileAndMessages) {
    metadata_filename = (dir / "metadata.txt").string();
    for (const auto &c : dmap_cases()) {
        SCOPED_TRACE(c.name + (" (" + std::to_string(c.block.size()) + " bytes)"));
        // The span takes its size from the string, so embedded zero bytes such as those in "seven
        // bytes" are counted.
        const auto block = std::span(reinterpret_cast<const uint8_t *>(c.block.data()), c.block.size());
        const dmap_listing listing = dmap_parse(block, c.debug);
        // ASSERT stops this case before messages[0] is read from an empty vector.
        ASSERT_FALSE(listing.messages.empty());
        EXPECT_EQ(listing.messages[0].level, 0);
        EXPECT_EQ(listing.messages[0].text, header);
        // A size mismatch stops the case, so the loop below never indexes past the end.
        ASSERT_EQ(listing.messages.size(), c.messages.size() + 1);
        for (size_t i = 0; i < c.messages.size(); i++) {
            EXPECT_EQ(listing.messages[i + 1].level, c.messages[i].level) << i;
            EXPECT_EQ(listing.messages[i + 1].text, c.messages[i].text) << i;
        }
        // complete must be true exactly when the case expects text; a rejected block has no text
        // to check.
        EXPECT_EQ(listing.complete, c.text.has_value());
        if (c.text) {
            EXPECT_EQ(listing.text, *c.text);
        }

        // Through the engine's callback, the file holds the text and its terminator.
        ASSERT_TRUE(program_file_write(metadata_filename, "before"));
        audio_set_metadata(nullptr, c.block.data(), static_cast<int>(c.block.size()));
        // Accepted text is written with one trailing zero byte, so "Title: So\n" is 11 bytes on
        // disk.
        EXPECT_EQ(read_file(metadata_filename), c.text ? *c.text + '\0' : "before");
    }
}

// The title stops at its zero byte ("T\0x" gives "T"). Repeated asar items are all kept, in order,
// in artists.
TEST_F(AudioMetadata, TrackFieldsAreTheValuesOfTheirItems) {
    const bytes block = mlit(item("asar", "A") + item("minm", "T\0x") + item("asal", "L") + item("asar", "B"));
    const auto listing = dmap_parse(std::span(reinterpret_cast<const uint8_t *>(block.data()), block.size()), false);
    EXPECT_EQ(listing.title, "T");
    EXPECT_EQ(listing.album, "L");
    EXPECT_EQ(listing.artists, (std::vector<std::string>{"A", "B"}));
}

TEST(AudioProgress, LineShowsElapsedRemainingAndLength) {
    struct progress_case {
        uint32_t start, current, end;
        std::optional<std::string> line;
    };
    // At 44100 ticks per second, the first row gives 3969000 / 44100 = 90 s = 1:30 elapsed,
    // (10584000 − 3969000) / 44100 = 150 s = 2:30 remaining, and 240 s = 4:00 long. If current is
    // below start or above end, no line is produced. The last row shows minutes are not capped at
    // 99.
    const progress_case cases[] = {
        {0, 3969000, 10584000, "audio progress (min:sec):   1:30; remaining:   2:30; track length 4:00\r"},
        {1000, 1000, 1000, "audio progress (min:sec):   0:00; remaining:   0:00; track length 0:00\r"},
        // Times of a track that began just before the RTP clock wrapped are
        // still not in order as unsigned numbers: nothing is shown.
        {0xfffff000u, 100, 200000, std::nullopt},
        {44100, 44099, 88200, std::nullopt},
        {0, 88201, 88200, std::nullopt},
        {0, 44100u * 6000, 44100u * 6001, "audio progress (min:sec): 100:00; remaining:   0:01; track length 100:01\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.current) + " " + std::to_string(c.end));
        // Both sides are optional, so an expected nullopt checks that no line is produced at all.
        EXPECT_EQ(progress_line(c.start, c.current, c.end), c.line);
    }
}

// A picture makes the state _pending_, and the next artist claims it. A different artist marks it
// _expired_. expire clears it, returning true once, only when the time passed is more than
// coverart_expiry_ticks after the outdated track began.
TEST(CoverartTracker, PictureOutlivesItsArtistsTracksAndExpiresAfterAnothers) {
    enum op { picture, artist, expire };
    struct step {
        op what;
        std::string name;
        uint32_t rtptime;
        std::string state;
        // Only steps that expect expire to report a clearing set this.
        bool cleared = false;
    };
    struct tracker_case {
        const char *name;
        std::vector<step> steps;
    };
    // B's start is the reference for expiry. C's later track does not restart the count, so the
    // clear still comes at b_starts + coverart_expiry_ticks + 1.
    const uint32_t b_starts = 1000000;
    // A new picture while outdated returns the state to _pending_, and a later expire does not
    // clear it. In the wrap case, 0xffffff00 plus the ticks overflows uint32 yet clears only one
    // tick later, so elapsed time is measured across the wrap.
    const tracker_case cases[] = {
        {"picture, its artist, then another",
         {{picture, "", 0, "_pending_"},
          {artist, "A", 10, "A"},
          {artist, "A", 500000, "A"},
          {expire, "", 900000, "A"},
          {artist, "B", b_starts, "_expired_"},
          {artist, "C", b_starts + 300000, "_expired_"},
          {expire, "", b_starts + coverart_expiry_ticks, "_expired_"},
          {expire, "", b_starts + coverart_expiry_ticks + 1, "", true},
          {expire, "", b_starts + 2 * coverart_expiry_ticks, ""}}},
        {"an artist without a picture known",
         {{artist, "A", 5, "_expired_"}, {expire, "", 5 + coverart_expiry_ticks + 1, "", true}}},
        {"a new picture while outdated",
         {{picture, "", 0, "_pending_"},
          {artist, "A", 0, "A"},
          {artist, "B", 100, "_expired_"},
          {picture, "", 200, "_pending_"},
          {expire, "", 100 + coverart_expiry_ticks + 1, "_pending_"},
          {artist, "B", 300, "B"}}},
        {"the RTP clock wraps while outdated",
         {{artist, "A", 0xffffff00u, "_expired_"},
          {expire, "", 0xffffff00u + coverart_expiry_ticks, "_expired_"},
          {expire, "", 0xffffff00u + coverart_expiry_ticks + 1, "", true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        coverart_tracker tracker;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const auto &s = c.steps[i];
            // Reset for each step, so picture and artist steps expect false.
            bool cleared = false;
            if (s.what == picture) tracker.picture();
            if (s.what == artist) tracker.track_artist(s.name, s.rtptime);
            if (s.what == expire) cleared = tracker.expire(s.rtptime);
            EXPECT_EQ(tracker.state(), s.state) << "step " << i;
            EXPECT_EQ(cleared, s.cleared) << "step " << i;
        }
    }
}

TEST(Placeholders, AreTheTransparentPixelAndNoData) {
    const char *png_hex =
        "89504e470d0a1a0a0000000d494844520000000100000001010300000025db56ca00000003504c5445000000a77a3dda"
        "0000000174524e530040e6d8660000000a4944415408d76360000000020001e221bc330000000049454e44ae426082";
    std::string hex;
    // Room for two hex digits and the terminator. unsigned char keeps each byte in 0..255, so
    // "%02x" prints exactly two digits.
    char digits[3];
    for (unsigned char c : empty_image) {
        snprintf(digits, sizeof(digits), "%02x", c);
        hex += digits;
    }
    EXPECT_EQ(empty_image.size(), 95u);
    EXPECT_EQ(hex, png_hex);
    // The explicit length of 9 keeps the trailing zero byte, which the string literal alone would
    // drop.
    EXPECT_EQ(metadata_placeholder, std::string_view("no data\n\0", 9));
}

TEST_F(AudioMetadata, OnlyFilesThisProcessCreatedAreRemoved) {
    const auto created = dir / "created";
    const auto existing = dir / "existing";
    // The file exists before the program touches it, so program_file_create overwrites it without
    // recording it for removal.
    std::ofstream(existing) << "the user's file";
    ASSERT_TRUE(program_file_create(created.string(), "one"));
    ASSERT_TRUE(program_file_create(existing.string(), "two"));
    ASSERT_TRUE(program_file_write(created.string(), "three"));
    EXPECT_EQ(read_file(created), "three");
    EXPECT_EQ(read_file(existing), "two");
    // Creating a file in a directory that does not exist fails and returns false.
    EXPECT_FALSE(program_file_create((dir / "missing" / "file").string(), "x"));
    // Removes only the file this process created. "existing" stays, holding the "two" written over
    // it.
    program_files_remove();
    EXPECT_FALSE(std::filesystem::exists(created));
    EXPECT_EQ(read_file(existing), "two");
}

TEST(BleBeacon, PortAndPidLittleEndianThenTheProgram) {
    // The port as two little-endian bytes (47001 → 99 B7), the pid as four (0x123456 → 56 34 12
    // 00), then the path: 6 + 15 = 21 bytes.
    EXPECT_EQ(ble_beacon_bytes(47001, 0x123456, "/usr/bin/taviro"),
              bytes("\x99\xb7\x56\x34\x12\x00/usr/bin/taviro", 21));
    // PID_MAX still fits, as 00 00 40 00. An empty path leaves just the six header bytes, and one
    // more than PID_MAX gives nullopt.
    EXPECT_EQ(ble_beacon_bytes(7000, PID_MAX, ""), bytes("\x58\x1b\x00\x00\x40\x00", 6));
    EXPECT_EQ(ble_beacon_bytes(7000, PID_MAX + 1, "taviro"), std::nullopt);
}

}  // namespace
