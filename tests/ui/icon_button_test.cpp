/*
 * Tests the icon button items of the gallery window: background and icon colour per hover, checked
 * and disabled state, and that each named icon stays inside the 20 px box at (10, 10) of the
 * button. It also covers clicks, the absence of keyboard handling and the accessible interface.
 * Pixel checks use the GalleryTest helpers after the pointer is parked at (630, 390) and the
 * animations have settled.
 */
#include "ui_test_support.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

namespace vantorel::ui::test {
namespace {

using IconButtonTest = GalleryTest;

// One expected look; hovered says whether the pointer rests on the button.
struct BackgroundCase {
  const char* button;
  bool hovered;
  const char* background;  // the window's #1C1C1C where the button is transparent
  const char* icon;
};

// A checked button keeps the accent under hover, and a disabled one does not react to hover.
// Disabled only greys the icon.
const BackgroundCase background_cases[] = {
    {"icon_stop", false, "#1C1C1C", "#FFFFFF"},
    {"icon_stop", true, "#333333", "#FFFFFF"},
    {"icon_checked", false, "#2F7BFF", "#FFFFFF"},
    {"icon_checked", true, "#2F7BFF", "#FFFFFF"},
    {"icon_disabled", true, "#1C1C1C", "#A0A0A0"},
    {"icon_checked_disabled", true, "#2F7BFF", "#A0A0A0"},
};

TEST_F(IconButtonTest, BackgroundAndIconFollowTheState) {
  for (const BackgroundCase& c : background_cases) {
    SCOPED_TRACE(std::string(c.button) + (c.hovered ? " hovered" : ""));
    QQuickItem* button = item(c.button);
    QTest::mouseMove(window, QPoint(630, 390));
    if (c.hovered) hover(button);
    settle();
    // Point (5, 20) lies left of the icon box, so it shows only the background.
    EXPECT_TRUE(same_colour(pixel(button, 5, 20), c.background));
    // The box from 10 to 30 on both axes holds the icon stroke; its lightest pixel is the stroke
    // colour.
    EXPECT_TRUE(near_colour(lightest(button, QRectF(10, 10, 20, 20)), c.icon));
    save_screenshot(QStringLiteral("icon_button_%1%2").arg(QString::fromLatin1(c.button), c.hovered ? "_hovered" : ""));
  }
}

// Rows 0 to 8 lie above the icon box, so nothing may be lighter than the window background there.
// The empty icon must draw nothing anywhere in its 40 px square.
TEST_F(IconButtonTest, EveryIconDrawsAStrokeInside20Pixels) {
  for (const char* name : {"icon_close", "icon_stop", "icon_fullscreen", "icon_info", "icon_screen_mirroring",
                           "icon_sound_off", "icon_camera", "icon_gear", "icon_sound_on"}) {
    SCOPED_TRACE(name);
    QQuickItem* button = item(name);
    EXPECT_TRUE(near_colour(lightest(button, QRectF(10, 10, 20, 20)), "#FFFFFF"));
    // lightest starts from black and keeps the lightest pixel, so an exact background result means
    // nothing lighter was drawn.
    EXPECT_TRUE(same_colour(lightest(button, QRectF(0, 0, 40, 9)), "#1C1C1C")) << "nothing above the icon's box";
  }
  EXPECT_TRUE(same_colour(lightest(item("icon_empty"), QRectF(0, 0, 40, 40)), "#1C1C1C"));
}

// icon_checked is still checked after one click, which shows the button emits clicked without
// flipping checked itself.
TEST_F(IconButtonTest, ClicksRaiseClickedWhileEnabledAndLeaveCheckedToTheParent) {
  QSignalSpy checked(item("icon_checked"), SIGNAL(clicked()));
  QSignalSpy empty(item("icon_empty"), SIGNAL(clicked()));
  QSignalSpy disabled(item("icon_disabled"), SIGNAL(clicked()));
  click(item("icon_checked"));
  click(item("icon_empty"));
  click(item("icon_disabled"));
  EXPECT_EQ(checked.count(), 1);
  EXPECT_TRUE(item("icon_checked")->property("checked").toBool());
  EXPECT_EQ(empty.count(), 1) << "an empty icon stays clickable";
  EXPECT_EQ(disabled.count(), 0);
}

// After a click, Space and Return must neither click the button nor find it holding active focus.
TEST_F(IconButtonTest, TakesNoKeys) {
  QQuickItem* button = item("icon_stop");
  QSignalSpy clicked(button, SIGNAL(clicked()));
  click(button);
  clicked.clear();
  for (Qt::Key k : {Qt::Key_Space, Qt::Key_Return}) key(k);
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_FALSE(button->hasActiveFocus());
}

// Every icon button reports checkable, and its accessible name comes from the label property.
TEST_F(IconButtonTest, AccessibleCheckableButtonWithDefaultAction) {
  struct Case {
    const char* button;
    bool checked;
    int clicks;
  };
  for (const Case& c : {Case{"icon_checked", true, 1}, Case{"icon_stop", false, 1}, Case{"icon_disabled", false, 0}}) {
    SCOPED_TRACE(c.button);
    QQuickItem* button = item(c.button);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->role(), QAccessible::Button);
    EXPECT_EQ(iface->text(QAccessible::Name), button->property("label").toString());
    EXPECT_TRUE(iface->state().checkable);
    EXPECT_EQ(bool(iface->state().checked), c.checked);
    EXPECT_EQ(iface->childCount(), 0) << "icon and pointer area are not accessible";
    QSignalSpy clicked(button, SIGNAL(clicked()));
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicked.count(), c.clicks);
  }
  // The fixture's handler returns the German text unchanged while the language is still de.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(item("icon_checked"))->text(QAccessible::Name), "Ton aus");
}

}  // namespace
}  // namespace vantorel::ui::test
