// Taviro: the receiver program. Turns the options into a running AirPlay
// server, runs the main loop and rebuilds it after every reset.
#include "taviro.h"

#include "audio_metadata.h"
#include "audio_renderer.h"
#include "ble_beacon.h"
#include "compat.h"
#include "compat_x11.h"
#include "crypto.h"
#include "dnssd.h"
#include "engine_callbacks.h"
#include "hls_playback.h"
#include "httpd.h"
#include "logger.h"
#include "mux_renderer.h"
#include "option_checks.h"
#include "options.h"
#include "options_file.h"
#include "picture_size.h"
#include "program_files.h"
#include "raop.h"
#include "stream_dumps.h"
#include "vantorel_commands.h"
#include "vantorel_selftest.h"
#include "vantorel_status.h"
#include "vantorel_window.h"
#include "video_renderer.h"

#include <glib.h>

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>


static dnssd_service *dnssd = nullptr;
static std::atomic<GMainLoop *> gmainloop{nullptr};
static unsigned short raop_port = 0;
static unsigned short airplay_port = 0;
// Set by the console handler; the main thread acts on it between start-up
// steps and at every rebuild, so clean-up always runs on the main thread.
static std::atomic<bool> console_stop{false};
// The system's languages for the HLS renditions; the engine keeps a pointer.
static std::string lang_system;
// A console stop ends the process within this bound: a player whose
// teardown waits on a streaming thread busy for minutes must not keep it.
static constexpr int stop_bound_seconds = 4;
// The time the clean-up gives the HLS player to go down, below that bound.
static constexpr auto players_down_bound = std::chrono::seconds(3);
// The exit code of the stop underway (a console stop's 0, a lost display's
// 1); -1 while none is.
static std::atomic<int> stop_code{-1};
// The exit code the clean-up ends the process with, once it is done and the
// C runtime's exit runs; -1 before. The last resort of a console stop stays
// armed meanwhile: an exit-time destructor may wait for a thread that never
// lets go (a condition variable it still waits on, say).
static std::atomic<int> exiting_with{-1};
// The leak checker of the sanitizer build, where it is linked in. Its own
// check at the C runtime's exit can outlast the last resort, which would cut
// its report short: the check is made at the end of the clean-up instead,
// the last resort held while it runs.
extern "C" void __lsan_do_leak_check() __attribute__((weak));
static std::atomic<bool> checking_leaks{false};
// The services' goodbyes, made once both are registered. An end at once (a
// second console event, a lost display) sends them on its own thread: the
// main thread may be stuck in the stop or withdrawing and destroying the
// record itself (a goodbye sent twice is harmless). Never freed, as such an
// end may come during the exit.
static std::atomic<const dnssd_goodbyes *> goodbyes{nullptr};

static void log_callback(void *, int level, const char *message) {
    switch (level) {
    case LOGGER_ERR:
    case LOGGER_WARNING:
    case LOGGER_INFO:
    case LOGGER_DEBUG:
        log(level, "%s", message);
        break;
    default:
        break;
    }
}

[[noreturn]] static void cleanup(int code) {
    close_dumps();
    if (use_audio && render_logger) audio_renderer_destroy();
    bool players_down = true;
    if (use_video) {
        video_renderer_destroy();
        // The HLS player goes down on its own thread; within the console
        // stop's bound, the process does not end while it is at it.
        players_down = video_renderer_wait_players_down(players_down_bound);
    }
    program_files_remove();
    if (!players_down) {
        // The player still going down uses the logger and objects the C
        // runtime's exit would destroy under it: the process ends without
        // them, its output written out.
        log(LOGGER_WARNING, "the HLS player did not go down within %d s: the receiver ends without it",
            static_cast<int>(players_down_bound.count()));
        fflush(nullptr);
        _exit(code);
    }
    if (render_logger) {
        logger_destroy(render_logger);
        render_logger = nullptr;
    }
    if (__lsan_do_leak_check) {
        checking_leaks = true;
        __lsan_do_leak_check();
        checking_leaks = false;
    }
    exiting_with = code;
    exit(code);
}

static void stop_dnssd() {
    if (!dnssd) return;
    dnssd_unregister_raop(dnssd);
    dnssd_unregister_airplay(dnssd);
    dnssd_destroy(dnssd);
    dnssd = nullptr;
}

static void finish_recording() {
    if (mux_to_file) mux_renderer_destroy();
}

