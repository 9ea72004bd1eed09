// The settings window on its own: values at construction, frame and row
// geometry, conditional parts, two-way links, callbacks and what assistive
// technology reads.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QElapsedTimer>
#include <QQmlEngine>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <functional>
#include <iostream>

#include "app_test_support.h"
#include "translations.h"
#include "windows.h"

namespace apptest {
namespace {

using vantorel::ui::UiComponent;

// Fixture that builds the settings component afresh for each test and records everything it
// raises. Tests reach items through item() and part() by objectName. They check callbacks through
// `raised` and `languages`.
class SettingsWindowTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The engine is made first because create_settings_window takes it by reference. A failed
    // build stops SetUp with the component's error text.
    engine = std::make_unique<QQmlEngine>();
    auto built = vantorel::ui::create_settings_window(*engine);
    ASSERT_TRUE(built.ok()) << built.error().toStdString();
    settings = std::move(built.value());
    // A raw pointer to the component's root window. LeavingIsTheApplicationsAnswer shows that the
    // window goes away once `settings` is released, so nothing here deletes it.
    window = settings->root();
    // One counting handler for each of the six button callbacks. A name that has never fired has
    // no key in `raised`, so raised.empty() proves that no button callback ran at all.
    for (const char* name : {"cancel", "save", "setup_firewall", "start_wizard", "open_diagnostics", "check_updates"}) {
      std::string callback = name;
      // The std::string copy is captured by value, so each handler increments the map key of its
      // own name.
      settings->on(name, [this, callback] { ++raised[callback]; });
    }
    // language_changed carries its index as the first list element. QList::value gives an invalid
    // QVariant for an empty list, which toInt turns into 0.
    settings->on("language_changed", [this](const QVariantList& args) { languages.push_back(args.value(0).toInt()); });
  }
  void TearDown() override {
    // The component is released before the engine it was built from, then the base class tears
    // down.
    settings.reset();
    engine.reset();
    AppTest::TearDown();
  }

  // The opener's part: language and translate handler, then shown.
  void open(bool english = false) {
    // Language and translate handler come before show(), so the first exposed frame already has
    // translated texts. The construction test proves that the title is empty until a handler
    // exists.
    localize(english);
    window->show();
    // An ASSERT inside a void helper returns only from the helper. The test body goes on after a
    // failure here, as it does in set() and resize().
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    activate(window);
    settle(100);
  }
  void localize(bool english) {
    ui_english = english;
    // "en" or "de" is chosen per call. Calling localize again, as several tests do, only switches
    // the language.
    settings->globals().language()->set_language(english ? QStringLiteral("en") : QStringLiteral("de"));
    // The handler is installed once. Later calls leave the first handler in place.
    if (!settings->globals().language()->has_translate_handler())
      settings->globals().language()->set_translate_handler(on_translate);
  }
  void set(const char* name, const QVariant& value) {
    // A write the component rejects fails with the property name. Each write is followed by
    // settle(50) before any check reads the result.
    ASSERT_TRUE(settings->set_property(name, value)) << name;
    settle(50);
  }
  void resize(int width, int height) {
    window->resize(width, height);
    // Polls for up to 3000 ms until the window reports exactly the requested size, because
    // resize() on a shown window need not apply at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(width, height); }, 3000));
    settle(100);
  }
  QQuickItem* item(const char* name) const {
    QQuickItem* found = find(window, name);
    // A missing name is a non-fatal failure. The nullptr is still returned to the caller.
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Conditional parts are items whose "item" property holds the object currently present, and null
  // while the part is absent. exists() tests that pointer, and part() returns it as a QQuickItem.
  bool exists(const char* part) const { return item(part)->property("item").value<QObject*>() != nullptr; }
  QQuickItem* part(const char* name) const { return item(name)->property("item").value<QQuickItem*>(); }
  // Only the origin is mapped to the scene and the item's own size is added. The rectangle matches
  // the drawn area only while no scale or rotation applies.
  static QRectF scene_rect(QQuickItem* it) { return QRectF(it->mapToScene({0, 0}), it->size()); }
  // The content column's children as laid out: visible ones only.
  std::vector<QQuickItem*> column_children() const {
    std::vector<QQuickItem*> children;
    // Children are taken in childItems() order. check_column relies on that order matching the
    // laid-out order, since it sums heights from y 0.
    for (QQuickItem* child : item("content_column")->childItems())
      if (child->isVisible()) children.push_back(child);
    return children;
  }
  std::vector<QQuickItem*> cards() const {
    std::vector<QQuickItem*> result;
    // Rectangles count as cards, and the PinRow is added by its objectName.
    for (QQuickItem* child : column_children())
      if (child->inherits("QQuickRectangle") || child->objectName() == "PinRow") result.push_back(child);
    return result;
  }
  QQuickItem* scroll_bar(Qt::Orientation orientation) const {
    // Returns the first scroll bar child whose orientation property equals the Qt::Orientation
    // value. It returns nullptr if none matches.
    for (QQuickItem* child : item("scroll_area")->childItems())
      if (child->inherits("QQuickScrollBar") && child->property("orientation").toInt() == orientation) return child;
    return nullptr;
  }
  // The scroll area's flickable, whose contentY is the scroll position.
  QQuickItem* flickable() const { return item("scroll_area")->property("contentItem").value<QQuickItem*>(); }
  qreal scrolled() const { return flickable()->property("contentY").toReal(); }
  // Scrolls the content column so that the item's top stands `from_top`
  // below the visible area's top.
  void reveal(const char* name, qreal from_top = 100) {
    // The item's y in viewport coordinates is its position in the scrolled content. bottom is the
    // largest contentY, the viewport's height minus the visible height.
    const qreal y = item(name)->mapToItem(item("viewport"), QPointF(0, 0)).y();
    const qreal bottom = item("viewport")->height() - flickable()->height();
    // Clamping keeps contentY in range, so items near either end cannot reach `from_top`. Example:
    // viewport 1400, flickable 660, item at 1300 and from_top 100 asks for 1200 and gets 740.
    flickable()->setProperty("contentY", std::clamp(y - from_top, 0.0, bottom));
    settle(50);
  }
  static void type(QQuickWindow* window, const char* text) {
    // Each byte becomes one key click, so multibyte UTF-8 text would not arrive as its characters.
    // The tests type ASCII only, for example "Buro".
    for (const char* c = text; *c; ++c) QTest::keyClick(window, *c);
  }
  QString text_of(const char* name) const { return item(name)->property("text").toString(); }

  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<UiComponent> settings;
  QQuickWindow* window = nullptr;
  // Callback name to the number of times it was raised. operator[] in a check inserts a zero entry
  // for an unseen name.
  std::map<std::string, int> raised;
  // Every language_changed index, in the order received.
  std::vector<int> languages;
};

// The fourteen parts that are absent right after construction. Each one depends on a property, the
// translate handler or both.
const char* const conditional_parts[] = {"DeviceNameHint",      "QualityHint",     "IpadFillHint",
                                         "SoftwareDecoderHint", "PinProtectionHint", "PinRow",
                                         "NetworkStatusText",   "SetupWizardHint", "ClassicReceiverHint",
                                         "DiagnosticsHint",     "UpdateMessageText", "NotificationsHint",
                                         "NotificationsHowto",  "SettingsMessageText"};
// The nine description lines. They are a subset of conditional_parts and appear as soon as a
// translate handler gives them text.
const char* const description_parts[] = {"DeviceNameHint",  "QualityHint",         "IpadFillHint",
                                         "SoftwareDecoderHint", "PinProtectionHint", "SetupWizardHint",
                                         "ClassicReceiverHint", "DiagnosticsHint",  "NotificationsHint"};

// Pins the component's initial property values, window sizes and the parts shown before and after
// the first translate handler. It also pins the footer buttons' places.
TEST_F(SettingsWindowTest, ConstructionGivesTheDocumentedValuesAndNoTextsBeforeAHandler) {
  const std::map<const char*, QVariant> values = {
      {"language_index", 0},      {"device_name", ""},          {"autostart", false},
      {"topmost", false},         {"quality", 1},               {"ipad_fill", false},
      {"software_decoder", false}, {"pin_enabled", false},      {"classic_receiver", false},
      {"automatic_updates", true}, {"pin", ""},                 {"version_text", ""},
      {"update_message", ""},     {"update_check_enabled", true}, {"network_status", ""},
      {"network_status_kind", 0}, {"message", ""},              {"show_instructions", false}};
  // Each value is compared as a QVariant. The quality default 1 is the combo entry "1080p · 60
  // FPS" checked at the end.
  for (const auto& [name, value] : values) EXPECT_EQ(settings->property(name), value) << name;
  // The platform window exists at construction while the window itself is still hidden.
  EXPECT_NE(settings->existing_owner_window(), nullptr) << "platform window made at construction";
  EXPECT_NE(window->handle(), nullptr);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->icon().isNull());
  EXPECT_EQ(window->minimumSize(), QSize(600, 560));
  EXPECT_EQ(window->size(), QSize(664, 760));
  EXPECT_EQ(window->title(), QString());
  // Without a translate handler no description line exists, since those parts have no text yet.
  for (const char* name : conditional_parts) EXPECT_FALSE(exists(name)) << name;

