/*
 * Tests the receiver's HLS video handling through airplay_video.h: choosing audio and subtitle
 * renditions by language, building the media URI table and the store of media playlists, checking
 * a master's counts and sizes before it is stored, filtering and thinning variants by codec and
 * picture size, expanding condensed playlists and reading tag attributes. Each test makes its
 * video object through make_video, held in a unique_ptr so it is destroyed on every exit,
 * including a failed ASSERT. Most functions rewrite a master passed by reference, and the tests
 * compare the result with text assembled from the same constants. The store tests follow the order
 * the code needs: a table is built first, then the store is built from it, then playlists are
 * stored by index into it.
 */
#include "airplay_video.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release the object through airplay_video_destroy, so a test that stops at an
// ASSERT still frees its video.
struct VideoDeleter {
    void operator()(airplay_video *video) const { airplay_video_destroy(video); }
};
using Video = std::unique_ptr<airplay_video, VideoDeleter>;

Video make_video(const char *audio = nullptr, const char *subtitles = nullptr, const char *system = nullptr) {
    return Video(airplay_video_init(nullptr, 7000, audio, subtitles, system));
}

// All audio renditions share GROUP-ID "a", and only AUDIO_EN carries DEFAULT=YES, so the fallback
// cases land on it when no language matches. AUDIO_EN_US and AUDIO_EN_GB give the hyphen and
// underscore forms of a region suffix.
const std::string AUDIO_EN = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",DEFAULT=YES,URI=\"s://t/en.m3u8\"\n";
const std::string AUDIO_FR = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"fr\",URI=\"s://t/fr.m3u8\"\n";
const std::string AUDIO_DE = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"de\",URI=\"s://t/de.m3u8\"\n";
const std::string AUDIO_EN_US = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en-US\",URI=\"s://t/us.m3u8\"\n";
const std::string AUDIO_EN_GB = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en_GB\",URI=\"s://t/gb.m3u8\"\n";
const std::string SUB_EN = "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\",URI=\"s://t/sen.m3u8\"\n";
const std::string SUB_DE = "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"de\",URI=\"s://t/sde.m3u8\"\n";
// Every master ends with this variant, and the test expects it back unchanged after the renditions
// are rewritten.
const std::string VARIANT = "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\ns://t/v.m3u8\n";

// The rendition line with its DEFAULT/AUTOSELECT attributes as the rewrite leaves them.
std::string chosen(std::string line, const char *attributes) {
    for (const char *attribute : {",DEFAULT=YES", ",DEFAULT=NO", ",AUTOSELECT=YES", ",AUTOSELECT=NO"}) {
        size_t pos = line.find(attribute);
        if (pos != std::string::npos) line.erase(pos, strlen(attribute));
    }
    // The insert goes before the last character, which must be "\n". On a CRLF line the attributes
    // would land between "\r" and "\n", so the CRLF case writes its expected text out in full.
    line.insert(line.size() - 1, std::string(",") + attributes);
    return line;
}
// ON marks a selected rendition, and OFF marks one that stays listed but is not selected.
const char *ON = "DEFAULT=YES,AUTOSELECT=YES";
const char *OFF = "DEFAULT=NO,AUTOSELECT=NO";

// One case gives the requested audio, subtitle and system languages (system as a colon-separated
// list such as "de-DE:en"), the rendition lines, and the lines expected after the rewrite.
struct LanguageCase {
    const char *name;
    const char *audio;
    const char *subtitles;
    const char *system;
    std::string renditions;
    std::string expected;
};

