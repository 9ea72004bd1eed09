// A stand-in for the control center's video host window. Creates a top-level
// window at the given place and size, keeps the keyboard focus on it, prints
// "XID <id>" once it is mapped and then one line per input event it receives,
// in its own coordinates:
//   motion X Y / press BUTTON X Y / double X Y / key KEYSYM-NAME / size W H
// Commands on standard input: "resize W H", "destroy" (destroys the window
// and ends the program). End of input ends the program.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Two left presses this close in time and place make a double-click, as
// toolkits count them.
constexpr Time double_click_ms = 400;
constexpr int double_click_distance = 4;

struct press {
    Time time = 0;
    int x = -1000;
    int y = -1000;
};

void log_event(const XEvent &event, press &last) {
    switch (event.type) {
    case MotionNotify:
        printf("motion %d %d\n", event.xmotion.x, event.xmotion.y);
        break;
    case ButtonPress: {
        const XButtonEvent &b = event.xbutton;
        printf("press %u %d %d\n", b.button, b.x, b.y);
        if (b.button != Button1) break;
        if (b.time - last.time <= double_click_ms && abs(b.x - last.x) <= double_click_distance &&
            abs(b.y - last.y) <= double_click_distance) {
            printf("double %d %d\n", b.x, b.y);
            last = press{};
        } else {
            last = press{b.time, b.x, b.y};
        }
        break;
    }
    case KeyPress: {
        XKeyEvent key = event.xkey;
        KeySym sym = XLookupKeysym(&key, 0);
        const char *name = XKeysymToString(sym);
        printf("key %s\n", name ? name : "unknown");
        break;
    }
    case ConfigureNotify:
        printf("size %d %d\n", event.xconfigure.width, event.xconfigure.height);
        break;
    default:
        break;
    }
}

// Handles one command line; false when the program should end.
bool handle_command(Display *display, Window window, const std::string &line) {
    unsigned width = 0;
    unsigned height = 0;
    if (sscanf(line.c_str(), "resize %u %u", &width, &height) == 2) {
        XResizeWindow(display, window, width, height);
        XSync(display, False);
        printf("resized\n");
        return true;
    }
    if (line == "destroy") {
        XDestroyWindow(display, window);
        XSync(display, False);
        return false;
    }
    fprintf(stderr, "embed_host: unknown command %s\n", line.c_str());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 5) {
        fprintf(stderr, "usage: embed_host X Y WIDTH HEIGHT\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "embed_host: cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), atoi(argv[1]), atoi(argv[2]),
                                        atoi(argv[3]), atoi(argv[4]), 0, BlackPixel(display, screen),
                                        WhitePixel(display, screen));
    XStoreName(display, window, "embed host");
    XSelectInput(display, window,
                 PointerMotionMask | ButtonPressMask | KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    printf("XID %lu\n", window);

    press last;
    std::string input;
    for (bool running = true; running;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            log_event(event, last);
        }
        struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) {
            char buf[256];
            ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            if (n <= 0) break;
            input.append(buf, static_cast<size_t>(n));
            for (size_t end; running && (end = input.find('\n')) != std::string::npos;) {
                running = handle_command(display, window, input.substr(0, end));
                input.erase(0, end + 1);
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