  // The handler alone brings every translated text and description line.
  open();
  EXPECT_EQ(window->title(), QStringLiteral("Einstellungen"));
  for (const char* name : description_parts) EXPECT_TRUE(exists(name)) << name;
  // These five depend on properties, which are still empty or false after open().
  for (const char* name : {"PinRow", "NetworkStatusText", "UpdateMessageText", "NotificationsHowto", "SettingsMessageText"})
    EXPECT_FALSE(exists(name)) << name;
  // The 21 visible column children with default properties. PinRow and NotificationsHowto later
  // make it 23.
  EXPECT_EQ(column_children().size(), 21u);
  for (const char* name : {"cancel_button", "save_button"}) {
    QQuickItem* button = item(name);
    EXPECT_GT(button->width(), 32) << name;
    // The width is the implicit width rounded up, which the message describes as the label plus
    // 32.
    EXPECT_EQ(button->width(), std::ceil(button->implicitWidth())) << name << ": its translated label plus 32";
  }
  // 664 wide minus the 24 px margin puts save's right edge at 640. Cancel ends 8 px before save
  // begins.
  EXPECT_EQ(scene_rect(item("save_button")).right(), 640);
  EXPECT_EQ(scene_rect(item("cancel_button")).right(), scene_rect(item("save_button")).left() - 8);
  EXPECT_EQ(item("language_combo")->property("currentText").toString(), QStringLiteral("Deutsch"));
  EXPECT_EQ(item("quality_combo")->property("currentText").toString(), QStringLiteral("1080p · 60 FPS"));
}

// At the minimum size, 600 minus 2×24 gives width 552. The footer sits at 560−24−36 = 500, 16 px
// below the scroll area's bottom at 24+460 = 484.
TEST_F(SettingsWindowTest, FrameAndRowsAtTheMinimumSize) {
  open();
  resize(600, 560);
  EXPECT_EQ(scene_rect(item("scroll_area")), QRectF(24, 24, 552, 460));
  EXPECT_EQ(scene_rect(item("footer")), QRectF(24, 500, 552, 36));
  QQuickItem* save = item("save_button");
  QQuickItem* cancel = item("cancel_button");
  EXPECT_EQ(scene_rect(save).right(), 576);
  EXPECT_EQ(scene_rect(cancel).right(), scene_rect(save).left() - 8);
  EXPECT_EQ(save->height(), 36);
  EXPECT_EQ(save->width(), std::ceil(save->implicitWidth())) << "its label plus 32";
  // Cards are 14 narrower than the scroll area, 552−14 = 538, as at the preferred size where
  // children are 616−14.
  for (QQuickItem* card : cards()) EXPECT_EQ(card->width(), 538) << card->objectName().toStdString();
  QQuickItem* language_row = item("language_combo")->parentItem();
  QQuickItem* autostart_row = item("autostart_row");
  // Card width 538 minus 48 leaves 490 for text column plus control. That is 250+240 beside the
  // combo box and 450+40 beside the switch.
  EXPECT_EQ(language_row->findChild<QQuickItem*>("text_column")->width(), 250);
  EXPECT_EQ(autostart_row->findChild<QQuickItem*>("text_column")->width(), 450);
  // Controls at y 8, as tall as the card's inner height.
  for (const char* name : {"language_combo", "device_name_field", "autostart_switch", "firewall_button"}) {
    QQuickItem* control = item(name);
    // In a 56-high card the control starts 8 down and is 40 high, leaving 8 below it.
    EXPECT_EQ(control->y(), 8) << name;
    EXPECT_EQ(control->height(), 40) << name;
    // Each control ends 16 px inside the card's right edge, at x 522.
    EXPECT_EQ(control->x() + control->width(), 538 - 16) << name;
  }
  EXPECT_EQ(item("language_combo")->width(), 240);
  EXPECT_EQ(item("autostart_switch")->width(), 40);
  EXPECT_EQ(item("firewall_button")->width(), item("firewall_button")->implicitWidth());
  save_screenshot(window, "settings_600x560_top_de");
}