TEST(AirplayVideoLanguage, ChoosesAndRewritesTheRenditions) {
    // In the first case AUDIO_EN vanishes from the output, so renditions of the chosen type that
    // are not picked can be dropped. When no candidate matches, the rendition marked DEFAULT=YES
    // is picked.
    const LanguageCase cases[] = {
        {"requested fr drops en and takes both attributes behind one comma", "fr", nullptr, nullptr,
         AUDIO_EN + AUDIO_FR, chosen(AUDIO_FR, ON)},
        {"trailing DEFAULT=NO,AUTOSELECT=NO become YES with one comma", "fr", nullptr, nullptr,
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"fr\",NAME=\"F\",DEFAULT=NO,AUTOSELECT=NO\n",
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"fr\",NAME=\"F\",DEFAULT=YES,AUTOSELECT=YES\n"},
        {"system de-DE loses its suffix and finds de", nullptr, nullptr, "de-DE:en", AUDIO_EN + AUDIO_DE,
         chosen(AUDIO_DE, ON)},
        {"system de-DE without a German rendition goes on to en", nullptr, nullptr, "de-DE:en",
         AUDIO_FR + AUDIO_EN, chosen(AUDIO_EN, ON)},
        {"requested en matches en-US first, then en_GB is dropped", "en", nullptr, nullptr,
         AUDIO_EN_US + AUDIO_EN_GB, chosen(AUDIO_EN_US, ON)},
        {"requested en-US does not match en: DEFAULT fallback", "en-US", nullptr, nullptr, AUDIO_FR + AUDIO_EN,
         chosen(AUDIO_EN, ON)},
        {"system en-US matches en after suffix removal", nullptr, nullptr, "en-US", AUDIO_FR + AUDIO_EN,
         chosen(AUDIO_EN, ON)},
        {"subtitles by system language stay off beside the chosen audio", nullptr, nullptr, "de-DE:en",
         AUDIO_EN + SUB_EN + SUB_DE, chosen(AUDIO_EN, ON) + chosen(SUB_DE, OFF)},
        {"requested subtitles are switched on", "en", "de", nullptr, AUDIO_EN + SUB_EN + SUB_DE,
         chosen(AUDIO_EN, ON) + chosen(SUB_DE, ON)},
        {"CRLF line ends stay", "fr", nullptr, nullptr,
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"fr\",DEFAULT=NO\r\n",
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"fr\",DEFAULT=YES,AUTOSELECT=YES\r\n"},
        // A language joins the candidates unless it occurs anywhere in the
        // list of those before it, each followed by a comma.
        {"a language inside an earlier one is no candidate: DEFAULT fallback", "en", nullptr, nullptr,
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"xen\",DEFAULT=YES\n#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"en\"\n",
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"xen\"," + std::string(ON) + "\n"},
        {"a language across two earlier ones is no candidate", "b,c", nullptr, nullptr,
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"ab\",DEFAULT=YES\n#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"cd\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"b,c\"\n",
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"ab\"," + std::string(ON) + "\n"},
        {"a language holding an earlier one is a candidate", "en-US", nullptr, nullptr, AUDIO_EN + AUDIO_EN_US,
         chosen(AUDIO_EN, ON) + chosen(AUDIO_EN_US, ON)},
        {"an overlong LANGUAGE counts as absent", "fr", nullptr, nullptr,
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"" + std::string(200, 'f') + "\"\n" + AUDIO_FR,
         "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"" + std::string(200, 'f') + "\"," + ON + "\n" + chosen(AUDIO_FR, ON)},
    };
    // ASSERT_TRUE inside the loop ends the whole test at the first rejected case, since a rejected
    // master has nothing to compare.
    for (const LanguageCase &c : cases) {
        SCOPED_TRACE(c.name);
        Video video = make_video(c.audio, c.subtitles, c.system);
        // The master is rewritten in place, so each case starts again from a fresh copy framed by
        // "#EXTM3U\n" and VARIANT.
        std::string master = "#EXTM3U\n" + c.renditions + VARIANT;
        ASSERT_TRUE(select_master_playlist_language(video.get(), master));
        EXPECT_EQ(master, "#EXTM3U\n" + c.expected + VARIANT);
    }
}

// Matching ignores case and treats "_" like "-". The first language matches a longer second one
// only where that one continues with a separator: "en" matches "en_GB" but not "eng", and "en-US"
// does not match "en".
TEST(AirplayVideoLanguage, MatchesIgnoringCaseAndUnderscore) {
    EXPECT_TRUE(match_hls_language("en", "en"));
    EXPECT_TRUE(match_hls_language("en", "EN-us"));
    EXPECT_TRUE(match_hls_language("en", "en_GB"));
    EXPECT_TRUE(match_hls_language("en-us", "en_US"));
    EXPECT_FALSE(match_hls_language("en-US", "en"));
    EXPECT_FALSE(match_hls_language("en", "eng"));
}

// Each TYPE is rejected: an unknown name, a quoted value and an empty value. On rejection the
// master must be left byte for byte as before.
TEST(AirplayVideoLanguage, AnUnknownMediaTypeRejectsThePlaylist) {
    Video video = make_video("en");
    for (const char *type : {"TYPE=SOUND", "TYPE=\"AUDIO", "TYPE="}) {
        std::string master = "#EXTM3U\n#EXT-X-MEDIA:" + std::string(type) + ",LANGUAGE=\"en\"\n" + VARIANT;
        std::string before = master;
        EXPECT_FALSE(select_master_playlist_language(video.get(), master)) << type;
        EXPECT_EQ(master, before);
    }
}

