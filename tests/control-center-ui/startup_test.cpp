// The window-ready step, geometry restore and save, quitting, and the modal
// stack of owned windows.
#include <QQmlEngine>
#include <QTest>

#include "app_test_support.h"
#include "handlers.h"
#include "logging.h"
#include "startup.h"

namespace apptest {
namespace {

using StartupTest = AppTest;

// Flags a test failure when no geometry is stored and returns a default-constructed geometry, so
// the caller's comparison still runs and fails visibly instead of reading an empty optional.
WindowGeometry saved_geometry() {
  auto geometry = load_window_geometry();
  EXPECT_TRUE(geometry);
  return geometry.value_or(WindowGeometry{});
}

// Starts with topmost=true in the settings and checks after start() that both windows carry the
// dark GTK variant, that the main window stays on top, and that the tool bar becomes a focusless
// tool window, transient for the main window, visible but parked at (-32000, -32000).
TEST_F(StartupTest, WindowReadyDarkensParksAndPreparesTheToolbar) {
  write_settings("[window]\ntopmost=true\n");
  auto app = build();
  start(app);
  QWindow* main = main_window_get_window(*app);
  QWindow* toolbar = mirror_toolbar_get_window(*app);
  EXPECT_EQ(x11_property(*app->main_hwnd, "_GTK_THEME_VARIANT"), "dark");
  EXPECT_TRUE(main->flags().testFlag(Qt::WindowStaysOnTopHint));
  // ASSERT rather than EXPECT, because the lines below dereference toolbar_hwnd.
  ASSERT_TRUE(app->toolbar_hwnd) << "prepared once both windows have handles";
  EXPECT_EQ(x11_property(*app->toolbar_hwnd, "_GTK_THEME_VARIANT"), "dark");
  EXPECT_EQ(x11_transient_for(*app->toolbar_hwnd), *app->main_hwnd);
  EXPECT_TRUE(toolbar->flags().testFlag(Qt::Tool));
  EXPECT_TRUE(toolbar->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(toolbar->isVisible());
  EXPECT_EQ(toolbar->position(), QPoint(-32000, -32000));
  EXPECT_EQ(app->status.text, "Startet") << "outside the preview the receiver's start sets the status";
}

// The second flag of build selects the preview, as the geometry test below also shows, and the
// first selects test mode. The preview app is reset before the second build, so only one
// application exists at a time.
TEST_F(StartupTest, PreviewShowsReadyAndTestModeShowsItsNotice) {
  auto preview = build(false, true);
  start(preview);
  EXPECT_EQ(preview->main_window->property("status_text").toString(), QStringLiteral("Bereit"));
  EXPECT_EQ(preview->main_window->property("status_color").value<QColor>(), QColor(0xC1, 0xA5, 0x5B));
  // Gives the window time to paint before the screenshot is taken.
  settle(100);
  save_screenshot(preview->main_window->root(), "main_window_preview_de");
  preview.reset();

  auto test = build(true, false);
  EXPECT_EQ(test->main_window->property("notice_text").toString(), QStringLiteral("Synthetischer Bildtest"));
}

// Three builds. A stored place that lies on a screen is taken as it is. A place no screen shows
// falls back to 1008x672. The preview ignores the stored values and also comes up at 1008x672.
TEST_F(StartupTest, GeometryIsRestoredOnlyOntoAScreen) {
  write_settings("[window]\nx=120\ny=90\nwidth=800\nheight=560\nmaximized=false\n");
  auto app = build();
  QWindow* main = main_window_get_window(*app);
  EXPECT_EQ(main->position(), QPoint(120, 90));
  EXPECT_EQ(main->size(), QSize(800, 560));
  // Each app is reset before the settings are rewritten, so only one application exists while the
  // next one reads the file.
  app.reset();

  write_settings("[window]\nx=5000\ny=4000\nwidth=800\nheight=560\n");
  app = build();
  EXPECT_EQ(main_window_get_window(*app)->size(), QSize(1008, 672)) << "no screen shows that place";
  app.reset();

  write_settings("[window]\nx=120\ny=90\nwidth=800\nheight=560\n");
  app = build(false, true);
  EXPECT_EQ(main_window_get_window(*app)->size(), QSize(1008, 672)) << "the preview reads no geometry";
}

TEST_F(StartupTest, QuittingSavesTheNormalPlacementOnly) {
  write_settings("[window]\nx=10\ny=20\nwidth=900\nheight=600\ngeometry=legacy\n");
  auto app = build();
  start(app);
  QWindow* main = main_window_get_window(*app);
  // Moves the window away from the loaded 10,20,900x600, so the saved 40,50,820x580 can only come
  // from the window's current placement.
  win::set_window_placement(*main, {40, 50, 820, 580});
  settle(50);
  main->close();  // the close request runs quit_app and hides the window
  EXPECT_TRUE(app->quitting);
  EXPECT_FALSE(main->isVisible());
  EXPECT_EQ(saved_geometry(), (WindowGeometry{40, 50, 820, 580, false}));
  // The rewritten file has dropped the geometry=legacy entry that was present before start.
  EXPECT_EQ(read_file(settings_file_path()).find("geometry="), std::string::npos);

  // A second close request while quitting does nothing.
  write_settings("");
  // The file was just emptied. With quitting already set, this close must write nothing, so the
  // load below finds no geometry.
  main->close();
  EXPECT_FALSE(load_window_geometry());
  app.reset();

  // Maximized or minimized: the last normal placement stays, not the one the
  // window had before, and only the maximized flag changes.
  for (const Qt::WindowState state : {Qt::WindowMaximized, Qt::WindowMinimized}) {
    // In both states the window is first placed at 40,50,820x580, yet the saved rectangle is the
    // loaded 10,20,900x600. The maximized flag is true only for WindowMaximized and false for
    // WindowMinimized.
    SCOPED_TRACE(state);
    write_settings("[window]\nx=10\ny=20\nwidth=900\nheight=600\n");
    app = build();
    start(app);
    main = main_window_get_window(*app);
    win::set_window_placement(*main, {40, 50, 820, 580});
    settle(50);
    main->setWindowStates(state);
    settle(50);
    quit_app(*app, true);
    EXPECT_EQ(saved_geometry(), (WindowGeometry{10, 20, 900, 600, state == Qt::WindowMaximized}));
    app.reset();
  }

  // Full screen saves nothing.
  write_settings("[window]\nx=10\ny=20\nwidth=900\nheight=600\n");
  app = build();
  start(app);
  // After full screen the saved values equal the ones written before the build, so quitting stored
  // nothing new.
  flip_fullscreen(*app);
  quit_app(*app, true);
  EXPECT_EQ(saved_geometry(), (WindowGeometry{10, 20, 900, 600, false}));
  app.reset();

  // The preview neither reads nor writes the geometry.
  write_settings("");
  // The file is emptied first, so any geometry found after quitting would have to come from the
  // preview writing one.
  app = build(false, true);
  start(app);
  quit_app(*app, true);
  EXPECT_FALSE(load_window_geometry());
}

// A window built from the test QML and held in settings_window is released by quit_app, which
// leaves the slot empty.
TEST_F(StartupTest, QuitClosesTheSecondaryWindows) {
  auto app = build();
  start(app);
  auto built = vantorel::ui::UiComponent::create(*app->engine, QUrl("qrc:/Vantorel/AppTest/OwnedWindow.qml"));
  ASSERT_TRUE(built.ok());
  app->settings_window = std::move(built.value());
  app->settings_window->root()->show();
  quit_app(*app, true);
  EXPECT_FALSE(app->settings_window);
}

// Fixture for the stack of owned windows. Each test gets a fresh fixture, so settings_requests
// starts at zero and counts only input that reaches the main window's open_settings callback.
class ModalStackTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app = build();
    ASSERT_TRUE(app);
    main = app->main_window->root();
    app->main_window->on("open_settings", [this] { ++settings_requests; });
  }
  void TearDown() override {
    app.reset();
    AppTest::TearDown();
  }
  // What an opener does: show its window and push its entry.
  QQuickWindow* open(ModalEntry::Kind kind) {
    // Builds the test window into the settings or diagnostics slot and shows it. It then pushes an
    // entry that is unattached and has no handle. attach_owned_windows is expected to fill those
    // in, and the tests below show it does so only once the main window has its native handle.
    auto built = vantorel::ui::UiComponent::create(*app->engine, QUrl("qrc:/Vantorel/AppTest/OwnedWindow.qml"));
    EXPECT_TRUE(built.ok()) << built.error().toStdString();
    auto& slot = kind == ModalEntry::Kind::Settings ? app->settings_window : app->diagnostics_window;
    slot = std::move(built.value());
    slot->root()->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(slot->root()));
    app->modal_stack.push_back(ModalEntry{kind, false, std::nullopt});
    attach_owned_windows(*app);
    // Focus is checked only when attachment can happen, that is, once the main window has its
    // handle.
    if (app->main_hwnd) {
      EXPECT_TRUE(has_focus(slot->root())) << "brought to the front";
    }
    return slot->root();
  }
  // Asks the window-system layer whether the window is enabled for input.
  bool takes_input(QQuickWindow* window) { return win::is_window_enabled(*window); }

