// State shared between the receiver's main loop and the engine callbacks,
// and the program's log sink.
#include "taviro.h"

#include "logger.h"
#include "options.h"
#include "vantorel_status.h"
#include "video_renderer.h"

#include <cstdarg>
#include <cstdio>

raop_server *raop = nullptr;
std::atomic<bool> relaunch_video{false};
std::atomic<bool> reset_loop{false};
std::atomic<bool> reset_httpd{false};
std::atomic<bool> preserve_connections{false};
std::atomic<bool> close_window{true};
std::atomic<bool> full_video_reset{true};
std::atomic<uint32_t> missed_feedback{0};
std::atomic<int> open_connections{0};
std::atomic<double> current_volume{0.0};
std::mutex url_lock;
std::string url;
uint64_t url_play = 0;
uint64_t url_stops = 0;
int log_level = LOGGER_INFO;
logger_t *render_logger = nullptr;

void init_video_renderer(const char *hls_address) {
    video_renderer_init(render_logger, server_name.c_str(), videoflip, video_parser.c_str(), rtp_pipeline.c_str(),
                        video_decoder.c_str(), video_converter.c_str(), videosink.c_str(), videosink_options.c_str(),
                        fullscreen, video_sync, h265_support, render_coverart, playbin_version, hls_address);
    video_renderer_start();
}

void stop_video() {
    if (!use_video) return;
    video_renderer_stop();
    full_video_reset = true;
}

void log(int level, const char *format, ...) {
    if (level > log_level) return;
    // One formatted write per line: lines from several threads stay whole.
    char message[4096 + 32];
    int offset = 0;
    if (level == LOGGER_ERR) offset = snprintf(message, sizeof(message), "*** ERROR: ");
    if (level == LOGGER_WARNING) offset = snprintf(message, sizeof(message), "*** WARNING: ");
    va_list ap;
    va_start(ap, format);
    std::string text(message, static_cast<size_t>(offset));
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string body(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(body.data(), body.size(), format, ap);
        body.resize(static_cast<size_t>(n));
        text += body;
    }
    va_end(ap);
    // Log text can carry what a sender chose (names, models, metadata); it
    // must never read as a status line to the control center.
    if (vantorel_embedded()) {
        for (size_t at = text.find("VANTOREL|"); at != std::string::npos; at = text.find("VANTOREL|", at)) {
            text[at + 8] = '/';
        }
    }
    text += '\n';
    fwrite(text.data(), 1, text.size(), stdout);
}