// At 664×760 the scroll area is 616 wide and 660 high. The height is 760 minus 24 top, 16 gap, 36
// footer and 24 bottom.
TEST_F(SettingsWindowTest, AtThePreferredSizeEveryCardIs56AndTheColumnScrolls) {
  open();
  EXPECT_EQ(scene_rect(item("scroll_area")), QRectF(24, 24, 616, 660));
  // Children stack from y 0 with 8 px gaps and 602 width. The viewport height is the sum of
  // heights and gaps without the trailing 8. A vertical bar size under 1 means the column is
  // taller than the view.
  auto check_column = [&](size_t children) {
    const auto laid_out = column_children();
    ASSERT_EQ(laid_out.size(), children);
    qreal y = 0;
    for (QQuickItem* child : laid_out) {
      EXPECT_EQ(child->y(), y) << child->objectName().toStdString();
      EXPECT_EQ(child->width(), 616 - 14);
      y += child->height() + 8;
    }
    for (QQuickItem* card : cards()) EXPECT_EQ(card->height(), 56) << card->objectName().toStdString();
    EXPECT_EQ(item("viewport")->height(), y - 8) << "the viewport is the column's minimum";
    QQuickItem* bar = scroll_bar(Qt::Vertical);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_LT(bar->property("size").toReal(), 1);
    EXPECT_FALSE(scroll_bar(Qt::Horizontal)->isVisible());
  };
  // The default column, before the PIN row and the how-to are switched on.
  check_column(21);
  set("pin_enabled", true);
  set("show_instructions", true);
  // PinRow takes index 11 within the security section. The how-to comes last, at index 22.
  check_column(23);
  EXPECT_EQ(column_children()[11]->objectName(), QStringLiteral("PinRow"));
  EXPECT_EQ(column_children()[22]->objectName(), QStringLiteral("NotificationsHowto"));
  // The how-to must stay taller than 56, so it is not among cards(), every one of which
  // check_column holds at 56.
  EXPECT_GT(item("NotificationsHowto")->height(), 56) << "the how-to keeps its full height";
}

// At 664×1300 nothing scrolls, so rows take preferred heights and a wrapping description makes its
// card taller than 56.
TEST_F(SettingsWindowTest, InATallWindowEveryChildGetsItsPreferredHeight) {
  open();
  resize(664, 1300);
  EXPECT_FALSE(scroll_bar(Qt::Vertical)->isVisible()) << "the content fits";
  QQuickItem* line = part("ClassicReceiverHint");
  ASSERT_NE(line, nullptr);
  ASSERT_GT(line->property("lineCount").toInt(), 1) << "the description wraps at this width";
  QQuickItem* wrapped = item("classic_receiver_row");
  EXPECT_GT(wrapped->height(), 56);
  // The row height is 8 top padding, the title, a 4 px gap, the wrapped line and 8 bottom padding.
  EXPECT_EQ(wrapped->height(), 8 + wrapped->findChild<QQuickItem*>("row_title")->height() + 4 + line->height() + 8)
      << "title and line at their full heights";
  qreal y = 0;
  for (QQuickItem* child : column_children()) {
    EXPECT_EQ(child->y(), y) << child->objectName().toStdString();
    y += child->height() + 8;
  }
  // Every card holds its title and line inside its inner area, 8 px from
  // its top and bottom edges.
  std::function<void(QQuickItem*, const QRectF&)> inside = [&](QQuickItem* parent, const QRectF& inner) {
    // Recurses through every descendant and checks each QQuickText's scene rectangle against
    // `inner`. std::function lets the lambda call itself.
    for (QQuickItem* child : parent->childItems()) {
      if (child->inherits("QQuickText")) {
        const QRectF rect = scene_rect(child);
        EXPECT_GE(rect.top(), inner.top()) << child->property("text").toString().toStdString();
        EXPECT_LE(rect.bottom(), inner.bottom()) << child->property("text").toString().toStdString();
      }
      inside(child, inner);
    }
  };
  for (QQuickItem* card : cards()) {
    EXPECT_GE(card->height(), 56);
    QQuickItem* text_column = card->findChild<QQuickItem*>("text_column");
    ASSERT_NE(text_column, nullptr);
    // The inner area is the card's scene rectangle shrunk by 8 at top and bottom.
    inside(text_column, scene_rect(card).adjusted(0, 8, 0, -8));
  }
  EXPECT_LE(scene_rect(line).bottom(), scene_rect(wrapped).bottom() - 8);
  save_screenshot(window, "settings_664x1300_de");
}


