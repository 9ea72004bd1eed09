// The video host window inside the main window, the input that reaches it
// through the receiver's window, its placement over the video area, and the
// tool bar shown over the picture.
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QTest>

#include <functional>
#include <vector>

#include "app_test_support.h"
#include "video_host.h"

// Xlib comes after the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace apptest {
namespace {

using namespace std::chrono_literals;

// XSync first, so requests the toolkit has queued reach the server before the attributes are read.
// A failed query leaves the zero-initialized result.
XWindowAttributes attributes(unsigned long window) {
  XWindowAttributes result{};
  XSync(x11_display(), False);
  XGetWindowAttributes(x11_display(), window, &result);
  return result;
}

// The position is relative to the parent window, as XGetWindowAttributes reports it.
QRect geometry(unsigned long window) {
  const XWindowAttributes a = attributes(window);
  return QRect(a.x, a.y, a.width, a.height);
}

// IsViewable needs the window and all its ancestors mapped, so a host inside an unmapped main
// window counts as not mapped.
bool mapped(unsigned long window) { return attributes(window).map_state == IsViewable; }

QPoint screen_origin(unsigned long window) {
  Display* dpy = x11_display();
  int x = 0, y = 0;
  Window child = 0;
  // Translates the window's origin into root coordinates, giving its place on screen however
  // deeply it is nested.
  XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  return QPoint(x, y);
}

Window parent_of(unsigned long window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  // XQueryTree allocates the child list, so it is freed even though only the parent is wanted.
  XQueryTree(x11_display(), window, &root, &parent, &children, &count);
  if (children) XFree(children);
  return parent;
}

std::vector<Window> children_of(unsigned long window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(x11_display(), window, &root, &parent, &children, &count);
  // The children are copied before XFree. With a count of 0 and a null list the vector is empty.
  std::vector<Window> result(children, children + count);
  if (children) XFree(children);
  return result;
}

void pointer_to(QPoint at) {
  Display* dpy = x11_display();
  // Moves the pointer to absolute root coordinates. The XSync makes the move happen before the
  // test goes on.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, at.x(), at.y());
  XSync(dpy, False);
}

// Real input through the XTEST extension, as a user's devices give it.
void xdotool(const QStringList& arguments) { ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0); }

class VideoHostTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app = build();
    ASSERT_TRUE(app);
    // No pump: the host's events stay queued for the test to read.
    install_event_sink({});
    start(app);
    // The test runs the placement steps itself.
    app->tick_timer->stop();
    create_video_host(*app);
    ASSERT_TRUE(app->video_host);
    main = main_window_get_window(*app);
    // video_area reads logical QML values as physical pixels, which holds only at a ratio of 1.
    ASSERT_EQ(main->devicePixelRatio(), 1.0);
  }
  void TearDown() override {
    app.reset();
    AppTest::TearDown();
  }

  // The video area in the main window, physical pixels at this display's scale 1.
  QRect video_area() const {
    // Rounds the QML doubles to whole pixels.
    auto number = [&](const char* name) { return qRound(app->main_window->property(name).toDouble()); };
    return QRect(number("video_x"), number("video_y"), number("video_width"), number("video_height"));
  }
  unsigned long host() const { return app->video_host->handle(); }
  // Runs the event loop until the condition holds (the toolkit sends its
  // requests and handles input there).
  static bool eventually(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 3000); }

  // Waits for an event of that kind, dropping the others.
  template <class Event>
  bool received() {
    // Each poll drains the whole queue and drops events of other kinds. It returns true as soon as
    // one event of the wanted kind has been taken.
    return eventually([&] {
      while (auto event = app->events.try_receive())
        if (std::holds_alternative<Event>(*event)) return true;
      return false;
    });
  }

  std::shared_ptr<App> app;
  QWindow* main = nullptr;
};