  std::shared_ptr<App> app;
  QQuickWindow* main = nullptr;
  int settings_requests = 0;
};

// The main window is shown by hand instead of through start(), so no window-ready step has run
// yet. Calling on_window_ready(app, 0) must then attach the waiting entry, prepare the tool bar,
// disable the main window, and make the settings window transient for it on both the X11 and Qt
// sides.
TEST_F(ModalStackTest, NothingIsAttachedBeforeTheMainWindowHasItsHandle) {
  main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  QQuickWindow* settings = open(ModalEntry::Kind::Settings);
  EXPECT_FALSE(app->modal_stack[0].attached);
  EXPECT_FALSE(app->toolbar_hwnd);
  EXPECT_TRUE(takes_input(main));
  on_window_ready(app, 0);
  ASSERT_TRUE(app->main_hwnd);
  EXPECT_TRUE(app->modal_stack[0].attached) << "the window-ready step attaches what waited";
  EXPECT_TRUE(app->toolbar_hwnd);
  EXPECT_FALSE(takes_input(main));
  EXPECT_EQ(x11_transient_for(*app->modal_stack[0].handle), *app->main_hwnd);
  EXPECT_EQ(x11_property(*app->modal_stack[0].handle, "_GTK_THEME_VARIANT"), "dark");
  EXPECT_EQ(settings->transientParent(), main);
}

