/*
 * Tests the action button items of the gallery window by their pixels, signals, keys,
 * accessibility and sizes, using the helpers of GalleryTest. Each state case first parks the
 * pointer at window point (630, 390), which the Away cases treat as off every button. It then
 * hovers or presses as the case asks and calls settle() so the colour animation has finished
 * before any pixel is read. Colour checks sample the left edge at the button's vertical middle.
 * Label checks take the lightest pixel of the label strip.
 */
#include "ui_test_support.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

namespace vantorel::ui::test {
namespace {

using ActionButtonTest = GalleryTest;

// Its int value goes into the trace text and the screenshot name: Away 0, Hover 1, Press 2.
enum class Pointer { Away, Hover, Press };

// One expected look of a button; border_width is how many columns from the left edge show the
// border colour before the body colour starts.
struct BodyCase {
  const char* button;
  Pointer pointer;
  const char* background;
  const char* border;
  int border_width;
  const char* label;
};

// Body colours once the 100 ms colour animation has run; the border and label
// follow `primary` and `enabled` only.
const BodyCase body_cases[] = {
    {"normal", Pointer::Away, "#262626", "#333333", 1, "#FFFFFF"},
    {"normal", Pointer::Hover, "#333333", "#333333", 1, "#FFFFFF"},
    // a press also gives the button the keyboard focus, hence the ring
    {"normal", Pointer::Press, "#1C1C1C", "#FFFFFF", 2, "#FFFFFF"},
    {"primary", Pointer::Away, "#2F7BFF", "#2F7BFF", 1, "#FFFFFF"},
    {"primary", Pointer::Hover, "#4A8DFF", "#2F7BFF", 1, "#FFFFFF"},
    {"primary", Pointer::Press, "#2563D6", "#FFFFFF", 2, "#FFFFFF"},
    {"disabled", Pointer::Hover, "#262626", "#333333", 1, "#A0A0A0"},
    {"disabled", Pointer::Press, "#262626", "#333333", 1, "#A0A0A0"},
    {"disabled_primary", Pointer::Away, "#262626", "#333333", 1, "#A0A0A0"},
    {"disabled_primary", Pointer::Hover, "#262626", "#333333", 1, "#A0A0A0"},
    {"disabled_primary", Pointer::Press, "#262626", "#333333", 1, "#A0A0A0"},
};

// The pointer is reset at the start of every case, so the hover of the previous case cannot leak
// into the next.
TEST_F(ActionButtonTest, BodyBorderAndLabelFollowTheState) {
  for (const BodyCase& c : body_cases) {
    SCOPED_TRACE(std::string(c.button) + " pointer " + std::to_string(int(c.pointer)));
    QQuickItem* button = item(c.button);
    QTest::mouseMove(window, QPoint(630, 390));
    if (c.pointer != Pointer::Away) hover(button);
    // Only a press is sent, with no release, so the pressed colour stays visible while the pixels
    // are read.
    if (c.pointer == Pointer::Press) QTest::mousePress(window, Qt::LeftButton, {}, center(button));
    settle();
    const qreal mid = button->height() / 2;
    // Column 4 lies past a border of at most 2 px, so it always shows the body.
    EXPECT_TRUE(same_colour(pixel(button, 4, mid), c.background));
    EXPECT_TRUE(same_colour(pixel(button, 0, mid), c.border));
    // These two lines bracket the border. For width 2, columns 0 and 1 are border and column 2 is
    // body. For width 1, this line re-checks column 0 and column 1 must already be body.
    EXPECT_TRUE(same_colour(pixel(button, c.border_width - 1, mid), c.border));
    EXPECT_TRUE(same_colour(pixel(button, c.border_width, mid), c.background));
    // The strip starts 16 px in from each side and covers rows 8 to 28, where the label is drawn.
    // near_colour allows for the label's antialiased edges.
    EXPECT_TRUE(near_colour(lightest(button, QRectF(16, 8, button->width() - 32, 20)), c.label));
    save_screenshot(QStringLiteral("action_button_%1_%2").arg(QString::fromLatin1(c.button)).arg(int(c.pointer)));
    // Releasing after the screenshot leaves the next case with no button held down.
    if (c.pointer == Pointer::Press) QTest::mouseRelease(window, Qt::LeftButton, {}, center(button));
  }
}

// The click gives focus, and moving the pointer away removes the hover, so only the focus ring is
// left. Columns 0 and 1 are white and column 2 already shows the primary colour.
TEST_F(ActionButtonTest, FocusShowsATwoPixelWhiteBorderOverTheStateColour) {
  QQuickItem* button = item("primary");
  click(button);  // focus comes with the click
  QTest::mouseMove(window, QPoint(630, 390));
  settle();
  const qreal mid = button->height() / 2;
  EXPECT_TRUE(same_colour(pixel(button, 0, mid), "#FFFFFF"));
  EXPECT_TRUE(same_colour(pixel(button, 1, mid), "#FFFFFF"));
  EXPECT_TRUE(same_colour(pixel(button, 2, mid), "#2F7BFF"));
  save_screenshot(QStringLiteral("action_button_focused_primary"));
}

// The disabled buttons still receive a real pointer click but must emit nothing.
TEST_F(ActionButtonTest, PointerClicksRaiseClickedOnlyWhileEnabled) {
  QSignalSpy normal(item("normal"), SIGNAL(clicked()));
  QSignalSpy disabled(item("disabled"), SIGNAL(clicked()));
  QSignalSpy disabled_primary(item("disabled_primary"), SIGNAL(clicked()));
  click(item("normal"));
  click(item("disabled"));
  click(item("disabled_primary"));
  EXPECT_EQ(normal.count(), 1);
  EXPECT_EQ(disabled.count(), 0);
  EXPECT_EQ(disabled_primary.count(), 0);
}

struct KeyCase {
  Qt::Key key;
  int clicks;
};

// The test expects the gallery window to store the code of any key the button lets through in
// passed_key. Resetting it to 0 before each key shows whether that key was consumed.
TEST_F(ActionButtonTest, SpaceAndReturnActivateOtherKeysPassOn) {
  const KeyCase cases[] = {{Qt::Key_Space, 1}, {Qt::Key_Return, 1}, {Qt::Key_Enter, 1},
                           {Qt::Key_Escape, 0}, {Qt::Key_A, 0},     {Qt::Key_F11, 0}};
  QQuickItem* button = item("normal");
  QSignalSpy clicked(button, SIGNAL(clicked()));
  // The click gives the button focus; its own clicked signal is then cleared so only key
  // activations are counted.
  click(button);
  clicked.clear();
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    window->setProperty("passed_key", 0);
    key(c.key);
    EXPECT_EQ(clicked.count(), c.clicks);
    // Activating keys must leave passed_key at 0; any other key must arrive with its own code,
    // e.g. Escape gives int(Qt::Key_Escape).
    EXPECT_EQ(window->property("passed_key").toInt(), c.clicks ? 0 : int(c.key)) << "consumed exactly when it activates";
    clicked.clear();
  }
  key(Qt::Key_Tab);
  EXPECT_EQ(clicked.count(), 0);
  // The button's second child item is the one checked for focus here and forced into focus in the
  // next test.
  EXPECT_FALSE(button->childItems().at(1)->hasActiveFocus()) << "Tab moves the focus on";
}

TEST_F(ActionButtonTest, DisabledButtonTakesNoKeys) {
  QQuickItem* button = item("disabled");
  QSignalSpy clicked(button, SIGNAL(clicked()));
  click(button);
  // Focus is forced onto the same child the Tab check uses, so Space and Return really reach the
  // disabled button.
  button->childItems().at(1)->forceActiveFocus();
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  EXPECT_EQ(clicked.count(), 0);
}

// Both the enabled and the disabled button must expose the same accessible shape; only the press
// action's effect differs.
TEST_F(ActionButtonTest, AccessibleButtonWithTextChildAndDefaultAction) {
  for (const char* name : {"normal", "disabled"}) {
    SCOPED_TRACE(name);
    QQuickItem* button = item(name);
    const bool enabled = button->isEnabled();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->role(), QAccessible::Button);
    EXPECT_EQ(iface->text(QAccessible::Name), button->property("text").toString());
    EXPECT_FALSE(iface->state().checkable);
    ASSERT_EQ(iface->childCount(), 1);
    EXPECT_EQ(iface->child(0)->role(), QAccessible::StaticText);
    EXPECT_EQ(iface->child(0)->text(QAccessible::Name), button->property("text").toString());

    QAccessibleActionInterface* actions = iface->actionInterface();
    ASSERT_TRUE(actions);
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QSignalSpy clicked(button, SIGNAL(clicked()));
    // The press action goes through the same path as a click: one clicked signal when enabled,
    // none when disabled.
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicked.count(), enabled ? 1 : 0);
  }
}