// A message takes its own height plus a 16 px gap from the scroll area at the minimum size. The
// footer does not move.
TEST_F(SettingsWindowTest, AMessageTakesItsHeightAndTheGapFromTheScrollArea) {
  open();
  resize(600, 560);
  set("message", QStringLiteral("PIN: vier Ziffern von 0001 bis 9999, oder für einen zufälligen Code leer lassen."));
  ASSERT_TRUE(exists("SettingsMessageText"));
  QQuickItem* line = part("SettingsMessageText");
  const qreal h = line->height();
  EXPECT_GT(h, 0);
  // The height is the implicit height rounded up.
  EXPECT_EQ(h, std::ceil(line->implicitHeight()));
  // For h = 20 the scroll area is 460−20−16 = 424 high and the message spans scene y 464 to 484,
  // ending where the scroll area ended.
  EXPECT_EQ(scene_rect(item("scroll_area")), QRectF(24, 24, 552, 460 - h - 16));
  EXPECT_EQ(scene_rect(line), QRectF(24, 24 + 460 - h, 552, h));
  EXPECT_EQ(item("footer")->mapToScene({0, 0}).y(), 500);
  EXPECT_TRUE(same_colour(line->property("color").value<QColor>(), "#C87878"));
  EXPECT_EQ(line->property("font").value<QFont>().pixelSize(), 14);
  save_screenshot(window, "settings_600x560_message_de");

  // A longer message wraps and takes more.
  set("message", QString(QStringLiteral("Bitte einen Gerätenamen ohne Punkte, Schrägstriche oder Steuerzeichen eingeben. ")).repeated(4));
  // The same line item is reused, so its grown height shows the wrapping.
  EXPECT_GT(line->height(), h);
  EXPECT_EQ(item("scroll_area")->height(), 460 - line->height() - 16);
  set("message", QString());
  // An empty message removes the part and gives all 460 px back to the scroll area.
  EXPECT_FALSE(exists("SettingsMessageText"));
  EXPECT_EQ(item("scroll_area")->height(), 460);
}

TEST_F(SettingsWindowTest, ConditionalPartsFollowTheirProperties) {
  open();
  set("network_status", QStringLiteral("Firewall-Freigabe fehlt."));
  // Each kind is written while the status text is shown, so its colour can be read.
  ASSERT_TRUE(exists("NetworkStatusText"));
  // Kinds 3 and −1 expect the same colour as kind 0. Only kind 2 makes the firewall button
  // primary.
  const std::vector<std::pair<int, const char*>> kinds = {{0, "#A0A0A0"}, {1, "#6FA77B"}, {2, "#C1A55B"}, {3, "#A0A0A0"}, {-1, "#A0A0A0"}};
  for (const auto& [kind, colour] : kinds) {
    set("network_status_kind", kind);
    EXPECT_TRUE(same_colour(part("NetworkStatusText")->property("color").value<QColor>(), colour)) << kind;
    EXPECT_EQ(item("firewall_button")->property("primary").toBool(), kind == 2) << kind;
  }
  // A text of blanks is not empty.
  set("update_message", QStringLiteral(" "));
  // A single blank counts as non-empty, so the part appears.
  EXPECT_TRUE(exists("UpdateMessageText"));
  set("update_message", QString());
  EXPECT_FALSE(exists("UpdateMessageText"));
  set("network_status", QString());
  EXPECT_FALSE(exists("NetworkStatusText"));

  // The instructions button alternates and shows the how-to last.
  reveal("instructions_button");
  // The button is revealed first so the click lands on it rather than on whatever stands at its
  // unscrolled place.
  click(window, item("instructions_button"));
  settle(50);
  EXPECT_TRUE(exists("NotificationsHowto"));
  EXPECT_EQ(item("instructions_button")->property("text").toString(), QStringLiteral("Anleitung ausblenden"));
  click(window, item("instructions_button"));
  settle(50);
  EXPECT_FALSE(exists("NotificationsHowto"));
  EXPECT_EQ(item("instructions_button")->property("text").toString(), QStringLiteral("Anleitung anzeigen"));
  // Toggling the how-to changes only the view and the button text; no callback runs.
  EXPECT_TRUE(raised.empty()) << "the instructions raise nothing";
}

// Markup in application texts is expected to appear literally in a row title, the update line and
// the message.
TEST_F(SettingsWindowTest, TheApplicationsTitlesAndLinesShowAsWritten) {
  open();
  set("version_text", QStringLiteral("Version <b>0.4.2</b>"));
  set("update_message", QStringLiteral("Update <i>verfügbar</i>"));
  set("message", QStringLiteral("Name <b>Büro</b> gespeichert"));
  QQuickItem* title = item("update_row")->findChild<QQuickItem*>("row_title");
  for (QQuickItem* text : {title, part("UpdateMessageText"), part("SettingsMessageText")}) {
    ASSERT_TRUE(text);
    EXPECT_TRUE(shows_as_written(text));
  }
}

TEST_F(SettingsWindowTest, PinRowKeepsThePinWhileItComesAndGoes) {
  open();
  set("pin", QStringLiteral("0042"));
  set("pin_enabled", true);
  // The PIN is written before pin_enabled, so the field is created already holding "0042".
  ASSERT_TRUE(exists("PinRow"));
  QQuickItem* field = item("pin_field");
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("0042"));
  EXPECT_EQ(field->property("placeholderText").toString(), QStringLiteral("Leer = zufälliger Code"));
  EXPECT_EQ(field->width(), 240);
  EXPECT_EQ(part("PinRow")->height(), 56);
  field->forceActiveFocus();
  // End moves the caret after "0042", so the typed 7 is appended and the property reads "00427".
  QTest::keyClick(window, Qt::Key_End);
  type(window, "7");
  settle(50);
  EXPECT_EQ(settings->property("pin").toString(), QStringLiteral("00427"));

  click(window, item("pin_enabled_switch"));
  settle(50);
  EXPECT_FALSE(settings->property("pin_enabled").toBool());
  EXPECT_FALSE(exists("PinRow"));
  // With the row gone its field no longer exists, yet the pin property keeps the value.
  EXPECT_EQ(find(window, "pin_field"), nullptr);
  EXPECT_EQ(settings->property("pin").toString(), QStringLiteral("00427"));
  click(window, item("pin_enabled_switch"));
  settle(50);
  ASSERT_TRUE(exists("PinRow"));
  // The recreated field shows the kept "00427".
  EXPECT_EQ(item("pin_field")->property("text").toString(), QStringLiteral("00427"));

  // A language switch changes the placeholder. The row title reads "PIN" in both languages.
  localize(true);
  EXPECT_EQ(item("pin_field")->property("placeholderText").toString(), QStringLiteral("Leave blank for a random code"));
  EXPECT_EQ(part("PinRow")->findChild<QQuickItem*>("row_title")->property("text").toString(), QStringLiteral("PIN"));
}

