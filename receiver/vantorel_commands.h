#pragma once
// The command poll of the embedded receiver: every 50 ms it keeps the video
// window fitted to its host and carries out the control center's commands
// from standard input ("STOP", "MUTE 0/1", "IPAD_FILL 0/1", "SNAPSHOT <path>"),
// answering each with its status line.
#include <glib.h>

// One tick; a GLib timer callback whose data is the main loop that "STOP"
// quits. Always true: the timer stays until its owner removes it.
gboolean vantorel_commands(gpointer loop);

// True once "STOP" came, standard input was closed or the host window went
// away: the receiver must shut down rather than rebuild its loop. It stays
// true, so that a reset arriving in the same moment cannot undo the stop.
bool vantorel_stop_requested();