// The table lists every prefixed URI in order and keeps duplicates: v1 appears twice, at indexes 1
// and 2.
TEST(AirplayVideoStore, MediaUriTableWithADuplicate) {
    const std::string master = "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"sender://test/audio.m3u8\"\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=1\nsender://test/v1.m3u8\n"
                               "#EXT-X-STREAM-INF:BANDWIDTH=2\nsender://test/v1.m3u8";
    std::vector<std::string> table;
    ASSERT_EQ(create_media_uri_table("sender://test", master, table), 0);
    EXPECT_EQ(table, (std::vector<std::string>{"sender://test/audio.m3u8", "sender://test/v1.m3u8",
                                               "sender://test/v1.m3u8"}));
    // -1 when the prefix does not occur in the master at all.
    EXPECT_EQ(create_media_uri_table("other://x", master, table), -1);
    // 1 when an occurrence of the prefix is not followed by an m3u8 URI, as with "tail.m3u". The
    // table then comes back empty, not partly filled.
    EXPECT_EQ(create_media_uri_table("sender://test", master + "\nsender://test/tail.m3u", table), 1);
    EXPECT_TRUE(table.empty());

    Video video = make_video();
    // The table is rebuilt because the failed call above left it empty.
    ASSERT_EQ(create_media_uri_table("sender://test", master, table), 0);
    create_media_data_store(video.get(), table);
    // Indexes count from 0, so with three URIs index 2 is the last and index 3 gives nullptr.
    ASSERT_EQ(get_num_media_uri(video.get()), 3);
    EXPECT_STREQ(get_media_uri_by_num(video.get(), 2), "sender://test/v1.m3u8");
    EXPECT_EQ(get_media_uri_by_num(video.get(), 3), nullptr);
    int count = 0;
    float duration = 0;
    // Playlists are looked up by the path after the prefix. Before anything is stored, the lookup
    // finds nothing.
    EXPECT_EQ(get_media_playlist(video.get(), &count, &duration, "/v1.m3u8"), nullptr);
    // Return codes by slot: 0 stores into an empty slot. Slot 2 repeats slot 1's URI, which is
    // already filled, and gives 1. Filling slot 1 again gives -2. Slot 3 and slot -1 lie outside
    // the three-entry table and give -1.
    EXPECT_EQ(store_media_playlist(video.get(), "audio", 4, 8.0f, true, 0), 0);
    EXPECT_EQ(store_media_playlist(video.get(), "video", 5, 10.0f, true, 1), 0);
    EXPECT_EQ(store_media_playlist(video.get(), "again", 5, 10.0f, true, 2), 1);
    EXPECT_EQ(store_media_playlist(video.get(), "again", 5, 10.0f, true, 1), -2);
    EXPECT_EQ(store_media_playlist(video.get(), "none", 5, 10.0f, true, 3), -1);
    EXPECT_EQ(store_media_playlist(video.get(), "none", 5, 10.0f, true, -1), -1);
    // The lookup by path returns the text, segment count and duration stored at slot 1, the first
    // slot holding v1.
    const std::string *playlist = get_media_playlist(video.get(), &count, &duration, "/v1.m3u8");
    ASSERT_NE(playlist, nullptr);
    EXPECT_EQ(*playlist, "video");
    EXPECT_EQ(count, 5);
    EXPECT_FLOAT_EQ(duration, 10.0f);
    // The video's duration is slot 0's 8 seconds, not the 10 stored with the v1 playlist.
    EXPECT_FLOAT_EQ(get_duration(video.get()), 8.0f);
    // Every occurrence of the sender prefix, in tag attributes and on URI lines alike, is replaced
    // by the local prefix.
    EXPECT_EQ(adjust_master_playlist(master, "sender://test", "http://localhost:7000"),
              "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"http://localhost:7000/audio.m3u8\"\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://localhost:7000/v1.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=2\nhttp://localhost:7000/v1.m3u8");
}

// Matches are replaced left to right without overlapping. "aabaabaaab" has "aab" at 0, at 3 and at
// 7, and the lone "a" at 6 stays, which gives "XXaX".
TEST(AirplayVideoStore, PrefixesThatOverlapThemselvesOrTheText) {
    EXPECT_EQ(adjust_master_playlist("abababab.m3u8", "abab", "L"), "LL.m3u8");
    EXPECT_EQ(adjust_master_playlist("aabaabaaab", "aab", "X"), "XXaX");
    // A long prefix whose first bytes fill the text: found where it stands.
    const std::string prefix = std::string(10000, 'a') + "b";
    // A run of 2^20 'a' is followed by "b", so the 10001-byte prefix matches only at the run's
    // last 10000 bytes. A search that restarts from each partial match would have to rescan the
    // run.
    const std::string master = "#EXTM3U\n" + std::string(1 << 20, 'a') + "b/v.m3u8\n";
    std::vector<std::string> table;
    ASSERT_EQ(create_media_uri_table(prefix, master, table), 0);
    EXPECT_EQ(table, std::vector<std::string>{prefix + "/v.m3u8"});
    // The 2^20 - 10000 'a' bytes in front of the match stay in place.
    EXPECT_EQ(adjust_master_playlist(master, prefix, "L"), "#EXTM3U\n" + std::string((1 << 20) - 10000, 'a') + "L/v.m3u8\n");
}

// A master naming n media URIs under "sender://t".
std::string master_of(size_t n) {
    std::string master = "#EXTM3U\n";
    for (size_t i = 0; i < n; i++) master += "#EXT-X-STREAM-INF:BANDWIDTH=1\nsender://t/v" + std::to_string(i) + ".m3u8\n";
    return master;
}

// A master of n audio renditions, each of its own language and without a URI.
std::string renditions_of(size_t n) {
    // Having no URI, these renditions raise the rendition count but not the media URI count, which
    // stays at 0 in the cases below.
    std::string master = "#EXTM3U\n";
    for (size_t i = 0; i < n; i++) master += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"l" + std::to_string(i) + "\"\n";
    return master;
}

TEST(AirplayVideoLimits, AMasterIsCheckedAsStored) {
    Video video = make_video();
    // Each case gives the verdict check_master_playlist must return and the rendition and media
    // URI counts it must report in the measure.
    struct Case {
        const char *name;
        std::string prefix;
        std::string master;
        master_fit fit;
        size_t renditions, media_uris;
    } cases[] = {
        {"a real master", "sender://t", master_of(40), master_fit::fits, 0, 40},
        {"as many URIs as allowed", "sender://t", master_of(HLS_MAX_MEDIA_URIS), master_fit::fits, 0,
         HLS_MAX_MEDIA_URIS},
        {"one URI more", "sender://t", master_of(HLS_MAX_MEDIA_URIS + 1), master_fit::too_many_uris, 0,
         HLS_MAX_MEDIA_URIS + 1},
        {"URIs as short as they come", "a", "#EXTM3U\n" + [] {
             // With prefix "a", each line "am3u8" is a complete media URI, the shortest possible,
             // so 600000 URIs fit in about 3.6 MB.
             std::string uris;
             for (int i = 0; i < 600000; i++) uris += "am3u8\n";
             return uris;
         }(), master_fit::too_many_uris, 0, 600000},
        {"a prefix without m3u8 behind it makes no table", "sender://t", master_of(2000) + "sender://t/x",
         master_fit::fits, 0, 0},
        {"as many renditions as allowed", "sender://t", renditions_of(HLS_MAX_RENDITIONS), master_fit::fits,
         HLS_MAX_RENDITIONS, 0},
        {"one rendition more", "sender://t", renditions_of(HLS_MAX_RENDITIONS + 1), master_fit::too_many_renditions,
         HLS_MAX_RENDITIONS + 1, 0},
        {"renditions come before URIs", "sender://t", renditions_of(90000) + master_of(2000),
         master_fit::too_many_renditions, 90000, 2000},
        {"a TYPE outside a tag line is no rendition", "sender://t", "#EXTM3U\n" + std::string(2000, 'x') + "\n" + [] {
             std::string lines;
             for (int i = 0; i < 2000; i++) lines += "X:TYPE=AUDIO\n#EXT-X-MEDIA:TYPE=\"AUDIO\n";
             return lines;
         }(), master_fit::fits, 0, 0},
        // Each one-character prefix becomes the 21-character local prefix.
        {"4 MiB of a one-character prefix", "x", "#EXTM3U\n" + std::string(4 << 20, 'x'), master_fit::too_large, 0,
         0},
        {"under the limit once rewritten", "x", "#EXTM3U\n" + std::string(HLS_VIDEO_MAX_BYTES / 21 - 1, 'x'),
         master_fit::fits, 0, 0},
    };
    // The prefix is set before every check, because the stored byte count depends on the rewrite
    // it drives.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_uri_prefix(video.get(), c.prefix);
        master_measure measure;
        EXPECT_EQ(check_master_playlist(video.get(), c.master, &measure), c.fit);
        EXPECT_EQ(measure.renditions, c.renditions);
        EXPECT_EQ(measure.media_uris, c.media_uris);
        // The URI table and the stored master are built only after the check:
        // the sizes counted are theirs.
        std::vector<std::string> table;
        // The return code is ignored. On the "no m3u8" case the table stays empty, which matches
        // that case's count of 0.
        create_media_uri_table(c.prefix, c.master, table);
        EXPECT_EQ(measure.media_uris, table.size());
        size_t uri_bytes = 0;
        for (const std::string &uri : table) uri_bytes += uri.size();
        // The stored size is the master as rewritten to the local prefix plus the bytes of every
        // URI in the table.
        EXPECT_EQ(measure.stored_bytes,
                  adjust_master_playlist(c.master, c.prefix, get_uri_local_prefix(video.get())).size() + uri_bytes);
    }
}