// Switch, combo box and text field each pass the user's edit into the property, and a later
// application write wins in the control. No callback is raised by either.
TEST_F(SettingsWindowTest, UserEditsThenApplicationWritesShowTheApplicationsValue) {
  open();
  // Switch: the user's click is in the property, the application's write shows.
  click(window, item("topmost_switch"));
  // The click turns on topmost, whose construction value is false.
  settle(50);
  EXPECT_TRUE(settings->property("topmost").toBool());
  set("topmost", false);
  EXPECT_FALSE(item("topmost_switch")->property("checked").toBool());
  set("topmost", true);
  EXPECT_TRUE(item("topmost_switch")->property("checked").toBool());

  // Combo box by keyboard.
  QQuickItem* quality = item("quality_combo");
  quality->forceActiveFocus();
  // Up from the default quality 1 gives 0.
  QTest::keyClick(window, Qt::Key_Up);
  settle(50);
  EXPECT_EQ(settings->property("quality").toInt(), 0);
  set("quality", 2);
  EXPECT_EQ(quality->property("currentIndex").toInt(), 2);
  EXPECT_EQ(quality->property("currentText").toString(), QStringLiteral("4K · 60 FPS (experimentell)"));

  // Text field by typing.
  QQuickItem* name = item("device_name_field");
  click(window, name);
  // The field starts empty (device_name ""), so the typed text is the whole name.
  type(window, "Buro");
  settle(50);
  EXPECT_EQ(settings->property("device_name").toString(), QStringLiteral("Buro"));
  set("device_name", QStringLiteral("Wohnzimmer"));
  EXPECT_EQ(name->property("text").toString(), QStringLiteral("Wohnzimmer"));
  EXPECT_TRUE(raised.empty());
  EXPECT_TRUE(languages.empty());
}

// Property writes move the combo box silently. Only a user selection raises language_changed, with
// the new index.
TEST_F(SettingsWindowTest, OnlyALanguageSelectionRaisesLanguageChanged) {
  open();
  set("language_index", 1);
  // A write changes the shown entry to "English" and raises nothing.
  EXPECT_EQ(item("language_combo")->property("currentText").toString(), QStringLiteral("English"));
  set("language_index", 0);
  EXPECT_TRUE(languages.empty()) << "writes raise nothing";
  item("language_combo")->forceActiveFocus();
  // Down from index 0 selects 1. This raises language_changed once and also sets language_index.
  QTest::keyClick(window, Qt::Key_Down);
  settle(50);
  EXPECT_EQ(languages, std::vector<int>{1});
  EXPECT_EQ(settings->property("language_index").toInt(), 1);
  set("language_index", 0);
  // The write back to 0 shows in the combo box and adds nothing to `languages`.
  EXPECT_EQ(item("language_combo")->property("currentIndex").toInt(), 0);
  EXPECT_EQ(languages, std::vector<int>{1});
}

// The buttons take their new widths and places in the same step: a click
// that comes right behind a language switch, before the window is drawn
// again, lands on the button that now stands under it.
TEST_F(SettingsWindowTest, TheButtonsFollowALanguageSwitchAtOnce) {
  // The click goes right after localize with no settle, so only the layout made in the switch
  // itself can take it.
  open();
  // (620, 718) is 20 px left of save's right edge at 640. It is also the middle of the footer,
  // which spans y 700 to 736.
  const QPoint inside_save(664 - 24 - 20, 760 - 24 - 18);
  for (const bool english : {true, false}) {
    SCOPED_TRACE(english);
    localize(english);
    QQuickItem* save = item("save_button");
    EXPECT_EQ(save->width(), std::ceil(save->implicitWidth()));
    EXPECT_EQ(scene_rect(save).right(), 640);
    EXPECT_EQ(scene_rect(item("cancel_button")).right(), scene_rect(save).left() - 8);
    QTest::mouseClick(window, Qt::LeftButton, {}, inside_save);
    // English runs first, so the count is 1 after it and 2 after German.
    EXPECT_EQ(raised["save"], english ? 1 : 2);
  }
}

// Every button raises only its own callback and the window stays shown. A disabled button ignores
// mouse, keyboard and accessible press.
TEST_F(SettingsWindowTest, ButtonsRaiseTheirCallbacksAndADisabledOneNothing) {
  open();
  const std::vector<std::pair<const char*, const char*>> buttons = {
      {"firewall_button", "setup_firewall"}, {"wizard_button", "start_wizard"}, {"diagnostics_button", "open_diagnostics"},
      {"update_button", "check_updates"},   {"cancel_button", "cancel"},        {"save_button", "save"}};
  for (const auto& [button, callback] : buttons) {
    // Revealed first because most of these buttons lie below the visible area at the preferred
    // size.
    reveal(button);
    click(window, item(button));
    settle(20);
    EXPECT_EQ(raised[callback], 1) << button;
  }
  EXPECT_TRUE(window->isVisible()) << "the window never closes itself";

  set("update_check_enabled", false);
  reveal("update_button");
  QQuickItem* update = item("update_button");
  EXPECT_FALSE(update->isEnabled());
  click(window, update);
  update->forceActiveFocus();
  QTest::keyClick(window, Qt::Key_Space);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(update);
  ASSERT_NE(accessible, nullptr);
  // The press action is invoked only if the element offers an action interface.
  if (QAccessibleActionInterface* actions = accessible->actionInterface()) actions->doAction(QAccessibleActionInterface::pressAction());
  settle(50);
  // Three attempts while disabled still leave the single count from the first loop.
  EXPECT_EQ(raised["check_updates"], 1) << "click, Space and accessibility do nothing while disabled";
  set("update_check_enabled", true);
  // The same accessible interface, queried while disabled, raises the callback once the button is
  // enabled again.
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(raised["check_updates"], 2);
}