// The squeezed button takes its label's implicit width plus 32, i.e. 16 px on each side, even
// though its layout gives it less. The tall button centres its 36 px body: body y 12 means 12 + 36
// + 12 = 60 px in all. So rows 11 and 48 show the window background and rows 12 and 47 are the
// body's first and last rows in the border colour.
TEST_F(ActionButtonTest, AsksForItsLabelPlus32AndKeepsA36PixelBodyCentred) {
  QQuickItem* squeezed = item("squeezed");
  // The label is the first child of the button's first child, its body.
  QQuickItem* label = squeezed->childItems().at(0)->childItems().at(0);
  ASSERT_GT(label->implicitWidth(), 0);
  EXPECT_NEAR(squeezed->width(), label->implicitWidth() + 32, 1) << "wider than the 60 px its layout has";
  EXPECT_EQ(squeezed->height(), 36);
  EXPECT_NEAR(label->x(), 16, 1);

  QQuickItem* tall = item("tall");
  QQuickItem* body = tall->childItems().at(0);
  EXPECT_EQ(body->y(), 12);
  EXPECT_EQ(body->height(), 36);
  EXPECT_TRUE(same_colour(pixel(tall, 60, 11), "#1C1C1C"));
  EXPECT_TRUE(same_colour(pixel(tall, 60, 12), "#333333"));
  EXPECT_TRUE(same_colour(pixel(tall, 60, 47), "#333333"));
  EXPECT_TRUE(same_colour(pixel(tall, 60, 48), "#1C1C1C"));
}

}  // namespace
}  // namespace vantorel::ui::test
