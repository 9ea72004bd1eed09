// The embedded receiver's own start-up and main loop without the AirPlay
// server: what the receiver does in embedded mode before it reads any option
// (the synthetic picture test, or the video window with exit code 1 when it
// cannot be made) and the command poll on its loop, so that the window, the
// commands and the exit codes can be tested without a network.
#include "vantorel_commands.h"
#include "vantorel_selftest.h"
#include "vantorel_status.h"
#include "vantorel_window.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "--vantorel-selftest") == 0) return vantorel_selftest();
    if (!vantorel_create_video_window()) return 1;
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    const guint poll = g_timeout_add(50, vantorel_commands, loop);
    vantorel_status_line("VANTOREL|READY\n");
    g_main_loop_run(loop);
    g_source_remove(poll);
    g_main_loop_unref(loop);
    return vantorel_stop_requested() ? 0 : 2;
}