// Checks the whole accessible tree as one flat list in reading order, under German and then
// English.
TEST_F(SettingsWindowTest, AccessibleOrderAndLabelsInBothLanguages) {
  open();
  set("version_text", QStringLiteral("Version 0.4.2"));
  set("device_name", QStringLiteral("Büro-PC"));
  set("autostart", true);
  // Row by row: title, line, control; a button's inner text after it.
  const std::vector<std::string> german = {
      "text: Allgemein",
      "text: Sprache", "combo box: Sprache = Deutsch",
      "text: Gerätename", "text: So erscheint der PC am iPhone.", "text input: Gerätename = Büro-PC",
      "text: Mit Windows starten", "switch: Mit Windows starten [on]",
      "text: Immer im Vordergrund", "switch: Immer im Vordergrund [off]",
      "text: Bild und Ton",
      "text: Qualität", "text: Bei Ruckeln 720p wählen.", "combo box: Qualität = 1080p · 60 FPS",
      "text: iPad: Fenster ausfüllen", "text: Nur beim iPad. Ohne Balken, dafür können Bildränder fehlen. Aus: ganzes Bild.",
      "switch: iPad: Fenster ausfüllen [off]",
      "text: Software-Decodierung", "text: Hilft bei schwarzem Bild mit älteren Grafiktreibern.",
      "switch: Software-Decodierung [off]",
      "text: Sicherheit",
      "text: PIN-Schutz", "text: Das iPhone muss beim Verbinden einen Code eingeben.", "switch: PIN-Schutz [on]",
      "text: PIN", "text input: PIN = 0042",
      "text: Verbindung",
      "text: Firewall und Netzwerk", "text: Wird geprüft …", "button: Firewall einrichten", "text: Firewall einrichten",
      "text: Einrichtungsassistent", "text: Netzwerk, Firewall und Verbinden Schritt für Schritt.", "button: Starten",
      "text: Starten",
      "text: Klassischer Empfänger",
      "text: Verwendet den alten Taviro-Empfänger statt des neuen Empfängers. Nur einschalten, wenn die Verbindung sonst "
      "nicht klappt.",
      "switch: Klassischer Empfänger [off]",
      "text: Diagnose", "text: Netzwerkadapter, Firewall-Prüfung und Protokoll.", "button: Öffnen", "text: Öffnen",
      "text: Updates",
      "text: Version 0.4.2", "button: Nach Updates suchen", "text: Nach Updates suchen",
      "text: Automatisch nach Updates suchen", "switch: Automatisch nach Updates suchen [on]",
      "text: Hilfe",
      "text: Mitteilungen beim Spiegeln", "text: Am iPhone ein- oder ausschalten.", "button: Anleitung anzeigen",
      "text: Anleitung anzeigen",
      "text: Bitte einen Gerätenamen eingeben.",
      "button: Abbrechen", "text: Abbrechen", "button: Speichern", "text: Speichern"};
  // Besides the UI strings, only three things differ between the lists. The language combo box
  // keeps "Deutsch" because language_index is unchanged. Network status and message stay German
  // because the application supplies them.
  const std::vector<std::string> english = {
      "text: General",
      "text: Language", "combo box: Language = Deutsch",
      "text: Device name", "text: This is how the PC appears on your iPhone.", "text input: Device name = Büro-PC",
      "text: Start with Windows", "switch: Start with Windows [on]",
      "text: Always on top", "switch: Always on top [off]",
      "text: Video and audio",
      "text: Quality", "text: Choose 720p if playback stutters.", "combo box: Quality = 1080p · 60 FPS",
      "text: iPad: Fill window", "text: iPad only. Fills the window by cropping the edges. Off: show the entire screen.",
      "switch: iPad: Fill window [off]",
      "text: Software decoding", "text: Helps with a black screen on older graphics drivers.",
      "switch: Software decoding [off]",
      "text: Security",
      "text: PIN protection", "text: Your iPhone must enter a code when connecting.", "switch: PIN protection [on]",
      "text: PIN", "text input: PIN = 0042",
      "text: Connection",
      "text: Firewall and network", "text: Wird geprüft …", "button: Configure firewall", "text: Configure firewall",
      "text: Setup assistant", "text: Network, firewall and connecting, step by step.", "button: Start", "text: Start",
      "text: Classic receiver",
      "text: Uses the old Taviro receiver instead of the new receiver. Only turn on if connecting does not work otherwise.",
      "switch: Classic receiver [off]",
      "text: Diagnostics", "text: Network adapters, firewall check and log.", "button: Open", "text: Open",
      "text: Updates",
      "text: Version 0.4.2", "button: Check for updates", "text: Check for updates",
      "text: Automatically check for updates", "switch: Automatically check for updates [on]",
      "text: Help",
      "text: Notifications while mirroring", "text: Turn on or off on your iPhone.", "button: Show instructions",
      "text: Show instructions",
      "text: Bitte einen Gerätenamen eingeben.",
      "button: Cancel", "text: Cancel", "button: Save", "text: Save"};
  set("pin", QStringLiteral("0042"));
  set("pin_enabled", true);
  // The application's texts arrive translated and are shown as they are.
  set("network_status", QStringLiteral("Wird geprüft …"));
  set("message", QStringLiteral("Bitte einen Gerätenamen eingeben."));
  // The German list is taken first, then the same tree after switching languages without
  // reopening.
  EXPECT_EQ(accessible_elements(window), german);
  localize(true);
  settle(50);
  EXPECT_EQ(accessible_elements(window), english);
  EXPECT_EQ(window->title(), QStringLiteral("Settings"));
}

// Pressing a switch, setting a field's value and expanding the combo box through accessibility
// change the properties as user input does. Application writes show in the reported states.
TEST_F(SettingsWindowTest, AccessibilityActsAsTheUserDoes) {
  open();
  QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(item("classic_receiver_switch"));
  ASSERT_NE(toggle, nullptr);
  ASSERT_NE(toggle->actionInterface(), nullptr);
  // One press turns classic_receiver on from its false default, and the element reports checked.
  toggle->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(settings->property("classic_receiver").toBool());
  EXPECT_TRUE(toggle->state().checked);
  set("classic_receiver", false);
  EXPECT_FALSE(toggle->state().checked) << "the application's write shows";

  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(item("device_name_field"));
  ASSERT_NE(field, nullptr);
  // Writing the Value text is a user edit and reaches device_name.
  field->setText(QAccessible::Value, QStringLiteral("Küche"));
  settle(20);
  EXPECT_EQ(settings->property("device_name").toString(), QStringLiteral("Küche"));
  EXPECT_EQ(field->text(QAccessible::Value), QStringLiteral("Küche"));

  QAccessibleInterface* combo = QAccessible::queryAccessibleInterface(item("quality_combo"));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->role(), QAccessible::ComboBox);
  EXPECT_EQ(combo->text(QAccessible::Name), QStringLiteral("Qualität"));
  EXPECT_EQ(combo->text(QAccessible::Value), QStringLiteral("1080p · 60 FPS"));
  EXPECT_TRUE(combo->state().expandable);
  EXPECT_FALSE(combo->state().expanded);
  // The combo box offers exactly one action, showing its list.
  EXPECT_EQ(combo->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::showMenuAction()});
  combo->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
  // Expansion is polled for up to 3000 ms, since the list opens asynchronously.
  EXPECT_TRUE(QTest::qWaitFor([&] { return combo->state().expanded; }, 3000)) << "expand opens the list";
  // Escape closes the list without a choice, so quality stays at its default 1.
  QTest::keyClick(window, Qt::Key_Escape);
  settle(300);
  // The combo box's accessible parent is the window itself, not any intermediate item.
  EXPECT_EQ(combo->parent(), QAccessible::queryAccessibleInterface(window)) << "its place in the tree";
  EXPECT_EQ(settings->property("quality").toInt(), 1);

  QAccessibleInterface* update = QAccessible::queryAccessibleInterface(item("update_button"));
  EXPECT_FALSE(update->state().disabled);
  EXPECT_EQ(update->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
  set("update_check_enabled", false);
  EXPECT_TRUE(update->state().disabled);
  // While disabled the button keeps an action interface but lists no actions.
  EXPECT_TRUE(update->actionInterface()->actionNames().isEmpty()) << "no default action while disabled";
  EXPECT_TRUE(raised.empty());
}