// Each quarter is 100 bytes short of a quarter of the limit. Three quarters plus a half would pass
// the limit, so that playlist gets -3. Four quarters still fit.
TEST(AirplayVideoLimits, AMediaPlaylistPastTheVideoLimitIsRefusedAndTheOthersStay) {
    Video video = make_video();
    std::vector<std::string> table;
    ASSERT_EQ(create_media_uri_table("sender://t", master_of(5), table), 0);
    create_media_data_store(video.get(), table);
    const std::string quarter(HLS_VIDEO_MAX_BYTES / 4 - 100, 'a');
    for (int num = 0; num < 3; num++) EXPECT_EQ(store_media_playlist(video.get(), quarter, 1, 1.0f, true, num), 0);
    // held is taken before the refused call, to show that a refused playlist adds nothing.
    const size_t held = get_stored_bytes(video.get());
    EXPECT_EQ(store_media_playlist(video.get(), quarter + quarter, 1, 1.0f, true, 3), -3);
    EXPECT_EQ(get_stored_bytes(video.get()), held);
    // After the refusal, slot 3 still takes a quarter-sized playlist.
    EXPECT_EQ(store_media_playlist(video.get(), quarter, 1, 1.0f, true, 3), 0);
    int count = 0;
    float duration = 0;
    // The lookup of slot 0 shows that the refusal did not clear or replace earlier playlists.
    const std::string *first = get_media_playlist(video.get(), &count, &duration, "/v0.m3u8");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, quarter);
}

