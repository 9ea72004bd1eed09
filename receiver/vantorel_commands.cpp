/*
 * Runs the embedded receiver's command poll. Each tick fits the video child to its host, reads
 * what standard input holds into a backlog, and carries out each complete line in it. The backlog,
 * the fill switch and the stop flag live at namespace scope, so a half-read command, the fill mode
 * and a requested stop outlast a rebuild of the main loop.
 */
#include "vantorel_commands.h"

#include "audio_renderer.h"
#include "compat.h"
#include "video_renderer.h"
#include "vantorel_status.h"
#include "vantorel_window.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t max_read = 4096;
// A backlog beyond 32768 bytes is dropped whole, so input that never ends a line cannot grow it
// without bound.
constexpr size_t max_backlog = 32768;
constexpr std::string_view snapshot_prefix = "SNAPSHOT ";

// Both survive loop rebuilds: a half-received command and the fill mode carry over.
std::string pending;
bool fill = false;
// The environment sets the fill mode on the first tick only; IPAD_FILL commands change it after
// that.
bool first_tick = true;

std::atomic<bool> stop_requested{false};

void request_stop(GMainLoop *loop) {
    stop_requested.store(true);
    g_main_loop_quit(loop);
}

void reply_switch(const char *kind, std::string_view line) {
    // Callers pass only lines ending in '0' or '1', so the reply repeats that digit: "MUTE 1"
    // answers VANTOREL|MUTED|1.
    vantorel_status_line("VANTOREL|%s|%c\n", kind, line.back());
}

void snapshot(std::string_view path) {
    // A path cut short at a zero byte would name another file.
    const bool ok = path.find('\0') == std::string_view::npos && vantorel_snapshot(std::string(path).c_str());
    vantorel_status_line("VANTOREL|SNAPSHOT|%s\n", ok ? "OK" : "ERROR");
}

void handle_line(std::string_view line, GMainLoop *loop) {
    if (line == "STOP") {
        request_stop(loop);
    } else if (line == "MUTE 0" || line == "MUTE 1") {
        audio_renderer_set_mute(line.back() == '1');
        reply_switch("MUTED", line);
    } else if (line == "IPAD_FILL 0" || line == "IPAD_FILL 1") {
        fill = line.back() == '1';
        reply_switch("IPAD_FILL", line);
    } else if (line.starts_with(snapshot_prefix)) {
        snapshot(line.substr(snapshot_prefix.size()));
    } else {
        fputs("Vantorel received an unknown control command\n", stderr);
    }
}

void fit_window(GMainLoop *loop) {
    int n = 0;
    int d = 0;
    // If any part of this condition is false, including a failed display size query,
    // vantorel_fit_rect places the child over the whole host.
    const bool ipad_fill = fill && vantorel_is_ipad.load() == 1 && vantorel_display_size(&n, &d);
    // The stop check keeps a vanished window from being reported and the loop quit again on each
    // tick after the first stop.
    if (vantorel_fit_window(ipad_fill, n, d) == vantorel_fit_result::gone && !stop_requested.load()) {
        fputs("Vantorel video host window is gone\n", stderr);
        request_stop(loop);
    }
}

// Appends what waits on standard input to the backlog; false when the input is closed.
bool read_input(GMainLoop *loop) {
    char buf[max_read];
    size_t got = 0;
    switch (compat_read_stdin(buf, sizeof(buf), &got)) {
    case COMPAT_STDIN_CLOSED:
        request_stop(loop);
        return false;
    case COMPAT_STDIN_DATA:
        pending.append(buf, got);
        break;
    case COMPAT_STDIN_EMPTY:
    case COMPAT_STDIN_FAILED:
        break;
    }
    if (pending.size() > max_backlog) {
        pending.clear();
        fputs("Vantorel rejected an oversized command\n", stderr);
    }
    return true;
}

void handle_lines(GMainLoop *loop) {
    size_t start = 0;
    // Each line ends at '\n', and a trailing '\r' is cut so CRLF input matches. With "MUTE
    // 1\r\nSTO" the mute runs and "STO" waits for the next read.
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        handle_line(line, loop);
    }
    pending.erase(0, start);
}

} // namespace

gboolean vantorel_commands(gpointer data) {
    auto *loop = static_cast<GMainLoop *>(data);
    if (first_tick) {
        first_tick = false;
        const char *initial = getenv("VANTOREL_IPAD_FILL");
        fill = initial && strcmp(initial, "1") == 0;
    }
    fit_window(loop);
    // Once input is closed, lines still in the backlog are not carried out.
    if (read_input(loop)) handle_lines(loop);
    return TRUE;
}

bool vantorel_stop_requested() { return stop_requested.load(); }