// A control that the view has scrolled out of the window is off screen, as
// Qt tells it of its own elements (its accessibility bridge then reports it
// neither showing nor visible), until it is scrolled back.
TEST_F(SettingsWindowTest, ControlsScrolledOutOfTheWindowAreOffScreen) {
  // Scrolling to the automatic updates switch puts the first three rows fully above the window.
  // The footer's save button never scrolls.
  open();
  const char* top[] = {"language_combo", "device_name_field", "autostart_switch"};
  auto off_screen = [&](const char* name) {
    const QAccessible::State state = QAccessible::queryAccessibleInterface(item(name))->state();
    // Off screen never turns into invisible; only the offscreen flag changes.
    EXPECT_FALSE(state.invisible) << name;
    return state.offscreen;
  };
  reveal("automatic_updates_switch");
  for (const char* name : top) {
    // The item's bottom edge in scene coordinates is above 0, so none of it shows.
    EXPECT_LT(item(name)->mapToScene({0, item(name)->height()}).y(), 0) << name << " lies above the window";
    EXPECT_TRUE(off_screen(name)) << name;
  }
  EXPECT_FALSE(off_screen("automatic_updates_switch"));
  EXPECT_FALSE(off_screen("save_button"));
  reveal("language_combo");
  // Revealing the top row brings all three back on screen.
  for (const char* name : top) EXPECT_FALSE(off_screen(name)) << name;
}