TEST(AirplayVideoStore, CountersAndTexts) {
    Video video = make_video();
    EXPECT_STREQ(get_uri_local_prefix(video.get()), "http://localhost:7000");
    // Request IDs start at 1 and rise by one with each call.
    EXPECT_EQ(get_next_FCUP_RequestID(video.get()), 1);
    EXPECT_EQ(get_next_FCUP_RequestID(video.get()), 2);
    EXPECT_STREQ(get_playback_location(video.get()), "");
    // A null video gives a null location rather than an empty string.
    EXPECT_EQ(get_playback_location(nullptr), nullptr);
    // The view covers the first 15 bytes only, so the location read back ends at "m3u8" and leaves
    // out "trailing".
    set_playback_location(video.get(), std::string_view("http://x/y.m3u8trailing", 15));
    EXPECT_STREQ(get_playback_location(video.get()), "http://x/y.m3u8");
}

// Each case gives the count of #EXTINF tags, their summed durations, and whether the playlist is
// marked as ended.
TEST(AirplayVideoStore, AnalyzesMediaPlaylists) {
    struct Case {
        const char *text;
        int count;
        float duration;
        bool endlist;
    } cases[] = {
        {"#EXTM3U\n#EXTINF:1.5,\na.ts\n#EXTINF:2.25,\nb.ts\n#EXT-X-ENDLIST\n", 2, 3.75f, true},
        {"#EXTM3U\n#EXT-X-ENDLIST\n#EXTINF:1,\na.ts\n", 1, 1.0f, false},
        {"#EXTM3U\n#EXTINF:x,\na.ts\n#EXTINF:", 2, 0.0f, false},
        {"#EXTM3U\n", 0, 0.0f, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // duration starts at -1, so the empty playlist proves that 0 is written.
        float duration = -1;
        bool endlist = false;
        EXPECT_EQ(analyze_media_playlist(c.text, &duration, &endlist), c.count);
        EXPECT_FLOAT_EQ(duration, c.duration);
        EXPECT_EQ(endlist, c.endlist);
    }
}

// Under "AVC:1080,720" the cases keep H.264 at 1080 lines and 30 fps and at 720 lines and 60 fps,
// and drop 1080 lines at 60 fps and 2160 lines. H.265 is not limited. VP9, MPEG-4 part 2 and an
// overlong CODECS value are dropped.
TEST(AirplayVideoFilter, KeepsVariantsWithinTheCodecLimits) {
    struct Case {
        std::string stream_inf;
        bool kept;
    } cases[] = {
        {"RESOLUTION=1920x1080,CODECS=\"avc1.640028,mp4a.40.2\",FRAME-RATE=60.000", false},
        {"RESOLUTION=1920x1080,CODECS=\"avc1.640028,mp4a.40.2\",FRAME-RATE=30.000", true},
        {"RESOLUTION=3840x2160,CODECS=\"avc1.640033\",FRAME-RATE=30", false},
        {"RESOLUTION=1280x720,CODECS=\"avc1.64002a\"", true},    // level 42: 60 fps, within 720
        {"RESOLUTION=1920x1080,CODECS=\"avc1.64002a\"", false},  // level 42 deduced as 60 fps
        {"RESOLUTION=1920x1080,CODECS=\"avc1.640028\"", true},   // level 40: 30 fps
        {"RESOLUTION=3840x2160,CODECS=\"hvc1.2.4.L153\"", true},  // HEVC is not limited
        {"RESOLUTION=640x360,CODECS=\"vp09.00.10.08\",FRAME-RATE=120", false},
        {"RESOLUTION=640x360,CODECS=\"mp4v.20.9\"", false},
        {"RESOLUTION=640x360,CODECS=\"" + std::string(300, 'a') + "\"", false},
    };
    // The blank line and the CRLF of the header come back as a single LF-ended line in the
    // expected text.
    std::string master = "#EXTM3U\n\n#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    std::string expected = "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    for (size_t i = 0; i < std::size(cases); i++) {
        // Each variant carries its own URI line, and the expected text holds the pair only for
        // kept variants.
        std::string lines = "#EXT-X-STREAM-INF:" + cases[i].stream_inf + "\nv" + std::to_string(i) + ".m3u8\n";
        master += lines;
        if (cases[i].kept) expected += lines;
    }
    logger_t *logger = logger_init();
    std::string filtered = master;
    EXPECT_TRUE(filter_master_playlist(filtered, "AVC:1080,720", logger));
    EXPECT_EQ(filtered, expected);
    filtered = master;
    // An empty limit string gives false and leaves the master untouched.
    EXPECT_FALSE(filter_master_playlist(filtered, "", logger));
    EXPECT_EQ(filtered, master);
    logger_destroy(logger);
    // The level comes from the last two hex digits: 0x2a is 42 and gives 60 fps, 0x29 is 41 and
    // gives 30. "avc1.6400" has no level digits and also gives 30.
    EXPECT_EQ(deduce_h264_fps("avc1.64002a"), 60);
    EXPECT_EQ(deduce_h264_fps("avc1.640029"), 30);
    EXPECT_EQ(deduce_h264_fps("avc1.6400"), 30);
}

// cap bounds the larger picture side, so portrait 4K passes at 4096. A cap of 0 keeps everything.
// A resolution that cannot be read ("wide", "640x") is kept, while an overflowing width is left
// out. Only H.264, H.265 and their Dolby Vision forms are kept, and white space around a CODECS
// entry does not help a codec that is not played.
TEST(AirplayVideoThinning, LeavesOutTheVariantsThePlayerWouldRefuse) {
    struct Case {
        std::string attributes;
        unsigned cap;
        bool kept;
    } cases[] = {
        {"RESOLUTION=3840x2160,CODECS=\"avc1.640033,mp4a.40.2\"", 4096, true},
        {"RESOLUTION=2160x3840,CODECS=\"hvc1.2.4.L153\"", 4096, true},  // portrait 4K
        {"RESOLUTION=4096x4096", 4096, true},
        {"RESOLUTION=7680x4320,CODECS=\"avc1.64003c\"", 4096, false},
        {"RESOLUTION=7680x4320,CODECS=\"avc1.64003c\"", 7680, true},
        {"RESOLUTION=7680x4320,CODECS=\"avc1.64003c\"", 0, true},  // no cap told
        {"RESOLUTION=4160x2160", 4096, false},
        {"RESOLUTION=1x4160", 4096, false},
        {"RESOLUTION=99999999999999999999999x1", 4096, false},
        {"RESOLUTION=wide,CODECS=\"avc1.64001f\"", 4096, true},  // the decoder guard judges it
        {"RESOLUTION=640x", 4096, true},
        {"CODECS=\"vp09.00.10.08,mp4a.40.2\"", 4096, false},
        {"CODECS=\"mp4a.40.2, av01.0.08M.08\"", 4096, false},
        {"CODECS=\"mp4v.20.9\"", 4096, false},
        {"CODECS=\"vp09 ,mp4a.40.2\"", 4096, false},  // white space around an entry
        {"CODECS=\"mp4a.40.2,\tav01.0.08M.08\v\"", 4096, false},
        {"CODECS=\"DVH1.05.06\"", 4096, true},  // Dolby Vision carried in H.265
        {"CODECS=\"dvhe.05.06,ec-3\"", 4096, true},
        {"CODECS=\"dva1.09.04\"", 4096, true},  // ... and in H.264
        {"CODECS=\"dvav.09.04\"", 4096, true},
        {"CODECS=\"dav1.10.09\"", 4096, false},  // ... and in AV1
        {"CODECS=\"hev1.1.6.L93,ec-3\"", 4096, true},
        {"CODECS=\"avc3.64001f\"", 4096, true},
        {"CODECS=\"mp4a.40.2\"", 4096, true},  // audio only
        {"BANDWIDTH=1", 4096, true},
    };
    logger_t *logger = logger_init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes + " cap " + std::to_string(c.cap));
        const std::string head = "#EXTM3U\r\n";
        // CRLF line ends are used here, and a kept variant must keep them byte for byte.
        std::string master = head + "#EXT-X-STREAM-INF:" + c.attributes + "\r\nv.m3u8\r\n";
        const std::string sent = master;
        variant_thinning result = thin_master_playlist(master, c.cap, logger);
        EXPECT_EQ(result.kept, c.kept ? 1u : 0u);
        EXPECT_EQ(result.left_out, c.kept ? 0u : 1u);
        // A variant left out takes its URI line with it, so only the header remains.
        EXPECT_EQ(master, c.kept ? sent : head);
    }

    // A variant leaves with its URI line only; I-frame variants are judged alike.
    const std::string rendition = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"s://t/en.m3u8\"\n";
    const std::string i_frames_8k = "#EXT-X-I-FRAME-STREAM-INF:RESOLUTION=7680x4320,URI=\"s://t/i8k.m3u8\"\n";
    const std::string i_frames_4k = "#EXT-X-I-FRAME-STREAM-INF:RESOLUTION=3840x2160,URI=\"s://t/i4k.m3u8\"\n";
    const std::string v4k = "#EXT-X-STREAM-INF:RESOLUTION=3840x2160,AUDIO=\"a\"\ns://t/4k.m3u8\n";
    std::string master = "#EXTM3U\n" + rendition + i_frames_8k + i_frames_4k +
                         "#EXT-X-STREAM-INF:RESOLUTION=7680x4320,AUDIO=\"a\"\n\n#a comment\ns://t/8k.m3u8\n" + v4k;
    variant_thinning result = thin_master_playlist(master, 4096, logger);
    EXPECT_EQ(result.kept, 1u);
    EXPECT_EQ(result.left_out, 1u);
    EXPECT_EQ(master, "#EXTM3U\n" + rendition + i_frames_4k + "\n#a comment\n" + v4k);

    // A line of white space after a variant left out is no URI; an I-frame
    // variant alone is left out too.
    master = "#EXTM3U\n" + i_frames_8k + "#EXT-X-STREAM-INF:RESOLUTION=7680x4320\n \t\r\n\v\n\f \ns://t/8k.m3u8\n" +
             v4k;
    // Lines of only white space are not taken as the URI, so the removal skips past them to the
    // real URI line.
    result = thin_master_playlist(master, 4096, logger);
    EXPECT_EQ(result.left_out, 1u);
    EXPECT_EQ(master, "#EXTM3U\n \t\r\n\v\n\f \n" + v4k);
    master = "#EXTM3U\n" + i_frames_8k + v4k;
    // The removed I-frame line is not counted in left_out, which counts only #EXT-X-STREAM-INF
    // variants.
    result = thin_master_playlist(master, 4096, logger);
    EXPECT_EQ(result.left_out, 0u);
    EXPECT_EQ(master, "#EXTM3U\n" + v4k);
    logger_destroy(logger);
}

