#include "hls_playback.h"

#include "logger.h"
#include "taviro.h"
#include "utils.h"
#include "video_renderer.h"

#include <cstdlib>
#include <string_view>

namespace {

void video_play(void *, const char *location, const float start_position, uint64_t play) {
    video_renderer_set_start(start_position);
    {
        std::lock_guard lock(url_lock);
        url = location;
        url_play = play;
    }
    relaunch_video = true;
    preserve_connections = true;
    log(LOGGER_INFO, "********************on_video_play: location = %s*** start position %f ********************",
        utils_log_text(location).c_str(), static_cast<double>(start_position));
    log(LOGGER_DEBUG, "video_reset: type = on_video_play");
    reset_loop = true;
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
    video_renderer_hls_ready();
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

gboolean video_eos_watch_callback(gpointer play) {
    if (video_renderer_eos_watch()) {
        log(LOGGER_INFO, "hls video has sent EOS");
        video_renderer_hls_ready();
        raop_handle_eos(raop, *static_cast<const uint64_t *>(play));
    }
    return G_SOURCE_CONTINUE;
}
