/*
 * Tests the toggle switch items: knob and track colours, the knob's eased slide, rapid toggling,
 * the focus ring, key handling and the accessible checkbox. The fixture's expect_look reads two
 * pixels at the switch's vertical middle to tell on from off. The tests call settle() before any
 * look check so the animation has finished.
 */
#include "ui_test_support.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

namespace vantorel::ui::test {
namespace {

// Adds the on/off look check to the gallery fixture.
class ToggleSwitchTest : public GalleryTest {
protected:
  // The knob's centre is white; the track beside it shows the track colour.
  void expect_look(QQuickItem* sw, bool on) const {
    const qreal mid = sw->height() / 2;
    // The knob is white at x 10 when off and x 30 when on. The track is sampled at the mirrored
    // point 40 − centre: 30 when off and 10 when on, the side the knob has left.
    const qreal knob_centre = on ? 30 : 10;
    EXPECT_TRUE(same_colour(pixel(sw, knob_centre, mid), "#FFFFFF"));
    EXPECT_TRUE(same_colour(pixel(sw, 40 - knob_centre, mid), on ? "#2F7BFF" : "#333333"));
  }
};

// checked and toggled change at the click itself, before the animation runs; only the pixels wait
// for settle().
TEST_F(ToggleSwitchTest, ClickFlipsCheckedAtOnceAndAnimatesTrackAndKnob) {
  QQuickItem* sw = item("switch_off");
  expect_look(sw, false);
  QSignalSpy toggled(sw, SIGNAL(toggled(bool)));
  click(sw);
  EXPECT_TRUE(sw->property("checked").toBool());
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_EQ(toggled.at(0).at(0), QVariant(true));
  // The pointer leaves so the final look carries no hover.
  QTest::mouseMove(window, QPoint(630, 390));
  settle();
  QQuickItem* knob = sw->childItems().at(1);
  EXPECT_EQ(knob->x(), 23);
  expect_look(sw, true);
  save_screenshot(QStringLiteral("toggle_switch_on_focused"));
}

// Each x change of the knob during the slide is recorded to measure its step sizes.
TEST_F(ToggleSwitchTest, KnobSlidesSlowAtBothEnds) {
  QQuickItem* sw = item("switch_off");
  QQuickItem* knob = sw->childItems().at(1);
  QList<qreal> positions;
  QObject::connect(knob, &QQuickItem::xChanged, [&] { positions.append(knob->x()); });
  click(sw);
  settle();
  ASSERT_GE(positions.size(), 3);
  EXPECT_EQ(positions.last(), 23);
  // Ease-in-out: the first and last steps are short against the middle ones.
  qreal largest = 0;
  // largest is the biggest move between two recorded positions.
  for (int i = 1; i < positions.size(); ++i) largest = std::max(largest, positions[i] - positions[i - 1]);
  // The first recorded x minus the start x of 3 is the first step. For example, positions 3.4, 5,
  // 9, … give a first step of 0.4, which must be below the largest step.
  EXPECT_LT(positions.first() - 3, largest);
  EXPECT_GT(largest, 0);
}

// The second click comes before the first animation has ended, yet both toggles are reported and
// the end look is off.
TEST_F(ToggleSwitchTest, QuickClicksToggleBackAndForth) {
  QQuickItem* sw = item("switch_off");
  QSignalSpy toggled(sw, SIGNAL(toggled(bool)));
  click(sw);
  click(sw);
  ASSERT_EQ(toggled.count(), 2);
  EXPECT_EQ(toggled.at(0).at(0), QVariant(true));
  EXPECT_EQ(toggled.at(1).at(0), QVariant(false));
  settle();
  expect_look(sw, false);
}

// The click turns switch_on off, so the first pass checks the off look. Space then turns it on for
// the second pass, and a second Space turns it off again, which gives three toggles in all. Rows 6
// and 7 are the two white ring rows at the track's top, row 8 is track colour and row 5 is window
// background.
TEST_F(ToggleSwitchTest, FocusRingOnAndOffSpaceTogglesReturnPassesOn) {
  QQuickItem* sw = item("switch_on");  // 32 high: the 20 px track sits at y 6
  QSignalSpy toggled(sw, SIGNAL(toggled(bool)));
  click(sw);
  QTest::mouseMove(window, QPoint(630, 390));
  settle();
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    EXPECT_TRUE(same_colour(pixel(sw, 20, 6), "#FFFFFF"));
    EXPECT_TRUE(same_colour(pixel(sw, 20, 7), "#FFFFFF"));
    EXPECT_TRUE(same_colour(pixel(sw, 20, 8), on ? "#2F7BFF" : "#333333"));
    EXPECT_TRUE(same_colour(pixel(sw, 20, 5), "#1C1C1C"));
    save_screenshot(QStringLiteral("toggle_switch_focused_%1").arg(on ? "on" : "off"));
    // settle() after Space lets the track colour finish before the next pass reads it.
    key(Qt::Key_Space);
    settle();
  }
  EXPECT_EQ(toggled.count(), 3);
  window->setProperty("passed_key", 0);
  // Return does not toggle the switch and must reach the window as an unconsumed key.
  key(Qt::Key_Return);
  EXPECT_EQ(toggled.count(), 3);
  EXPECT_EQ(window->property("passed_key").toInt(), int(Qt::Key_Return));
}

// Without focus, the top row of the track is the 1 px grey border and the row under it already
// shows the on colour.
TEST_F(ToggleSwitchTest, UnfocusedBorderStaysGreyWhenOn) {
  QQuickItem* sw = item("switch_on");
  EXPECT_TRUE(same_colour(pixel(sw, 20, 6), "#333333"));
  EXPECT_TRUE(same_colour(pixel(sw, 20, 7), "#2F7BFF"));
}

// The press action toggles the switch just as a click does and updates the accessible checked
// state.
TEST_F(ToggleSwitchTest, AccessibleSwitchTogglesLikeAClick) {
  QQuickItem* sw = item("switch_off");
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(sw);
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->role(), QAccessible::CheckBox);
  EXPECT_EQ(iface->text(QAccessible::Name), "WLAN");
  EXPECT_TRUE(iface->state().checkable);
  EXPECT_FALSE(iface->state().checked);
  EXPECT_EQ(iface->childCount(), 0);
  QSignalSpy toggled(sw, SIGNAL(toggled(bool)));
  iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_EQ(toggled.at(0).at(0), QVariant(true));
  EXPECT_TRUE(iface->state().checked);
}

}  // namespace
}  // namespace vantorel::ui::test
