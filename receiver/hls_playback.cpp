#include "hls_playback.h"

#include "logger.h"
#include "taviro.h"
#include "utils.h"
#include "video_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

void video_play(void *, const char *location, const float start_position, uint64_t play) {
    video_renderer_set_start(start_position);
    {
        // The flags of the address are set with it: the main loop quits for
        // a waiting address at once, and a flag set after its rebuild took
        // the address would land in the next run, which then quit for
        // nothing, put the new player down and closed the sender's
        // connections (the lines below can wait on a loaded machine).
        std::lock_guard lock(url_lock);
        url = location;
        url_play = play;
        relaunch_video = true;
        preserve_connections = true;
        reset_loop = true;
    }
    log(LOGGER_INFO, "********************on_video_play: location = %s*** start position %f ********************",
        utils_log_text(location).c_str(), static_cast<double>(start_position));
    log(LOGGER_DEBUG, "video_reset: type = on_video_play");
}

void on_video_scrub(void *, const float position) {
    log(LOGGER_INFO, "on_video_scrub: position = %7.5f\n", static_cast<double>(position));
    video_renderer_seek(position);
}

void on_video_rate(void *, const float rate) {
    log(LOGGER_INFO, "on_video_rate = %7.5f\n", static_cast<double>(rate));
    if (rate == 1.0f) {
        video_renderer_resume();
    } else if (rate == 0.0f) {
        video_renderer_pause();
    } else {
        log(LOGGER_INFO, "on_video_rate: ignoring unexpected value rate = %f\n", static_cast<double>(rate));
    }
}

void on_video_stop(void *) {
    log(LOGGER_INFO, "**************************on_video_stop\n");
    video_renderer_hls_stop();
    // The video handed over last is the one stopped, also while its address
    // still waits for the player.
    std::lock_guard lock(url_lock);
    url.clear();
    url_stops++;
}

void on_video_acquire_playback_info(void *, playback_info_record *info) {
    bool buffer_empty = info->playback_buffer_empty != 0;
    bool buffer_full = info->playback_buffer_full != 0;
    video_get_playback_info(&info->duration, &info->position, &info->seek_start, &info->seek_duration, &info->rate,
                            &buffer_empty, &buffer_full);
    info->playback_buffer_empty = buffer_empty;
    info->playback_buffer_full = buffer_full;
    info->ready_to_play = 1;
    info->playback_likely_to_keep_up = 1;
}

float on_video_playlist_remove(void *) {
    log(LOGGER_INFO, "************************* on_video_playlist_remove\n");
    video_renderer_pause();
    playback_info_record info = {};
    on_video_acquire_playback_info(nullptr, &info);
    return static_cast<float>(info.position);
}

// A locale name as a language tag: "de_DE.UTF-8" gives "de-DE".
std::string language_tag(std::string_view locale) {
    std::string tag(locale.substr(0, locale.find('.')));
    for (char &c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

}  // namespace

void fill_hls_callbacks(raop_callback_set *callbacks) {
    callbacks->on_video_play = video_play;
    callbacks->on_video_scrub = on_video_scrub;
    callbacks->on_video_rate = on_video_rate;
    callbacks->on_video_stop = on_video_stop;
    callbacks->on_video_acquire_playback_info = on_video_acquire_playback_info;
    callbacks->on_video_playlist_remove = on_video_playlist_remove;
}

std::string system_languages() {
    const char *language = getenv("LANGUAGE");
    if (language && *language) return language;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = getenv(name);
        if (value && *value) return language_tag(value);
    }
    return {};
}

void warn_of_hls_player(int playbin_version) {
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    if (playbin_version != 3 || major > 1 || (major == 1 && (minor > 22 || (minor == 22 && micro >= 7)))) return;
    log(LOGGER_WARNING,
        "the HLS demuxer of GStreamer %u.%u.%u (fixed in 1.22.7) can end the program on a scrub with "
        "playbin3 (-hls 3); its seeks are made one at a time, 3 s apart; -hls 2 avoids it",
        major, minor, micro);
}

bool stopped_since(uint64_t stops) {
    std::lock_guard lock(url_lock);
    return url_stops != stops;
}

namespace {

// playbin3's demuxer gives up on a one-segment video in one play in twenty to
// one in four on a busy machine, at times up to ten plays in a row
// (hls_demuxer_give_up.h); each new player is a new chance, and one a little
// later more so. Ten hand-overs, 0.25 s, 0.5 s, 0.75 s, then 1 s after each
// give-up: a clip the demuxer gives up on every time ends after about 10 s
// (the waits are 8.5 s). A download answered with a failure is never handed
// over, so only that fault, and a body cut short before the streams were
// known, pay for them.
constexpr int demuxer_give_up_hand_overs = 10;
constexpr guint hand_over_pause_ms = 250;
constexpr int hand_over_pause_steps = 4;

struct hand_over_again {
    hls_run run;
    uint64_t stops = 0;
    int count = 0;
};

// Hands the video to a new player (the main loop rebuilds for the waiting
// address), unless a /stop (since url_stops was `stops`) or a later /play came.
gboolean hand_over_when_due(gpointer data) {
    const auto &again = *static_cast<const hand_over_again *>(data);
    std::lock_guard lock(url_lock);
    if (url_stops != again.stops || !url.empty() || !raop_video_current(raop, again.run.play)) {
        return G_SOURCE_REMOVE;
    }
    log(LOGGER_INFO,
        "HLS video: the demuxer of playbin3 gave up on it before exposing its streams, though no download failed; "
        "it is handed over again (%d of %d)",
        again.count, demuxer_give_up_hand_overs);
    url = again.run.address;
    url_play = again.run.play;
    return G_SOURCE_REMOVE;
}

// Whether the video of the run is handed over again after its demuxer gave
// up: not once it was as often as allowed. Main thread only.
bool hand_over_later(const hls_run &run, uint64_t stops) {
    static uint64_t play_handed = 0;
    static int hand_overs = 0;
    if (std::exchange(play_handed, run.play) != run.play) hand_overs = 0;
    if (hand_overs == demuxer_give_up_hand_overs) return false;
    hand_overs++;
    guint pause_ms = hand_over_pause_ms * static_cast<guint>(std::min(hand_overs, hand_over_pause_steps));
    g_timeout_add_full(G_PRIORITY_DEFAULT, pause_ms, hand_over_when_due, new hand_over_again{run, stops, hand_overs},
                       [](gpointer data) { delete static_cast<hand_over_again *>(data); });
    return true;
}

} // namespace

gboolean video_eos_watch_callback(gpointer data) {
    const auto &run = *static_cast<const hls_run *>(data);
    uint64_t stops = 0;
    {
        std::lock_guard lock(url_lock);
        stops = url_stops;
    }
    hls_end end = video_renderer_eos_watch();
    if (end == hls_end::none || (end == hls_end::demuxer_gave_up && hand_over_later(run, stops))) {
        return G_SOURCE_CONTINUE;
    }
    if (end == hls_end::stopped) {
        // The renderers are built anew without the stopped player, so that a
        // mirror session finds its pipelines; the sender keeps its
        // connections, as after any control of its video.
        preserve_connections = true;
        relaunch_video = true;
        reset_loop = true;
        return G_SOURCE_CONTINUE;
    }
    log(LOGGER_INFO, "hls video has sent EOS");
    video_renderer_hls_ready();
    raop_handle_eos(raop, run.play);
    return G_SOURCE_CONTINUE;
}