// When both families are present, the H.264 variants stay and the H.265 ones leave, Dolby Vision
// forms going with their family. Only #EXT-X-STREAM-INF variants decide the family, and I-frame
// lines of the other family are removed without being counted. Audio-only variants always stay.
TEST(AirplayVideoThinning, KeepsOneCodecFamilyOfAMixedMaster) {
    auto variant = [](std::string codecs, std::string uri) {
        return "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"" + codecs + "\"\n" + uri + "\n";
    };
    auto i_frames = [](std::string codecs) {
        return "#EXT-X-I-FRAME-STREAM-INF:CODECS=\"" + codecs + "\",URI=\"s://t/i.m3u8\"\n";
    };
    const std::string avc = variant("avc1.64001f,mp4a.40.2", "s://t/avc.m3u8");
    const std::string dva = variant("dva1.09.04", "s://t/dva.m3u8");
    const std::string hevc = variant("hvc1.2.4.L153", "s://t/hevc.m3u8");
    const std::string dvh = variant("dvh1.05.06", "s://t/dvh.m3u8");
    const std::string none = variant("mp4a.40.2", "s://t/audio.m3u8");
    const std::string vp9 = variant("vp09.00.40.08", "s://t/vp9.m3u8");
    struct Case {
        const char *name;
        std::string sent, kept;
        size_t kept_count, left_out;
    } cases[] = {
        {"H.264 and H.265: H.264 stays", hevc + avc + i_frames("hvc1.1") + dvh + none,
         avc + none, 2, 2},
        {"Dolby Vision of both families", dvh + dva, dva, 1, 1},
        {"H.265 and Dolby Vision of H.265", hevc + dvh + i_frames("hev1.1"), hevc + dvh + i_frames("hev1.1"), 2, 0},
        {"only Dolby Vision of H.265", dvh + dvh, dvh + dvh, 2, 0},
        {"H.265 beside a codec not played", vp9 + hevc, hevc, 1, 1},
        {"white space around an entry", avc + variant("mp4a.40.2,\thvc1 ", "s://t/hevc.m3u8"), avc, 1, 1},
        // The family is chosen among the variants; I-frame variants of the
        // other one leave.
        {"H.265 variants beside H.264 I-frame variants", hevc + i_frames("avc1.64001f") + dvh, hevc + dvh, 2, 0},
        {"I-frame variants of both beside H.264 and H.265",
         i_frames("avc1.64001f") + hevc + avc + i_frames("hvc1.1"), i_frames("avc1.64001f") + avc, 1, 1},
        {"I-frame variants of both beside variants of neither", none + i_frames("avc1.64001f") + i_frames("hvc1.1"),
         none + i_frames("avc1.64001f") + i_frames("hvc1.1"), 1, 0},
    };
    logger_t *logger = logger_init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string master = "#EXTM3U\n" + c.sent;
        variant_thinning result = thin_master_playlist(master, 4096, logger);
        EXPECT_EQ(master, "#EXTM3U\n" + c.kept);
        EXPECT_EQ(result.kept, c.kept_count);
        EXPECT_EQ(result.left_out, c.left_out);
    }

    // However many are left out, one line tells of them.
    std::vector<std::string> lines;
    // A debug-level callback collects every logged line, so the test can count them.
    logger_set_level(logger, LOGGER_DEBUG);
    auto collect = [](void *sink, int, const char *line) {
        static_cast<std::vector<std::string> *>(sink)->push_back(line);
    };
    logger_set_callback(logger, collect, &lines);
    std::string master = "#EXTM3U\n" + avc;
    // Even i adds an H.265 variant and odd i adds a VP9 one, so the first variant left out is
    // H.265, which is why the line names that reason.
    for (int i = 0; i < 1000; i++) master += (i % 2 ? vp9 : hevc);
    variant_thinning result = thin_master_playlist(master, 4096, logger);
    EXPECT_EQ(result.left_out, 1000u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "master playlist: 1000 variants left out, the first as the master's H.264 variants are played, "
                        "not H.265 ones beside them: #EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"hvc1.2.4.L153\"");
    // Here the single log line counts the removed I-frame variant, although result.left_out would
    // not.
    master = "#EXTM3U\n" + hevc + i_frames("avc1.64001f");
    thin_master_playlist(master, 4096, logger);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "master playlist: 1 variant left out as the master's H.265 variants are played, not H.264 "
                        "I-frame variants beside them: #EXT-X-I-FRAME-STREAM-INF:CODECS=\"avc1.64001f\","
                        "URI=\"s://t/i.m3u8\"");
    logger_destroy(logger);
}