TEST_F(VideoHostTest, HostIsAHiddenBlackChildOfTheMainWindow) {
  EXPECT_EQ(parent_of(host()), *app->main_hwnd);
  // The explicit length of 36 keeps the two embedded NULs, which a plain literal would cut off.
  EXPECT_EQ(x11_property(host(), "WM_CLASS"), std::string("VantorelVideoHost\0VantorelVideoHost\0", 36));
  EXPECT_EQ(x11_property(host(), "_NET_WM_NAME"), "Vantorel video host");
  EXPECT_EQ(x11_property(host(), "WM_NAME"), "Vantorel video host");
  // Before any placement the host is an unmapped 1x1 window at 0,0.
  EXPECT_EQ(geometry(host()), QRect(0, 0, 1, 1));
  EXPECT_FALSE(mapped(host()));

  app->connected = true;
  place_video_host(*app);
  ASSERT_TRUE(eventually([&] { return mapped(host()); }));
  const QRect area = video_area();
  // Reads one pixel from the middle of the mapped host; the value 0 is expected.
  XImage* image = XGetImage(x11_display(), host(), area.width() / 2, area.height() / 2, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(XGetPixel(image, 0, 0), 0UL) << "black";
  XDestroyImage(image);

  // A second host replaces the first and is placed afresh.
  const unsigned long first = host();
  // Creating a host again destroys the previous X window and clears host_placement, so the next
  // place_video_host sends a full placement.
  create_video_host(*app);
  EXPECT_NE(host(), first);
  EXPECT_FALSE(app->host_placement);
  const auto children = children_of(*app->main_hwnd);
  EXPECT_EQ(std::count(children.begin(), children.end(), first), 0) << "the first host is destroyed";
  EXPECT_EQ(std::count(children.begin(), children.end(), host()), 1);
}

TEST_F(VideoHostTest, HostCoversTheVideoAreaAndShowsOnlyWhileConnected) {
  // Placing while disconnected already sizes the host to the video area but leaves it unmapped.
  // host_placement records the last values sent.
  place_video_host(*app);
  const QRect area = video_area();
  ASSERT_GT(area.width(), 100);
  EXPECT_TRUE(eventually([&] { return geometry(host()) == area; }));
  EXPECT_FALSE(mapped(host()));
  EXPECT_EQ(app->host_placement, (HostPlacement{area.x(), area.y(), area.width(), area.height(), false}));

  app->connected = true;
  place_video_host(*app);
  EXPECT_TRUE(eventually([&] { return mapped(host()) && geometry(host()) == area; }));

  main->resize(900, 560);
  // The video area changes only after the QML layout has run, hence the wait before placing again.
  ASSERT_TRUE(eventually([&] { return video_area() != area; }));
  place_video_host(*app);
  EXPECT_TRUE(eventually([&] { return geometry(host()) == video_area(); })) << "follows the video area";

  app->connected = false;
  place_video_host(*app);
  EXPECT_TRUE(eventually([&] { return !mapped(host()); }));
}

// Records what the tick asks of the host.
class RecordingHost : public win::VideoHost {
 public:
  // Appends each place call to a vector the test owns. The vector must outlive the host, which
  // stays in app until the fixture's TearDown.
  explicit RecordingHost(std::vector<HostPlacement>& placed) : placed_(placed) {}
  win::NativeHandle handle() const override { return 1; }
  void place(int x, int y, int width, int height, bool shown) override {
    placed_.push_back({x, y, width, height, shown});
  }

 private:
  std::vector<HostPlacement>& placed_;
};

TEST_F(VideoHostTest, MovedOnlyWhenItsGeometryOrTheConnectedStateChanged) {
  std::vector<HostPlacement> placed;
  app->video_host = std::make_unique<RecordingHost>(placed);
  const QRect area = video_area();
  // Six calls give three placements. The second call of each pair matches the last values sent, so
  // it sends nothing. The change of connected and the resize each send once.
  place_video_host(*app);
  place_video_host(*app);
  app->connected = true;
  place_video_host(*app);
  place_video_host(*app);
  main->resize(900, 560);
  ASSERT_TRUE(eventually([&] { return video_area() != area; }));
  const QRect resized = video_area();
  place_video_host(*app);
  place_video_host(*app);
  EXPECT_EQ(placed, (std::vector<HostPlacement>{
                        {area.x(), area.y(), area.width(), area.height(), false},
                        {area.x(), area.y(), area.width(), area.height(), true},
                        {resized.x(), resized.y(), resized.width(), resized.height(), true},
                    }));
}

TEST_F(VideoHostTest, InputOverTheReceiversWindowReachesThePump) {
  app->connected = true;
  place_video_host(*app);
  ASSERT_TRUE(eventually([&] { return mapped(host()); }));
  // The receiver's window, as it makes it: another client's child of the
  // host that selects no input of its own.
  Display* dpy = x11_display();
  const QRect area = video_area();
  const unsigned long black = BlackPixel(dpy, DefaultScreen(dpy));
  // Sized to the whole video area, so a pointer at its middle lies over this window and not over
  // the bare host.
  const Window picture = XCreateSimpleWindow(dpy, host(), 0, 0, area.width(), area.height(), 0, black, black);
  XMapWindow(dpy, picture);
  XSync(dpy, False);
  const QPoint middle = screen_origin(picture) + QPoint(area.width() / 2, area.height() / 2);

  pointer_to(middle);
  EXPECT_TRUE(received<VideoHostMouseMove>());
  pointer_to(middle + QPoint(7, 3));
  EXPECT_TRUE(received<VideoHostMouseMove>()) << "every move";

  // Two button-1 clicks 60 ms apart must arrive as a double click.
  xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_TRUE(received<VideoHostDoubleClick>());
  EXPECT_EQ(QGuiApplication::focusWindow(), main) << "a click leaves the keyboard focus with the main window";

  // Eight keys are sent, and the expected vector below lists one code per key in the same order.
  xdotool({"key", "Escape", "F11", "F1", "F12", "a", "5", "Return", "Left"});
  std::vector<std::uint32_t> keys;
  EXPECT_TRUE(eventually([&] {
    // Keeps only VideoHostKey events, dropping moves and clicks, until eight keys have arrived or
    // 3000 ms have passed.
    while (auto event = app->events.try_receive())
      if (const auto* key = std::get_if<VideoHostKey>(&*event)) keys.push_back(key->key);
    return keys.size() >= 8;
  }));
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{27, 122, 112, 123, 65, 53, 13, 37}));
  EXPECT_FALSE(main->windowStates().testFlag(Qt::WindowFullScreen)) << "F11 reached only the host, not also the main window";
  XDestroyWindow(dpy, picture);
  XSync(dpy, False);
}

