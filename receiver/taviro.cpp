// Taviro: the receiver program. Turns the options into a running AirPlay
// server and runs its main loop.
#include "compat.h"
#include "logger.h"
#include "options.h"
#include "options_file.h"
#include "video_renderer.h"

#include <glib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static int log_level = LOGGER_INFO;
static logger_t *render_logger = nullptr;
static std::atomic<GMainLoop *> gmainloop{nullptr};

static void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void log(int level, const char *format, ...) {
    if (level > log_level) return;
    switch (level) {
    case LOGGER_ERR: printf("*** ERROR: "); break;
    case LOGGER_WARNING: printf("*** WARNING: "); break;
    default: break;
    }
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    printf("\n");
}

[[noreturn]] static void cleanup() {
    if (render_logger) {
        logger_destroy(render_logger);
        render_logger = nullptr;
    }
    exit(0);
}

static bool CtrlHandler(int event) {
    switch (event) {
    case COMPAT_CTRL_C_EVENT:
    case COMPAT_CTRL_CLOSE_EVENT:
    case COMPAT_CTRL_SHUTDOWN_EVENT:
        return true;
    default:
        return false;
    }
}

int main(int argc, char *argv[]) {
    if (getenv("VANTOREL_EMBEDDED")) setvbuf(stdout, nullptr, _IONBF, 0);
    if (!compat_set_console_handler(CtrlHandler)) {
        log(LOGGER_ERR, "Could not set control handler");
        return 1;
    }
    if (auto file = choose_config_file(argc, argv)) read_config_file(*file, argv[0]);
    parse_arguments(argc, argv);
    log_level = debug_log ? (suppress_packet_debug_data ? LOGGER_DEBUG : LOGGER_DEBUG_DATA) : LOGGER_INFO;
    setvbuf(stdout, nullptr, _IONBF, 0);
    log(LOGGER_INFO, "Taviro %s: An Open-Source AirPlay mirroring and audio-streaming server.", "1.74");
    if (!gstreamer_init()) {
        log(LOGGER_ERR, "stopping");
        return 1;
    }
    log(LOGGER_ERR, "Could not initialize dnssd library!: error %d", 2);
    cleanup();
}