TEST_F(ModalStackTest, EachOwnedWindowDisablesTheOneBelow) {
  start(app);
  QQuickWindow* settings = open(ModalEntry::Kind::Settings);
  ASSERT_TRUE(app->modal_stack[0].attached);
  // Both a pointer click and Ctrl+Comma are tried on the main window, so the disabled state is
  // checked for both kinds of input.
  click(main, find(main, "settings_button"));
  key(main, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(settings_requests, 0) << "the main window takes no input while the settings window is open";
  click(settings, find(settings, "button"));
  EXPECT_EQ(settings->property("clicks").toInt(), 1);

  QQuickWindow* diagnostics = open(ModalEntry::Kind::Diagnostics);
  ASSERT_TRUE(app->modal_stack[1].attached);
  // The second entry is parented to the first owned window, not to the main window, on both the Qt
  // and the X11 sides.
  EXPECT_EQ(diagnostics->transientParent(), settings);
  EXPECT_EQ(x11_transient_for(*app->modal_stack[1].handle), *app->modal_stack[0].handle);
  click(settings, find(settings, "button"));
  EXPECT_EQ(settings->property("clicks").toInt(), 1) << "the settings window is disabled by the diagnostics window";
  EXPECT_FALSE(takes_input(main));

  // Popping the top entry re-enables the entry now on top, while the main window stays disabled
  // because one entry remains.
  pop_modal_window(*app, ModalEntry::Kind::Diagnostics);
  EXPECT_TRUE(takes_input(settings));
  EXPECT_FALSE(takes_input(main)) << "still held by the settings window";
  click(settings, find(settings, "button"));
  EXPECT_EQ(settings->property("clicks").toInt(), 2);

  pop_modal_window(*app, ModalEntry::Kind::Diagnostics);
  EXPECT_EQ(app->modal_stack.size(), 1u) << "popping a kind that is not on the stack changes nothing";

  pop_modal_window(*app, ModalEntry::Kind::Settings);
  EXPECT_TRUE(app->modal_stack.empty());
  EXPECT_TRUE(takes_input(main));
  // Keys reach the window once it has the focus back, which a loaded
  // machine may give it only a while after the release.
  ASSERT_TRUE(has_focus(main)) << "the released main window comes to the front";
  click(main, find(main, "settings_button"));
  key(main, Qt::Key_Comma, Qt::ControlModifier);
  // The count is 2 because only these last two inputs reached the callback. The two tried while
  // settings was open were refused.
  EXPECT_EQ(settings_requests, 2) << "pointer and keys work again";
}

}  // namespace
}  // namespace apptest