static void send_goodbyes() {
    if (const dnssd_goodbyes *made = goodbyes.load()) dnssd_send_goodbyes(made);
}

// Marks a stop as underway with its exit code; false when one already was.
static bool stop_begins(int code) {
    int none = -1;
    return stop_code.compare_exchange_strong(none, code);
}

// A console event while a stop is underway: whoever sent it will not wait
// for the rest. The process ends at once with the first stop's exit code;
// the files that name it go with it and senders are told its services are
// gone; a recording not finished stays as far as it got.
[[noreturn]] static void end_at_once() {
    if (mux_renderer_unfinished()) {
        log(LOGGER_ERR, "stopped again: the recording was not finished: its file is left as far as it got");
    }
    program_files_remove();
    send_goodbyes();
    _exit(stop_code.load());
}

// The last step of a lost display, before the process ends with code 1. The
// recording's finish bounds its own time; a console event meanwhile ends the
// process at once.
static void finish_on_lost_display() {
    stop_begins(1);
    finish_recording();
    program_files_remove();
    // Last, as the responder answers queries until the end: an answer after
    // the goodbyes would advertise the receiver anew.
    send_goodbyes();
}

// Ends the program: services withdrawn, server destroyed; exit code 0 after a
// stop or an interrupted start-up, 1 after a failure.
[[noreturn]] static void shut_down(int code) {
    // No rebuild follows: the connections that close now leave the video
    // pipeline to the clean-up.
    relaunch_video = false;
    // The recording is finished before anything else is stopped, so that
    // no engine or renderer stuck in its teardown costs it.
    finish_recording();
    if (raop) {
        raop_destroy(raop);
        raop = nullptr;
    }
    stop_dnssd();
    cleanup(code);
}

static void stop_if_requested() {
    if (console_stop.load()) shut_down(0);
}