// With the tag present, each segment line that starts with PREFIX is expanded: "p/0/1" under
// PARAMS "begin,sq" becomes BASE-URI + "/begin/0/sq/1". Without the tag, or without segments, the
// text comes back unchanged. Any malformed part gives nullopt.
TEST(AirplayVideoCondensed, ExpandsOrRejects) {
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n";
    const std::string tag = "#YT-EXT-CONDENSED-URL:BASE-URI=\"https://v.example/vp\",PARAMS=\"begin,sq\",PREFIX=\"p/\"\n";
    const std::string segments = "#EXTINF:5.0,\np/0/1\n#EXTINF:5.0,\np/5000/2\n#EXT-X-ENDLIST\n";
    struct Case {
        const char *name;
        std::string playlist;
        int count;
        std::optional<std::string> expected;
    } cases[] = {
        {"valid", head + tag + segments, 2,
         head + tag +
             "#EXTINF:5.0,\nhttps://v.example/vp/begin/0/sq/1\n#EXTINF:5.0,\nhttps://v.example/vp/begin/5000/sq/2\n"
             "#EXT-X-ENDLIST\n"},
        {"no tag: a copy", head + segments, 2, head + segments},
        {"no chunks: a copy", head + tag, 0, head + tag},
        {"PREFIX missing", head + "#YT-EXT-CONDENSED-URL:BASE-URI=\"https://v\",PARAMS=\"sq\"\n" + segments, 2,
         std::nullopt},
        {"PREFIX empty", head + "#YT-EXT-CONDENSED-URL:BASE-URI=\"https://v\",PARAMS=\"sq\",PREFIX=\"\"\n" + segments,
         2, std::nullopt},
        {"BASE-URI too long", head + "#YT-EXT-CONDENSED-URL:BASE-URI=\"" + std::string(5000, 'b') +
                                  "\",PARAMS=\"sq\",PREFIX=\"p/\"\n" + segments,
         2, std::nullopt},
        {"tag after #EXTINF", head + "#EXTINF:5.0,\np/0/1\n" + tag, 1, std::nullopt},
        {"chunk without PREFIX", head + tag + "#EXTINF:5.0,\np/0/1\n#EXTINF:5.0,\nq/5/2\n", 2, std::nullopt},
        {"value without its slash", head + tag + "#EXTINF:5.0,\np/0", 1, std::nullopt},
        {"more chunks than segments", head + tag + segments, 3, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adjust_yt_condensed_playlist(c.playlist, c.count), c.expected);
    }
}