// Tab and Shift+Tab carry the view along, all the way round the focus
// chain: every control that takes the focus stands wholly in the visible
// area (the scroll area's for the content column, the window's for the
// footer), and assistive technology finds it focused and on screen. A focus
// that assistive technology moves is followed the same way.
TEST_F(SettingsWindowTest, TheFocusedControlIsScrolledIntoView) {
  // pin_enabled adds the PIN field, one of the 18 focus stops expected below.
  open();
  set("pin_enabled", true);
  const QRectF area = scene_rect(item("scroll_area"));
  const QRectF whole(QPointF(0, 0), window->size());
  // The control whose key handler, or itself, has the focus: the nearest item that has an element.
  auto focused_control = [&] {
    // Walks up from the active focus item until one has an accessible interface. A focused inner
    // editor thus counts as its control.
    QQuickItem* control = window->activeFocusItem();
    while (control && !QAccessible::queryAccessibleInterface(control)) control = control->parentItem();
    return control;
  };
  auto in_view = [&](QQuickItem* control) {
    const QAccessible::State state = QAccessible::queryAccessibleInterface(control)->state();
    EXPECT_TRUE(state.focused && !state.offscreen && !state.invisible) << control->objectName().toStdString();
    // Controls inside the scroll area must lie within its scene rectangle, and footer controls
    // within the whole window.
    return (item("scroll_area")->isAncestorOf(control) ? area : whole).contains(scene_rect(control));
  };
  struct Way {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  // Each direction starts from wherever the focus stood after the previous one.
  for (const Way way : {Way{Qt::Key_Tab, Qt::NoModifier}, Way{Qt::Key_Backtab, Qt::ShiftModifier}}) {
    std::vector<std::string> visited;
    // At most 40 steps, more than the 18 expected, so one full cycle ends at the first repeated
    // name.
    for (int step = 0; step < 40; ++step) {
      QTest::keyClick(window, way.key, way.modifiers);
      settle(20);
      QQuickItem* control = focused_control();
      ASSERT_NE(control, nullptr) << step;
      const std::string name = control->objectName().toStdString();
      if (std::find(visited.begin(), visited.end(), name) != visited.end()) break;
      visited.push_back(name);
      EXPECT_TRUE(in_view(control)) << name << " after " << (way.key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
    }
    // Counts distinct objectNames visited before the first repeat.
    EXPECT_EQ(visited.size(), 18u) << "the whole chain, PIN field, instructions and footer included";
  }

  // The view is moved to the bottom first, so the device name field is out of view when assistive
  // technology focuses it.
  reveal("instructions_button");
  QAccessibleInterface* name = QAccessible::queryAccessibleInterface(item("device_name_field"));
  name->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
  settle(20);
  EXPECT_EQ(focused_control(), item("device_name_field"));
  EXPECT_TRUE(in_view(item("device_name_field"))) << "set by assistive technology";
}

// The view is the user's to scroll: a focus that comes back with the
// window, or that a press gives, does not move it. A wheel takes the focused
// name field out of view; after another window has had the focus, the view
// stands where the wheel left it, the field focused again.
TEST_F(SettingsWindowTest, TheFocusComingBackWithTheWindowLeavesTheViewWhereTheUserScrolledIt) {
  // The name field is clicked at the top of the view, then three wheel notches scroll it out.
  // After leaving and re-activating the window, the view and the focus are unchanged.
  open();
  click(window, item("device_name_field"));
  ASSERT_TRUE(item("device_name_field")->hasActiveFocus());
  const QPointF over = scene_rect(item("scroll_area")).center();
  // Three notches, 50 ms apart: the view takes its speed from their times.
  QElapsedTimer clock;
  clock.start();
  for (int notch = 0; notch < 3; ++notch) {
    // −120 is one standard wheel notch; the sign gives the direction.
    QWheelEvent wheel(over, window->mapToGlobal(over), {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    // Timestamps follow real elapsed time, so successive notches carry their roughly 50 ms
    // spacing.
    wheel.setTimestamp(ulong(1000 + clock.elapsed()));
    QCoreApplication::sendEvent(window, &wheel);
    settle(50);
  }
  // The flick the wheel started has ended: on a loaded machine a frame can
  // come later than a still position alone would tell.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const qreal before = scrolled();
    settle(100);
    // Settles only when the flickable reports not moving and the position held still for 100 ms.
    // qWaitFor's default timeout bounds the wait.
    return !flickable()->property("moving").toBool() && scrolled() == before;
  }));
  const qreal position = scrolled();
  // The field's bottom lies above the scroll area's top, so it is wholly out of view. The position
  // is printed on failure.
  ASSERT_LT(scene_rect(item("device_name_field")).bottom(), scene_rect(item("scroll_area")).top()) << position;

  QQuickWindow other;
  other.resize(200, 100);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  // Focus goes to another window and back before the checks.
  activate(&other);
  activate(window);
  settle(100);
  EXPECT_TRUE(item("device_name_field")->hasActiveFocus());
  EXPECT_EQ(scrolled(), position);
}

// A press on the few pixels of a control that show at the view's bottom
// edge acts on that control: the view stays, so a hand's pixel of movement
// between press and release still ends on it.
TEST_F(SettingsWindowTest, APressOnAHalfHiddenControlActsOnIt) {
  // Each case pairs a control with the check that shows it acted.
  open();
  const struct {
    const char* control;
    std::function<bool()> acted;
  } cases[] = {{"diagnostics_button", [&] { return raised["open_diagnostics"] == 1; }},
               {"classic_receiver_switch", [&] { return settings->property("classic_receiver").toBool(); }}};
  for (const auto& [control, acted] : cases) {
    // A from_top of the view height minus 4 puts the control's top 4 px above the view's bottom.
    // For a 660 view it starts at 656.
    reveal(control, flickable()->height() - 4);
    const QRectF shown = scene_rect(item(control)).intersected(scene_rect(item("scroll_area")));
    // Guards the setup: clamping in reveal() could otherwise leave more or less of the control
    // showing.
    ASSERT_EQ(shown.height(), 4) << control;
    const qreal position = scrolled();
    // The press is 2 px above the strip's bottom. Move and release shift it 1 px right, a small
    // drag that must neither scroll nor cancel the press.
    const QPoint pressed(int(shown.center().x()), int(shown.bottom()) - 2);
    QTest::mousePress(window, Qt::LeftButton, {}, pressed);
    QTest::mouseMove(window, pressed + QPoint(1, 0));
    QTest::mouseRelease(window, Qt::LeftButton, {}, pressed + QPoint(1, 0));
    settle(50);
    EXPECT_EQ(scrolled(), position) << control;
    EXPECT_TRUE(acted()) << control;
  }
}

// Closing asks the application, whose answer decides. A handler may release the whole component
// from inside a callback.
TEST_F(SettingsWindowTest, LeavingIsTheApplicationsAnswer) {
  open();
  int close_requests = 0;
  // The handler keeps the window shown and counts requests.
  settings->on_close_requested([&] {
    ++close_requests;
    return vantorel::ui::CloseResponse::KeepShown;
  });
  window->close();
  settle(50);
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(window->isVisible()) << "the close request goes to the application only";

  // A save handler that releases the window inside the callback.
  QPointer<QQuickWindow> released = window;
  // The save handler releases the component while its own callback is running.
  settings->on("save", [this] { settings.reset(); });
  click(window, item("save_button"));
  EXPECT_EQ(settings, nullptr);
  // The window is watched through a QPointer, which becomes null once the window has been
  // destroyed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return released.isNull(); }, 3000)) << "torn down once the callback returned";
}

// Takes top and bottom screenshots for each language at both sizes, then one pair with every
// conditional part shown at once.
TEST_F(SettingsWindowTest, ScreenshotsInBothLanguagesAtBothSizes) {
  for (const bool english : {false, true}) {
    open(english);
    set("version_text", QStringLiteral("Version 0.4.2"));
    set("device_name", QStringLiteral("Büro-PC"));
    set("network_status", QString::fromStdString(tr("Firewall-Freigabe aktiv. iPhone und iPad können verbinden.")));
    set("network_status_kind", 1);
    // The language code becomes the suffix of each screenshot name.
    const QString language = english ? QStringLiteral("en") : QStringLiteral("de");
    for (const QSize size : {QSize(664, 760), QSize(600, 560)}) {
      resize(size.width(), size.height());
      const QString name = QStringLiteral("settings_%1x%2_").arg(size.width()).arg(size.height());
      // The top of the content is revealed for the first screenshot and the instructions button
      // for the second.
      reveal("language_combo");
      save_screenshot(window, name + QStringLiteral("top_") + language);
      reveal("instructions_button");
      save_screenshot(window, name + QStringLiteral("bottom_") + language);
    }
    // The window is hidden so the next open() shows it again in the other language.
    window->hide();
  }
  // Everything that comes and goes at once.
  open();
  // The window is set back to 664×760, since the loop ended at the minimum size.
  resize(664, 760);
  set("pin_enabled", true);
  set("pin", QStringLiteral("1234"));
  set("show_instructions", true);
  set("network_status_kind", 2);
  set("network_status", QStringLiteral("Firewall-Freigabe fehlt. Über „Firewall einrichten“ freigeben."));
  set("update_message", QStringLiteral("Nach Updates suchen …"));
  set("update_check_enabled", false);
  set("message", QStringLiteral("PIN: vier Ziffern von 0001 bis 9999, oder für einen zufälligen Code leer lassen."));
  // These two screenshots show the PIN field and the how-to, each scrolled into view.
  reveal("pin_field");
  save_screenshot(window, "settings_664x760_pin_de");
  reveal("NotificationsHowto");
  save_screenshot(window, "settings_664x760_howto_de");
}

}  // namespace
}  // namespace apptest
