#include "compat_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

Display *display = nullptr;
std::atomic<int> trapped_error{0};
std::atomic<bool> connection_lost{false};
void (*last_step_on_loss)() = nullptr;
std::atomic_flag ending = ATOMIC_FLAG_INIT;

// Xlib's default handlers end the process. Errors of our own connection are
// kept for the call that caused them; those of other connections in this
// process (the video sink's) are theirs to notice, never a reason to exit.
int on_x_error(Display *d, XErrorEvent *event) {
    if (d == display) trapped_error.store(event->error_code);
    return 0;
}

void on_io_exit(Display *d, void *) {
    if (d == display) connection_lost.store(true);
}

// The loss of our own connection is noted by its exit handler, which returns
// instead of ending the process; nothing to print here. Any other connection
// is a video sink's, which cannot go on without it: the process ends at once,
// as the threads still running leave no orderly way out.
int on_io_error(Display *d) {
    if (d == display) return 0;
    if (ending.test_and_set()) {
        for (;;) pause();
    }
    char line[320];
    int length = snprintf(line, sizeof(line),
                          "*** ERROR: the connection to the X server at \"%s\" was lost: stopping\n", DisplayString(d));
    if (length > 0) {
        ssize_t written = write(STDOUT_FILENO, line, std::min<size_t>(static_cast<size_t>(length), sizeof(line) - 1));
        (void)written;
    }
    if (last_step_on_loss) last_step_on_loss();
    _exit(1);
}

bool open_display(unsigned long *error) {
    if (display) return true;
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
    display = XOpenDisplay(nullptr);
    if (!display) {
        *error = COMPAT_WINDOW_NO_DISPLAY;
        return false;
    }
    XSetIOErrorExitHandler(display, on_io_exit, nullptr);
    return true;
}

// Runs the requests and waits for the server's answer to them, so that an
// error they caused is known before the call returns.
template <class Requests> bool checked(Requests requests, unsigned long *error) {
    if (!display || connection_lost.load()) {
        *error = COMPAT_WINDOW_NO_DISPLAY;
        return false;
    }
    trapped_error.store(0);
    bool ok = requests();
    XSync(display, False);
    if (connection_lost.load()) {
        *error = COMPAT_WINDOW_NO_DISPLAY;
        return false;
    }
    if (int code = trapped_error.exchange(0)) {
        *error = static_cast<unsigned long>(code);
        return false;
    }
    if (!ok) *error = BadImplementation;
    return ok;
}

bool get_attributes(compat_window window, XWindowAttributes *attributes, unsigned long *error) {
    return checked([&] { return XGetWindowAttributes(display, window, attributes) != 0; }, error);
}

} // namespace

compat_window compat_create_child_window(compat_window parent, const char *title, const char *window_class,
                                         unsigned long *error) {
    if (!open_display(error)) return 0;
    compat_window child = 0;
    bool ok = checked(
        [&] {
            XWindowAttributes host;
            if (!XGetWindowAttributes(display, parent, &host)) return false;
            unsigned long black = BlackPixelOfScreen(host.screen);
            child = XCreateSimpleWindow(display, parent, 0, 0, host.width, host.height, 0, black, black);
            XStoreName(display, child, title);
            XClassHint hint{const_cast<char *>(window_class), const_cast<char *>(window_class)};
            XSetClassHint(display, child, &hint);
            XMapWindow(display, child);
            return true;
        },
        error);
    return ok ? child : 0;
}

bool compat_get_client_size(compat_window window, int *width, int *height, unsigned long *error) {
    XWindowAttributes attributes;
    if (!get_attributes(window, &attributes, error)) return false;
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

bool compat_get_child_rect(compat_window child, compat_rect *rect, unsigned long *error) {
    XWindowAttributes attributes;
    if (!get_attributes(child, &attributes, error)) return false;
    *rect = {attributes.x, attributes.y, attributes.width, attributes.height};
    return true;
}

bool compat_set_child_rect(compat_window child, const compat_rect &rect, unsigned long *error) {
    return checked(
        [&] {
            XMoveResizeWindow(display, child, rect.x, rect.y, static_cast<unsigned>(rect.width),
                              static_cast<unsigned>(rect.height));
            return true;
        },
        error);
}

bool compat_window_gone(unsigned long error) { return error == BadWindow || error == COMPAT_WINDOW_NO_DISPLAY; }

bool compat_display_usable(std::string &missing) {
    if (const char *wayland = getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        std::string socket_path = wayland[0] == '/' || !runtime ? wayland : std::string(runtime) + "/" + wayland;
        struct stat st;
        if (stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    }
    const char *name = getenv("DISPLAY");
    if (!name || !*name) {
        missing = "DISPLAY is not set";
        return false;
    }
    Display *probe = XOpenDisplay(name);
    if (!probe) {
        missing = std::string("no X server answers at DISPLAY \"") + name + "\"";
        return false;
    }
    XCloseDisplay(probe);
    return true;
}

void compat_end_on_lost_display(void (*last_step)()) {
    last_step_on_loss = last_step;
    XSetIOErrorHandler(on_io_error);
}
