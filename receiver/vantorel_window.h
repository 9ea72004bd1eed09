#pragma once
// The embedded video window: a native child of the control center's video
// host window ("VANTOREL_HWND"), kept fitted to the host. Pointer and key input
// over it reaches the host as if the child were not there: the child and the
// video sinks select no input, so the X server hands it on to the host in the
// host's coordinates.
#include "compat_x11.h"

#include <atomic>
#include <optional>

// The host window; set once by vantorel_create_video_window.
extern compat_window vantorel_parent;
// The embedded video window; 0 until created, or when creation failed.
extern compat_window vantorel_child;
// 1 while the admitted client is an iPad; changed by atomic exchange only.
extern std::atomic<int> vantorel_is_ipad;

// Reads "VANTOREL_HWND" (the host's window id in signed decimal) and creates
// the child window inside the host at the host's size. Returns 0 without the
// variable (nothing printed), and when the value is no window id or the window
// cannot be created (a message on standard error).
compat_window vantorel_create_video_window();

// The child's place in a W x H host: the whole host, or with iPad fill (fill
// on, an iPad client, a known display ratio n:d of the picture) scaled to
// cover the host and centred. None for an empty host (the child keeps its place).
std::optional<compat_rect> vantorel_fit_rect(int host_width, int host_height, bool ipad_fill, int n, int d);

enum class vantorel_fit_result {
    fitted,  // in place, or nothing to do (no child, empty host, a resize to retry)
    gone,    // the host or the child window, or the connection to the X server, no longer exists
};

// One fitting step of the command poll: moves and sizes the child to
// vantorel_fit_rect for the host's current size when its place differs.
// ipad_fill with the picture's display ratio n:d asks for the covering place.
vantorel_fit_result vantorel_fit_window(bool ipad_fill, int n, int d);