class ToolbarPlacementTest : public VideoHostTest {
 protected:
  void SetUp() override {
    VideoHostTest::SetUp();
    ASSERT_TRUE(app->toolbar_hwnd);
    toolbar = app->toolbar->root();
    // Without a connection the bar stays parked, so the fixture connects first.
    app->connected = true;
    const QPoint origin = screen_origin(*app->main_hwnd);
    // The expected shown place is centred horizontally in the main window and 24 pixels above its
    // bottom edge, in screen coordinates.
    shown_at = origin + QPoint(main->width() / 2 - toolbar->width() / 2, main->height() - toolbar->height() - 24);
  }

  // A pointer movement inside the main window, away from the tool bar.
  void move_over_picture() {
    // Alternates x between 110 and 100: the first call gives moves 1 and x 110, the next gives 0
    // and x 100. Each call therefore lands on a new point and counts as motion.
    moves = (moves + 1) % 2;
    pointer_to(screen_origin(*app->main_hwnd) + QPoint(100 + moves * 10, 100));
  }
  // Both the place on screen and the app's flag must agree, so a bar that moved without the flag
  // changing, or the other way round, fails.
  bool shown() const { return screen_origin(*app->toolbar_hwnd) == shown_at && app->toolbar_shown; }
  bool parked() const { return screen_origin(*app->toolbar_hwnd) == QPoint(-32000, -32000) && !app->toolbar_shown; }
  // Backdates the last activity instead of sleeping, so the time thresholds are tested without
  // waiting.
  void idle_for(std::chrono::milliseconds how_long) { app->last_pointer_activity = Clock::now() - how_long; }

