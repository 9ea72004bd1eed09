// The video renderer drawing into a window it was given, under a private
// X server, with the sinks the control center uses on X11.
#include "video_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>

// Xlib's macros clash with GoogleTest's names: included last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Sanitizer build: memory errors only. Mesa's GL stack and the libraries it
// loads keep memory for the life of the process (some of it in modules it
// unloads again), and a full unwind to tell them apart deadlocks in Mesa's
// JIT. The renderer's own leaks are checked by the other video tests.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace video_test;

// A private X server for the window tests.
class xvfb_server {
  public:
    xvfb_server() {
        int fds[2];
        if (pipe(fds) != 0) return;
        if (fork() == 0) {
            // GStreamer's GL display keeps its connection until the process
            // ends; the server must outlive it, and end with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    const std::string &display() const { return display_; }

  private:
    std::string display_;
};

Display *kept_display = nullptr;

unsigned long pixel_at_centre(Display *x, Window window, int width, int height) {
    XImage *image = XGetImage(x, window, width / 2, height / 2, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
}

bool pixel_near(unsigned long pixel, uint32_t rgb) {
    for (int shift : {16, 8, 0}) {
        int got = static_cast<int>((pixel >> shift) & 255);
        int want = static_cast<int>((rgb >> shift) & 255);
        if (std::abs(got - want) > colour_tolerance) return false;
    }
    return true;
}

class VideoRendererWindow : public VideoRenderer, public ::testing::WithParamInterface<const char *> {};

TEST_P(VideoRendererWindow, DrawsIntoTheGivenWindow) {
    if (system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_server server;
    ASSERT_FALSE(server.display().empty());
    setenv("DISPLAY", server.display().c_str(), 1);
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(x, window);
    XSync(x, False);

    auto units = encode("h264", 320, 240, 30, solid(orange));
    stdout_capture out;
    video_renderer_set_window_handle(window);
    renderer_options options;
    options.sink = GetParam();
    init(options);
    ASSERT_NO_FATAL_FAILURE(mirror(units, out, 320, 240));
    EXPECT_TRUE(eventually([&] { return pixel_near(pixel_at_centre(x, window, 320, 240), orange); }))
        << std::hex << pixel_at_centre(x, window, 320, 240);
    // The sink drew into our window instead of opening one of its own.
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    if (children) XFree(children);
    EXPECT_EQ(count, 1u);
    // GStreamer's GL window lets go of its child of our window on a thread of
    // its own, later: our window and connection stay until the process ends.
    kept_display = x;
}

INSTANTIATE_TEST_SUITE_P(Sinks, VideoRendererWindow, ::testing::Values("ximagesink", "glimagesink"));

} // namespace
