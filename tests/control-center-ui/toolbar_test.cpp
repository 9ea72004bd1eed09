// The mirror tool bar: its buttons, states, what assistive technology
// reads, redraw toggle and pointer activity, and the sound button with the
// application's own handler.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>

#include "app_test_support.h"
#include "settings.h"

namespace apptest {
namespace {

// The started application's tool bar, on screen for the test; the
// application parks it off screen.
class ShownToolbarTest : public StartedAppTest {
 protected:
  // The base SetUp may have failed before app existed, so this SetUp stops early. Moving the
  // parked bar to 100,100 brings it on screen, where it can be clicked and its pixels read.
  void SetUp() override {
    StartedAppTest::SetUp();
    if (HasFatalFailure()) return;
    toolbar = app->toolbar->root();
    win::move_window(*toolbar, 100, 100);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(toolbar));
  }

  QQuickWindow* toolbar = nullptr;
};

// The tool bar with its callbacks counted instead of handled.
class ToolbarTest : public ShownToolbarTest {
 protected:
  void SetUp() override {
    ShownToolbarTest::SetUp();
    if (HasFatalFailure()) return;
    // Each lambda holds its own string copy, which serves as the map key for its count.
    for (const char* name : {"toggle_fullscreen", "save_screenshot", "toggle_mute", "disconnect", "pointer_activity"}) {
      std::string callback = name;
      app->toolbar->on(name, [this, callback] { ++raised[callback]; });
    }
  }
  // Fails the test if the bar has no such property, then settles so the QML bindings and painting
  // catch up.
  void set(const char* name, bool value) {
    ASSERT_TRUE(app->toolbar->set_property(name, value));
    settle(50);
  }

