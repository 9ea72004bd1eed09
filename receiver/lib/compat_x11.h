#pragma once
// The receiver's native windows on X11: a child window inside a window of
// another program, its placement, and the host's size. Shaped after the
// window calls the embedding was designed around (create a child, client
// rectangle, window rectangle in the parent, set position, last error), so
// the rest of the program never calls Xlib itself.
//
// One X connection serves these calls; it is used from one thread only. X
// errors never end the process: every error is caught and reported as the
// failing call's error code, and a lost connection makes every later call fail.
// The X connections of the video sinks are another matter (see
// compat_end_on_lost_display).
#include <string>

// A native window: an X11 window id (XID); 0 is no window.
typedef unsigned long compat_window;

struct compat_rect {
    int x;
    int y;
    int width;
    int height;
};

// Error codes of the calls below: an X protocol error code (3 is BadWindow:
// the window does not exist), or one of these.
enum : unsigned long {
    COMPAT_WINDOW_NO_DISPLAY = 256,  // the X server cannot be reached, or the connection was lost
};

// Creates a visible child window of parent at (0, 0) with the parent's size,
// black background, title "title" and class "window_class", selecting no
// input, so that pointer and key input over it goes on to the parent as if the
// child were not there. Returns 0 and sets error on failure.
compat_window compat_create_child_window(compat_window parent, const char *title, const char *window_class,
                                         unsigned long *error);

// The window's size (its client area). False with error set when it cannot be read.
bool compat_get_client_size(compat_window window, int *width, int *height, unsigned long *error);

// The child's position and size in its parent's coordinates.
bool compat_get_child_rect(compat_window child, compat_rect *rect, unsigned long *error);

// Moves and sizes the child (stacking order unchanged, not activated).
bool compat_set_child_rect(compat_window child, const compat_rect &rect, unsigned long *error);

// True when the error says the window is gone for good: it does not exist
// (any more), or the connection to the X server is lost.
bool compat_window_gone(unsigned long error);

// Whether a display server can show the video sinks' windows: a Wayland
// compositor's socket at WAYLAND_DISPLAY, or an X server that answers at
// DISPLAY (a connection is opened and closed again). When there is none,
// missing says what is missing, in words.
bool compat_display_usable(std::string &missing);

// Has a lost X connection of this process (the X server ended, or the client
// was killed) end the process at once in order: one line on standard output,
// then last_step (what must not be lost; nothing here bounds its time, so it
// must bound it itself, also against a write that never returns), and exit
// code 1, without the exit handlers, which would clean libraries up under
// threads still using them. Xlib's own handling calls exit(). last_step runs
// once, on the thread that found the loss; any other thread that finds one
// meanwhile waits for the end. The connection of the calls above is exempt:
// its loss makes them fail. Called once at start-up, before any other thread.
void compat_end_on_lost_display(void (*last_step)());