  QQuickWindow* toolbar = nullptr;
  QPoint shown_at;
  int moves = 0;
};

TEST_F(ToolbarPlacementTest, ShownOnPointerMovementAndParkedAfterTheActivityWindow) {
  idle_for(10s);
  move_over_picture();
  place_toolbar(*app);
  EXPECT_TRUE(eventually([&] { return shown(); }));
  EXPECT_TRUE(app->toolbar->property("redraw_toggle").toBool()) << "repainted at its new place";

  // Backdating 2500 ms keeps the bar and 2700 ms parks it, which brackets the activity window.
  idle_for(2500ms);
  place_toolbar(*app);
  EXPECT_TRUE(shown()) << "still within 2.6 s";

  idle_for(2700ms);
  place_toolbar(*app);
  EXPECT_TRUE(eventually([&] { return parked(); }));
  EXPECT_TRUE(toolbar->isVisible()) << "parked, never hidden";

  // Pointer movement outside the main window is no activity.
  const auto main_rect = win::window_screen_rect(*main);
  ASSERT_TRUE(main_rect);
  // A point 5 pixels past the main window's bottom-right corner. The asserts keep it inside
  // 1280x800.
  const QPoint outside(main_rect->x + main_rect->width + 5, main_rect->y + main_rect->height + 5);
  ASSERT_LT(outside.x(), 1280);
  ASSERT_LT(outside.y(), 800);
  pointer_to(outside);
  place_toolbar(*app);
  settle(100);
  EXPECT_TRUE(parked());

  move_over_picture();
  place_toolbar(*app);
  EXPECT_TRUE(eventually([&] { return shown(); }));
  // The first showing set redraw_toggle to true, and this second showing flips it back to false.
  EXPECT_FALSE(app->toolbar->property("redraw_toggle").toBool()) << "flipped again on each showing";
}

TEST_F(ToolbarPlacementTest, StaysWhileThePointerRestsOnIt) {
  move_over_picture();
  place_toolbar(*app);
  ASSERT_TRUE(eventually([&] { return shown(); }));
  // With the pointer resting in the bar's centre, a 10 s idle does not park it.
  pointer_to(shown_at + QPoint(toolbar->width() / 2, toolbar->height() / 2));
  place_toolbar(*app);
  idle_for(10s);
  place_toolbar(*app);
  settle(100);
  EXPECT_TRUE(shown());

  move_over_picture();
  place_toolbar(*app);
  idle_for(10s);
  place_toolbar(*app);
  EXPECT_TRUE(eventually([&] { return parked(); })) << "once the pointer left it and rested";
}

TEST_F(ToolbarPlacementTest, ParkedWhateverThePointerDoesWhileSomethingElseHolds) {
  struct Case {
    const char* name;
    std::function<void(bool)> hold;
  };
  // Each case first shows the bar, then turns its condition on and moves the pointer; the bar must
  // park anyway. The condition is turned off again so the next case starts from a shown bar.
  const Case cases[] = {
      {"modal window open",
       [&](bool on) {
         if (on)
           app->modal_stack.push_back(ModalEntry{ModalEntry::Kind::Settings, false, std::nullopt});
         else
           app->modal_stack.clear();
       }},
      {"not connected", [&](bool on) { app->connected = !on; }},
      {"quitting", [&](bool on) { app->quitting = on; }},
      {"main window minimized", [&](bool on) { main->setWindowStates(on ? Qt::WindowMinimized : Qt::WindowNoState); }},
  };
  for (const Case& c : cases) {
    move_over_picture();
    place_toolbar(*app);
    ASSERT_TRUE(eventually([&] { return shown(); })) << c.name;
    c.hold(true);
    move_over_picture();
    place_toolbar(*app);
    EXPECT_TRUE(eventually([&] { return parked(); })) << c.name;
    c.hold(false);
  }
}

}  // namespace
}  // namespace apptest