static gboolean handle_signal(gpointer) {
    relaunch_video = false;
    if (GMainLoop *loop = gmainloop.load()) g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

// The last resort of a console stop, armed once and to the process's end:
// the process ends once the bound has passed, also when the clean-up or the
// C runtime's exit after it has not. The time a recording's file takes to be
// finished is not counted: the recorder bounds it itself (at most 7 s after
// anything last reached the file, also when a write never returns), so a
// stop ends at most 4 s after that.
static void bound_the_stop() {
    std::thread([] {
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::seconds(stop_bound_seconds);
        while (clock::now() < deadline) {
            if (checking_leaks.load() || (exiting_with.load() < 0 && mux_renderer_finishing())) {
                deadline = clock::now() + std::chrono::seconds(stop_bound_seconds);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The clean-up was done; the exit's destructors hold the process.
        if (int code = exiting_with.load(); code >= 0) _exit(code);
        log(LOGGER_ERR, "the receiver did not stop within %d s: it ends now, without the rest of its clean-up",
            stop_bound_seconds);
        // A recording the stuck clean-up has not reached is finished still.
        finish_recording();
        // Files that name this process (the beacon among them) go with it.
        program_files_remove();
        _exit(0);
    }).detach();
}

// Runs on the console handler's own thread, never in signal context, and
// returns at once: so a second event reaches it while the first stop waits.
static bool CtrlHandler(int event) {
    switch (event) {
    case COMPAT_CTRL_C_EVENT:
    case COMPAT_CTRL_CLOSE_EVENT:
    case COMPAT_CTRL_SHUTDOWN_EVENT:
        if (!stop_begins(0)) {
            // A session's end may send SIGHUP right after SIGTERM; only a
            // Ctrl-C or shut-down event asked for again cuts the stop short.
            if (event != COMPAT_CTRL_CLOSE_EVENT) end_at_once();
            return true;
        }
        console_stop = true;
        bound_the_stop();
        if (gmainloop.load()) g_idle_add(handle_signal, nullptr);
        return true;
    default:
        return false;
    }
}

// An HLS address waits for the rebuild that makes its player.
static bool hls_video_waiting() {
    if (!use_video) return false;
    std::lock_guard lock(url_lock);
    return !url.empty();
}

static gboolean reset_callback(gpointer loop) {
    if (reset_loop.load() || hls_video_waiting()) g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

static gboolean feedback_callback(gpointer loop) {
    if (open_connections.load() == 0) {
        missed_feedback = 0;
        return G_SOURCE_CONTINUE;
    }
    uint32_t missed = missed_feedback.load();
    if (missed_feedback_limit && missed > missed_feedback_limit) {
        log(LOGGER_INFO, "***ERROR lost connection with client (network problem?)");
        log(LOGGER_INFO, "   Interval since last client feedback request exceeds limit of %u seconds",
            missed_feedback_limit);
        log(LOGGER_INFO,
            "   Sometimes the network connection may recover after a longer delay:\n"
            "   the default limit n = %d seconds, can be changed with the \"-reset n\" option",
            MISSED_FEEDBACK_LIMIT_DEFAULT);
        if (!nofreeze) close_window = false;
        reset_httpd = true;
        relaunch_video = true;
        full_video_reset = true;
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        return G_SOURCE_CONTINUE;
    }
    if (missed > 2) {
        log(LOGGER_ERR, "%3u seconds since last client feedback request (expected every two seconds); client may be offline",
            missed);
    }
    missed_feedback = missed + 1;
    return G_SOURCE_CONTINUE;
}


// Starts (or restarts) the HTTP/RTSP server; a server that cannot listen ends
// the program before anything is advertised for it.
static void start_httpd() {
    int ret = raop_start_httpd(raop, &raop_port);
    if (ret < 0) {
        log(LOGGER_ERR, "failed to start the HTTP/RTSP server on port %u (error %d)", raop_port, ret);
        if (ret == HTTPD_PORT_TAKEN) {
            log(LOGGER_ERR, "TCP port %u is taken: another program holds it (other ports can be chosen with -p)",
                raop_port);
        }
        shut_down(1);
    }
    raop_set_port(raop, raop_port);
}

static void main_loop() {
    // The HLS video the last rebuild made the player for; the next run plays it.
    hls_run next;
    hls_run playing;
    for (;;) {
        close_window = new_window_closing_behavior;
        GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
        relaunch_video = false;
        reset_loop = false;
        reset_httpd = false;
        preserve_connections = false;
        std::vector<guint> sources;
        if (use_video) {
            relaunch_video = true;
            int n_video_renderers = 1;
            playing = std::exchange(next, {});
            if (!playing.address.empty()) {
                // The player built for the address at the rebuild plays in this run.
                sources.push_back(g_timeout_add(100, video_eos_watch_callback, &playing));
            } else {
                n_video_renderers += (h265_support ? 1 : 0) + (render_coverart ? 1 : 0);
            }
            for (int i = 0; i < n_video_renderers; i++) sources.push_back(video_renderer_listen(loop, i));
        }
        if (use_audio) {
            audio_progress_start();
            for (int i = 0; i < 2; i++) sources.push_back(audio_renderer_listen(loop, i));
        }
        missed_feedback = 0;
        sources.push_back(g_timeout_add(1000, feedback_callback, loop));
        sources.push_back(g_timeout_add(100, reset_callback, loop));
        if (vantorel_embedded()) sources.push_back(g_timeout_add(50, vantorel_commands, loop));
        gmainloop = loop;
        // A console event that came while no loop existed is acted on now.
        if (console_stop.load()) g_idle_add(handle_signal, nullptr);
        g_main_loop_run(loop);
        gmainloop = nullptr;
        for (guint id : sources) {
            if (id) g_source_remove(id);
        }
        audio_progress_stop();
        g_main_loop_unref(loop);

        if (!relaunch_video.load() || console_stop.load() || vantorel_stop_requested()) {
            log(LOGGER_INFO, "Stopping RAOP Server...");
            shut_down(0);
        }
        // A pipeline that a bus error took out of use is no better than a
        // stopped one, also when the window is kept (-nc).
        if (video_renderer_failed()) stop_video();
        if (reset_httpd.load()) raop_stop_httpd(raop);
        if (use_audio) audio_renderer_stop();
        if (use_video && (close_window.load() || preserve_connections.load() || full_video_reset ||
                          hls_video_waiting())) {
            video_renderer_destroy();
            uint64_t stops = 0;
            {
                // Taken here: an address set after this waits for the next
                // rebuild, which it asks for itself.
                std::lock_guard lock(url_lock);
                next = {std::exchange(url, {}), url_play};
                stops = url_stops;
            }
            // The sender of a waiting video keeps its connections, also
            // when the end of the video before asked for them to go.
            if (!preserve_connections.load() && next.address.empty()) raop_remove_known_connections(raop);
            init_video_renderer(next.address.empty() ? nullptr : next.address.c_str());
            full_video_reset = false;
            // A /stop that came since the address was taken found no player
            // to stop.
            if (!next.address.empty() && stopped_since(stops)) video_renderer_hls_stop();
        }
        if (reset_httpd.load()) {
            raop_port = raop_get_port(raop);
            start_httpd();
        }
        if (mux_to_file) mux_renderer_stop();
    }
}

// A failed service registration ends the program, unless senders may find
// it through the beacon file.
static void check_registration(int ret, const char *step, bool beacon) {
    if (ret == 0) return;
    if (beacon) {
        log(LOGGER_INFO, "%s failed: ignoring because Bluetooth LE service discovery may be available", step);
        return;
    }
    log(LOGGER_ERR, "%s failed with error code %d", step, ret);
    dnssd_error_text(&ret);
    shut_down(1);
}

// What a failed dnssd_init means, in words.
static std::string dnssd_init_failure(int error) {
    switch (error) {
    case DNSSD_ERROR_HWADDRLEN:
        return "the server name \"" + server_name + "\" is too long for its service records: choose a shorter "
               "one with -n";
    case DNSSD_ERROR_BADNAME: return "the server name \"" + server_name + "\" cannot name a service";
    case DNSSD_ERROR_OUTOFMEM: return "memory ran short while the service records were made";
    default: return "the service records could not be made";
    }
}

// Hardware address bytes: the hexadecimal number at every third offset of the text.
static std::vector<char> hw_addr_bytes(const std::string &mac) {
    std::vector<char> bytes;
    for (size_t i = 0; i < mac.size(); i += 3) {
        bytes.push_back(static_cast<char>(strtol(mac.c_str() + i, nullptr, 16)));
    }
    return bytes;
}

static std::string format_mac(const uint8_t bytes[6]) {
    char text[18];
    snprintf(text, sizeof(text), "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", bytes[0], bytes[1], bytes[2], bytes[3],
             bytes[4], bytes[5]);
    return text;
}

static void choose_mac_address() {
    if (!use_random_hw_addr) {
        if (!mac_address.empty()) {
            log(LOGGER_INFO, "using user-set MAC address %s", mac_address.c_str());
        } else {
            uint8_t bytes[6];
            if (compat_get_adapter_hwaddr(bytes)) mac_address = format_mac(bytes);
            log(LOGGER_INFO, "using system MAC address %s", mac_address.c_str());
        }
    }
    if (mac_address.empty()) {
        uint8_t bytes[6];
        get_random_bytes(bytes, sizeof(bytes));
        // A locally administered unicast address.
        bytes[0] = static_cast<uint8_t>((bytes[0] & ~0x01) | 0x02);
        mac_address = format_mac(bytes);
        log(LOGGER_INFO, "using randomly-generated MAC address %s", mac_address.c_str());
    }
}

static void read_pin_register() {
    if (pairing_register.empty()) return;
    std::ifstream in(pairing_register);
    if (!in) return;
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        registered_keys.push_back(line.substr(0, 44));
        count++;
    }
    if (count > 0) {
        log(LOGGER_INFO, "Register %s lists %d pin-registered clients", pairing_register.c_str(), count);
    }
}

static void append_hostname() {
    char name[257] = {};
    server_name += "@";
    if (!compat_get_hostname(name, sizeof(name))) return;
    std::string host(name);
    size_t local = host.find(".local");
    if (local != std::string::npos) host.resize(local);
    server_name += host;
}

static std::string program_name(const char *argv0) {
    std::string name = argv0 ? argv0 : "";
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

int main(int argc, char *argv[]) {
    compat_unmap_large_blocks();
    compat_end_on_lost_display(finish_on_lost_display);
    if (vantorel_embedded()) {
        setvbuf(stdout, nullptr, _IONBF, 0);
        if (argc == 2 && strcmp(argv[1], "--vantorel-selftest") == 0) return vantorel_selftest();
        compat_window window = vantorel_create_video_window();
        if (!window) return 1;
        video_renderer_set_window_handle(window);
    }
    ntp_global_init();
    if (!compat_set_console_handler(CtrlHandler)) {
        log(LOGGER_ERR, "Could not set control handler");
        return 1;
    }
    if (auto file = choose_config_file(argc, argv)) read_config_file(*file, argv[0]);
    parse_arguments(argc, argv);
    log_level = debug_log ? (suppress_packet_debug_data ? LOGGER_DEBUG : LOGGER_DEBUG_DATA) : LOGGER_INFO;
    setvbuf(stdout, nullptr, _IONBF, 0);
    log(LOGGER_INFO, "Taviro %s: An Open-Source AirPlay mirroring and audio-streaming server.", TAVIRO_VERSION);
    stop_if_requested();

    if (audiosink == "0") {
        use_audio = false;
        dump_audio = false;
    }
    if (dump_video) {
        if (video_dump_limit) {
            log(LOGGER_INFO, "dump video using \"-vdmp %d %s\"", video_dump_limit, video_dumpfile_name.c_str());
        } else {
            log(LOGGER_INFO, "dump video using \"-vdmp %s\"", video_dumpfile_name.c_str());
        }
    }
    if (dump_audio) {
        if (audio_dump_limit) {
            log(LOGGER_INFO, "dump audio using \"-admp %d %s\"", audio_dump_limit, audio_dumpfile_name.c_str());
        } else {
            log(LOGGER_INFO, "dump audio using \"-admp %s\"", audio_dumpfile_name.c_str());
        }
    }
    if (videosink == "0") {
        use_video = false;
        videosink = "fakesink";
        videosink_options.clear();
        log(LOGGER_INFO, "video_disabled");
        display[3] = 1;
    }
    if (use_video) {
        if (fullscreen) {
            if (videosink == "waylandsink" || videosink == "vaapisink") videosink_options += " fullscreen=true";
            if (videosink == "kmssink") videosink_options += " force-modesetting=TRUE ";
        }
        if (bt709_fix) video_parser += " ! capssetter caps=\"video/x-h264, colorimetry=bt709\"";
        if (srgb_fix) video_converter = video_converter + " ! video/x-raw,colorimetry=sRGB,format=RGBx ! " + video_converter;
        // The automatic sink finds nothing to show on without a display
        // server; nothing is advertised that could never show video. Mirror
        // video sent on by RTP is shown nowhere; handed-over videos and
        // cover art still are.
        const bool pictures_shown = rtp_pipeline.empty() || hls_support || render_coverart;
        std::string missing;
        if (pictures_shown && video_sink_is_automatic(videosink.c_str()) && !compat_display_usable(missing)) {
            log(LOGGER_ERR, "no display to show video on (%s): the option \"-vs 0\" runs without video",
                missing.c_str());
            return 1;
        }
    }
    if (pin_pw == 1) {
        if (registration_list && pairing_register.empty()) {
            if (auto home = get_homedir()) pairing_register = *home + "/.taviro.register";
        }
        if (registration_list) read_pin_register();
    }
    // "-key" without a file means the default key file in every mode, never a file named "0".
    if (!resolve_keyfile()) {
        log(LOGGER_ERR, "could not determine $HOME: public key wiil not be saved, and so will not be persistent");
    }
    if (!keyfile.empty()) log(LOGGER_INFO, "public key storage (for persistence) is in %s", keyfile.c_str());
    if (do_append_hostname) append_hostname();
    if (hls_support) {
        lang_system = system_languages();
        if (lang_system.empty()) {
            lang_system = "en";
            log(LOGGER_INFO, "no system language in LANGUAGE, LC_ALL, LC_MESSAGES or LANG: HLS uses \"%s\"",
                lang_system.c_str());
        }
    }

    if (!gstreamer_init()) {
        log(LOGGER_ERR, "stopping");
        return 1;
    }
    if (hls_support) warn_of_hls_player(playbin_version);
    stop_if_requested();
    render_logger = logger_init();
    logger_set_callback(render_logger, log_callback, nullptr);
    logger_set_level(render_logger, log_level);
    if (use_audio) {
        audio_renderer_init(render_logger, audiosink.c_str(), &audio_sync, &video_sync, audio_rtp_pipeline.c_str());
    } else {
        log(LOGGER_INFO, "audio_disabled");
    }
    if (use_video) init_video_renderer();
    if (mux_to_file) mux_renderer_init(render_logger, mux_filename.c_str(), use_audio, use_video);
    stop_if_requested();

    if (udp[0]) {
        log(LOGGER_INFO, "using network ports UDP %d %d %d TCP %d %d %d", udp[0], udp[1], udp[2], tcp[0], tcp[1], tcp[2]);
    }
    choose_mac_address();
    audio_metadata_create_files();
    if (display[0] == 0 && display[1] == 0) {
        display[0] = h265_support ? 3840 : 1920;
        display[1] = h265_support ? 2160 : 1080;
    }
    const unsigned picture_side_cap = picture_cap(display[0], display[1]);
    video_renderer_set_picture_cap(picture_side_cap);
    current_volume = initial_volume;

    if (dnssd) {
        log(LOGGER_ERR, "start_dnssd error: dnssd != NULL");
        shut_down(1);
    }
    std::vector<char> hw_addr = hw_addr_bytes(mac_address);
    int dnssd_error = 0;
    dnssd = dnssd_init(server_name.c_str(), static_cast<int>(server_name.size()), hw_addr.data(),
                       static_cast<int>(hw_addr.size()), pin_pw, &dnssd_error);
    if (dnssd_error) {
        log(LOGGER_ERR, "Could not initialize dnssd library!: error %d", dnssd_error);
        log(LOGGER_ERR, "%s", dnssd_init_failure(dnssd_error).c_str());
        shut_down(1);
    }
    static const int features_off[] = {0, 3, 4, 8, 23, 24, 26, 29, 31};
    for (int bit : features_off) dnssd_set_airplay_features(dnssd, bit, 0);
    for (int bit = 1; bit <= 30; bit++) {
        bool off = false;
        for (int b : features_off) off = off || b == bit;
        if (!off) dnssd_set_airplay_features(dnssd, bit, 1);
    }
    dnssd_set_airplay_features(dnssd, 0, hls_support);
    dnssd_set_airplay_features(dnssd, 4, hls_support);
    dnssd_set_airplay_features(dnssd, 42, h265_support);
    dnssd_set_airplay_features(dnssd, 27, setup_legacy_pairing);

    raop_callback_set callbacks;
    fill_engine_callbacks(&callbacks, program_name(argv[0]) == "taviro");
    raop = raop_init(&callbacks);
    if (!raop) {
        log(LOGGER_ERR, "Error initializing raop!");
        shut_down(1);
    }
    raop_set_log_callback(raop, log_callback, nullptr);
    raop_set_log_level(raop, log_level);
    if (raop_init2(raop, nohold, mac_address.c_str(), keyfile.c_str()) != 0) {
        log(LOGGER_ERR, "Error initializing raop (2)!");
        shut_down(1);
    }
    if (display[0]) raop_set_plist(raop, "width", display[0]);
    if (display[1]) raop_set_plist(raop, "height", display[1]);
    if (display[2]) raop_set_plist(raop, "refreshRate", display[2]);
    if (display[3]) raop_set_plist(raop, "maxFPS", display[3]);
    if (display[4]) raop_set_plist(raop, "overscanned", display[4]);
    if (show_client_FPS_data) raop_set_plist(raop, "clientFPSdata", 1);
    if (audiodelay >= 0) raop_set_plist(raop, "audio_delay_micros", static_cast<unsigned int>(audiodelay));
    if (pin_pw == 1) raop_set_plist(raop, "pin", pin);
    if (hls_support) raop_set_plist(raop, "hls", 1);
    raop_set_hls_picture_cap(raop, picture_side_cap);

    raop_set_tcp_ports(raop, tcp);
    raop_set_udp_ports(raop, udp);
    raop_port = raop_get_port(raop);
    start_httpd();
    airplay_port = raop_port;
    stop_if_requested();

    raop_set_dnssd(raop, dnssd);
    if (hls_support) raop_set_lang(raop, lang_requested.c_str(), lang_subtitles.c_str(), lang_system.c_str());
    const bool beacon = !ble_filename.empty() && ble_beacon_write(ble_filename, raop_port, argv[0]);
    check_registration(dnssd_register_raop(dnssd, raop_port), "dnssd_register_raop", beacon);
    check_registration(dnssd_register_airplay(dnssd, airplay_port), "dnssd_register_airplay", beacon);
    goodbyes = dnssd_prepare_goodbyes(dnssd);
    log(LOGGER_DEBUG, "register_dnssd: advertised AirPlay service with \"Features\" code = 0x%llX",
        static_cast<unsigned long long>(dnssd_get_airplay_features(dnssd)));
    stop_if_requested();
    if (vantorel_embedded()) vantorel_status_line("VANTOREL|READY\n");
    main_loop();
}