  std::map<std::string, int> raised;
};

TEST_F(ToolbarTest, FixedFramelessBarOfFourButtons) {
  // Equal minimum and maximum fix the size at 200x56.
  EXPECT_EQ(toolbar->size(), QSize(200, 56));
  EXPECT_EQ(toolbar->minimumSize(), QSize(200, 56));
  EXPECT_EQ(toolbar->maximumSize(), QSize(200, 56));
  EXPECT_TRUE(toolbar->flags().testFlag(Qt::FramelessWindowHint));
  // The buttons are 40x40 at y 8 and step by 48 from x 8, so they start at x 8, 56, 104 and 152.
  int x = 8;
  for (const char* name : {"fullscreen_button", "screenshot_button", "sound_button", "disconnect_button"}) {
    QQuickItem* button = find(toolbar, name);
    EXPECT_EQ(button->mapToScene({0, 0}), QPointF(x, 8)) << name;
    EXPECT_EQ(button->size(), QSizeF(40, 40));
    x += 48;
  }
}

TEST_F(ToolbarTest, ButtonsRaiseTheirCallbacksOnlyWhileEnabled) {
  const char* buttons[] = {"fullscreen_button", "screenshot_button", "sound_button", "disconnect_button"};
  // Before a session only the full-screen and sound buttons react to these four clicks.
  for (const char* name : buttons) click(toolbar, find(toolbar, name));
  EXPECT_EQ(raised["toggle_fullscreen"], 1);
  EXPECT_EQ(raised["toggle_mute"], 1);
  EXPECT_EQ(raised["save_screenshot"], 0) << "disabled before a session";
  EXPECT_EQ(raised["disconnect"], 0) << "disabled before a session";
  save_screenshot(toolbar, "toolbar_idle_de");

  set("connected", true);
  set("screenshot_enabled", true);
  for (const char* name : buttons) click(toolbar, find(toolbar, name));
  EXPECT_EQ(raised["save_screenshot"], 1);
  EXPECT_EQ(raised["disconnect"], 1);
  key(toolbar, Qt::Key_F11);
  // The count stays at 2, the two full-screen clicks, so the F11 key added nothing.
  EXPECT_EQ(raised["toggle_fullscreen"], 2) << "the tool bar takes no keys";
}

TEST_F(ToolbarTest, MutedChangesTheSoundButton) {
  QQuickItem* sound = find(toolbar, "sound_button");
  EXPECT_EQ(sound->property("label").toString(), QStringLiteral("Ton ausschalten"));
  EXPECT_EQ(sound->property("icon").toString(), app->toolbar->globals().icons()->sound_on_);
  EXPECT_FALSE(sound->property("checked").toBool());
  set("connected", true);
  save_screenshot(toolbar, "toolbar_unmuted_de");
  set("muted", true);
  EXPECT_EQ(sound->property("label").toString(), QStringLiteral("Ton einschalten"));
  EXPECT_EQ(sound->property("icon").toString(), app->toolbar->globals().icons()->sound_off_);
  EXPECT_TRUE(sound->property("checked").toBool());
  // Samples the pixel 17 to the left of the button's centre to see the checked fill.
  EXPECT_TRUE(same_colour(pixel(toolbar, center(sound) + QPoint(-17, 0)), "#2F7BFF"));
  save_screenshot(toolbar, "toolbar_muted_de");
}

TEST_F(ToolbarTest, AssistiveTechnologyHearsEachButtonsStateInBothLanguages) {
  struct Case {
    bool connected;
    bool muted;
    std::vector<std::string> german;
    std::vector<std::string> english;
  };
  const Case cases[] = {
      {false, false,
       {"button: Vollbild (F11)", "button: Screenshot speichern [disabled]", "button: Ton ausschalten",
        "button: Verbindung trennen [disabled]"},
       {"button: Full screen (F11)", "button: Save screenshot [disabled]", "button: Mute",
        "button: Disconnect [disabled]"}},
      {true, true,
       {"button: Vollbild (F11)", "button: Screenshot speichern", "button: Ton einschalten [checked]",
        "button: Verbindung trennen"},
       {"button: Full screen (F11)", "button: Save screenshot", "button: Unmute [checked]", "button: Disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connected ? "in a session, muted" : "before a session");
    // The app's fields are changed directly. The expected readings show they have reached the bar
    // once set_language and the settle after it have run.
    app->connected = c.connected;
    app->settings.muted = c.muted;
    set_language(*app, "de");
    settle(50);
    EXPECT_EQ(accessible_elements(toolbar), c.german);
    set_language(*app, "en");
    settle(50);
    EXPECT_EQ(accessible_elements(toolbar), c.english);
    // The press action is offered only while the button can act.
    for (const char* name : {"screenshot_button", "disconnect_button"}) {
      QAccessibleInterface* button = QAccessible::queryAccessibleInterface(find(toolbar, name));
      ASSERT_TRUE(button && button->actionInterface()) << name;
      EXPECT_EQ(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()),
                c.connected)
          << name;
    }
  }
}

TEST_F(ToolbarTest, RedrawToggleChangesTheBackgroundByOneStep) {
  // Flipping redraw_toggle moves the background's blue channel by one, from #262626 to #262627,
  // and back again.
  EXPECT_TRUE(same_colour(pixel(toolbar, {2, 2}), "#262626"));
  set("redraw_toggle", true);
  EXPECT_TRUE(same_colour(pixel(toolbar, {2, 2}), "#262627"));
  set("redraw_toggle", false);
  EXPECT_TRUE(same_colour(pixel(toolbar, {2, 2}), "#262626"));
}

TEST_F(ToolbarTest, PointerMovesAnywhereOverTheBarCountAsActivity) {
  QTest::mouseMove(toolbar, {2, 2});
  settle(20);
  // The move over the background at 2,2 must raise at least once. The move onto the sound button
  // must then raise the count above that number.
  const int over_background = raised["pointer_activity"];
  EXPECT_GE(over_background, 1);
  QTest::mouseMove(toolbar, center(find(toolbar, "sound_button")));
  settle(20);
  EXPECT_GT(raised["pointer_activity"], over_background) << "over a button too";

  // The application's handler records the time.
  app->toolbar.get()->on("pointer_activity", std::function<void()>());
  app.reset();
}

TEST_F(ToolbarTest, CloseRequestLeavesTheBarShown) {
  // Asks to close the bar; it stays visible afterwards.
  toolbar->close();
  settle(20);
  EXPECT_TRUE(toolbar->isVisible());
}

using SoundButtonTest = ShownToolbarTest;

// The stand-in receiver beside the tests writes down what it is told.
TEST_F(SoundButtonTest, EachClickFlipsMutedTellsTheReceiverAndStoresIt) {
  // The file receiver-input collects each command the receiver gets. expected grows by one line
  // per click, so the file must hold the whole history: MUTE 1, then MUTE 0.
  const auto told = root / "run" / "receiver-input";
  std::string expected;
  // Starting unmuted, the first click mutes and the second unmutes. Each step is checked in the
  // app, the run, the stored settings and the bar.
  for (const bool muted : {true, false}) {
    SCOPED_TRACE(muted);
    click(toolbar, find(toolbar, "sound_button"));
    EXPECT_EQ(app->settings.muted, muted);
    EXPECT_EQ(app->receiver_run.muted, muted) << "what the run sends again after its next READY";
    EXPECT_EQ(load_settings().muted, muted);
    EXPECT_EQ(app->toolbar->property("muted").toBool(), muted);
    expected += muted ? "MUTE 1\n" : "MUTE 0\n";
    // The line reaches the file asynchronously, so the test waits up to 5000 ms and prints the
    // file's content on failure.
    EXPECT_TRUE(QTest::qWaitFor([&] { return read_file(told) == expected; }, 5000)) << read_file(told);
  }
}

}  // namespace
}  // namespace apptest