// Condensed playlists with a 2,000-byte BASE-URI: each chunk grows by it.
TEST(AirplayVideoCondensed, RefusesAnExpansionPastTheVideoLimit) {
    auto condensed = [](int chunks) {
        std::string playlist = "#EXTM3U\n#YT-EXT-CONDENSED-URL:BASE-URI=\"https://" + std::string(1992, 'b') +
                               "\",PARAMS=\"sq\",PREFIX=\"p/\"\n";
        for (int sq = 0; sq < chunks; sq++) playlist += "#EXTINF:5.0,\np/" + std::to_string(sq) + "\n";
        return playlist;
    };
    // Over 8 hours of 5-s segments expand to about 12 MiB.
    auto expanded = adjust_yt_condensed_playlist(condensed(6000), 6000);
    ASSERT_TRUE(expanded);
    EXPECT_GT(expanded->size(), 12'000'000u);

    // 190,000 chunks would add about 380 MB once expanded, so the expansion is refused even though
    // the condensed input is only about 4 MB.
    const std::string huge = condensed(190'000);
    ASSERT_GT(huge.size(), 4'000'000u);
    EXPECT_FALSE(adjust_yt_condensed_playlist(huge, 190'000).has_value());
}

// out holds 8 bytes, so a value of 7 characters fits with its terminator and one of 8 does not.
// Commas and names inside quoted values are skipped. An unclosed quote fails, and "B=" does not
// match inside "AB=".
TEST(AirplayVideoAttributes, ValuesStayWithinTheirBuffer) {
    char out[8];
    EXPECT_TRUE(get_attr_value("#T:A=1,NAME=\"x,y\",B=22", "B=", out, sizeof out));
    EXPECT_STREQ(out, "22");
    EXPECT_TRUE(get_attr_value("#T:NAME=\"x,B=3\",B=4\n", "B=", out, sizeof out));
    EXPECT_STREQ(out, "4");
    EXPECT_TRUE(get_attr_value("#T:B=1234567", "B=", out, sizeof out));
    EXPECT_FALSE(get_attr_value("#T:B=12345678", "B=", out, sizeof out));
    EXPECT_FALSE(get_attr_value("#T:B=\"12", "B=", out, sizeof out));
    EXPECT_FALSE(get_attr_value("#T:AB=1", "B=", out, sizeof out));
}

}  // namespace
