// The main window as the user sees it: its cells, the video area it reports,
// its banners' buttons, its keys, what assistive technology reads and the
// application's texts shown as written.
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>

#include "app_test_support.h"

namespace apptest {
namespace {

// Fixture over StartedAppTest that reads the root window's properties, sets them through the
// application's main_window so the QML side sees them, and counts the callbacks the window raises
// from its buttons and keys.
class MainWindowTest : public StartedAppTest {
 protected:
  // A property the window does not have converts to 0, so a misspelt name reads as a zero position
  // or size.
  qreal number(const char* name) const { return window->property(name).toReal(); }
  // A part counts as present only when the found element's item property holds an object, so a
  // conditional part that is not shown reads as absent.
  bool exists(const char* part) const { return find(window, part)->property("item").value<QObject*>() != nullptr; }
  void set(const char* name, const QVariant& value) {
    // Setting goes through the application's window object and must succeed; a failure stops the
    // test and names the property.
    ASSERT_TRUE(app->main_window->set_property(name, value)) << name;
    // The pause lets bindings and layout catch up before the caller reads positions or sizes.
    settle(50);
  }
  // Counts the raises of every callback of the window.
  void count_callbacks() {
    // The map sits behind a shared_ptr because each handler captures it by value, so it outlives
    // this method and is shared with the counters member.
    auto counts = std::make_shared<std::map<std::string, int>>();
    // restart_receiver is counted too, although no button used here raises it, so a test can check
    // that it stays at zero.
    for (const char* name : {"dismiss_hint", "run_hint_action", "install_update", "dismiss_update", "exit_fullscreen",
                             "open_settings", "open_diagnostics", "toggle_fullscreen", "restart_receiver"}) {
      // The name is copied into a std::string so that each handler owns the key it increments.
      std::string callback = name;
      app->main_window->on(name, [counts, callback] { ++(*counts)[callback]; });
    }
    counters = counts;
  }
  // A callback that never fired has no entry, because operator[] inserts only on the first raise,
  // so this returns 0 for it; count_callbacks must run first, or counters is null.
  int raised(const std::string& name) const { return counters->count(name) ? counters->at(name) : 0; }
  // Both banners, the PIN line and a notice, as the application shows them.
  void show_every_cell() {
    // The values go into the application state rather than into window properties, so sync_ui is
    // needed to push them to the window.
    app->hint = UiMessage{"Der Logordner konnte nicht geöffnet werden.", {}};
    app->update.notice_visible = true;
    app->update.message = "Updates sind nur in der installierten Version verfügbar.";
    app->notice = UiMessage{"Screenshot gespeichert", {}};
    app->pin = "4821";
    sync_ui(*app);
    settle(50);
  }
  // The button whose key-focus area has the focus.
  std::string focused_button() const {
    QQuickItem* focus = window->activeFocusItem();
    // The focused item is the button's inner focus area, so its parent's objectName names the
    // button; the result is an empty string when nothing has focus or the focus item has no
    // parent.
    return focus && focus->parentItem() ? focus->parentItem()->objectName().toStdString() : std::string();
  }
  // The text element that shows a cell, a conditional part or a button.
  QQuickItem* shown_text(const char* name) const {
    QQuickItem* found = find(window, name);
    // When the element holds a loaded item, the search continues inside that item.
    if (auto* loaded = found->property("item").value<QQuickItem*>()) found = loaded;
    if (found->inherits("QQuickText")) return found;
    // findChildren searches recursively, so the first QQuickText anywhere below the element is
    // taken.
    for (auto* inner : found->findChildren<QQuickItem*>())
      if (inner->inherits("QQuickText")) return inner;
    // Callers ASSERT on the result, because they dereference it next.
    return nullptr;
  }

  // Null until count_callbacks runs.
  std::shared_ptr<std::map<std::string, int>> counters;
};

TEST_F(MainWindowTest, DefaultsShowTheMainPageOverTheWholeContentArea) {
  EXPECT_EQ(window->title(), QStringLiteral("Vantorel"));
  EXPECT_EQ(window->minimumSize(), QSize(720, 480));
  EXPECT_EQ(window->size(), QSize(1008, 672));
  EXPECT_FALSE(window->icon().isNull());
  EXPECT_FALSE(exists("hint_banner"));
  EXPECT_FALSE(exists("update_banner"));
  EXPECT_FALSE(exists("notice_toast"));
  EXPECT_TRUE(exists("main_page"));
  EXPECT_FALSE(exists("pin_code"));
  // With no banner, notice or PIN shown, the video area is the whole 1008 x 672 content area at
  // the origin.
  EXPECT_EQ(number("video_x"), 0);
  EXPECT_EQ(number("video_y"), 0);
  EXPECT_EQ(number("video_width"), 1008);
  EXPECT_EQ(number("video_height"), 672);
  EXPECT_EQ(window->property("status_text").toString(), QStringLiteral("Startet"));
  EXPECT_TRUE(same_colour(window->property("status_color").value<QColor>(), "#A0A0A0"));
  EXPECT_TRUE(same_colour(pixel(window, {5, 300}), "#1C1C1C"));

  // The settings button sits at the column's right edge, the icon in the middle.
  QQuickItem* settings = find(window, "settings_button");
  // Expected top-left x is 1008 - 32 - 40 = 936, with y at 16.
  EXPECT_EQ(settings->mapToScene({0, 0}), QPointF(1008 - 32 - 40, 16));
  QQuickItem* icon = find(window, "mirroring_icon");
  // Expected x is 32 + (1008 - 64 - 48) / 2 = 32 + 448 = 480.
  EXPECT_EQ(icon->mapToScene({0, 0}).x(), 32 + (1008 - 64 - 48) / 2.0);
  save_screenshot(window, "main_window_default_de");

  // At the minimum size the video area follows the window, and the settings button moves to 720 -
  // 32 - 40 = 648.
  window->resize(720, 480);
  settle();
  EXPECT_EQ(number("video_width"), 720);
  EXPECT_EQ(number("video_height"), 480);
  EXPECT_EQ(settings->mapToScene({0, 0}).x(), 720 - 32 - 40);
  save_screenshot(window, "main_window_minimum_de");
}

TEST_F(MainWindowTest, BannersAndNoticeTakeTheirCellsFromTheVideoArea) {
  set("hint_text", "Der Empfänger ist unerwartet beendet worden.");
  set("hint_action_text", "Neu starten");
  set("hint_visible", true);
  QQuickItem* hint = find(window, "hint_banner");
  // A one-line hint gives a 56 px banner, and the video area starts below it.
  EXPECT_EQ(hint->height(), 56);
  EXPECT_EQ(number("video_y"), 56);
  EXPECT_EQ(number("video_height"), 672 - 56);
  EXPECT_EQ(find(window, "hint_action")->height(), 40);

  set("update_text", "Update bereit (v0.5.0)");
  set("update_banner_visible", true);
  QQuickItem* update = find(window, "update_banner");
  // The update banner's height is read back rather than fixed; only its lower bound is checked,
  // and the expectations below use the measured value.
  const qreal update_height = update->height();
  EXPECT_GE(update_height, 52);
  EXPECT_EQ(update->y(), 56) << "the update banner lies under the hint banner";
  EXPECT_EQ(number("video_y"), 56 + update_height);

  set("notice_text", "Screenshot gespeichert");
  QQuickItem* notice = find(window, "notice_toast");
  EXPECT_EQ(notice->height(), 32);
  // The toast sits at the bottom: y = 672 - 32 = 640.
  EXPECT_EQ(notice->y(), 672 - 32);
  // The video area loses height at both ends, to the banners above and the toast below.
  EXPECT_EQ(number("video_height"), 672 - 56 - update_height - 32);
  save_screenshot(window, "main_window_banners_notice_de");

  // A message that wraps onto several lines makes the banner as high, and
  // its buttons grow with it.
  const qreal one_line = find(window, "hint_message")->property("contentHeight").toReal();
  set("hint_text", QString("Sehr lange Fehlermeldung ").repeated(20));
  const qreal lines = find(window, "hint_message")->property("contentHeight").toReal();
  // The long text must wrap to at least three lines, with 3 px of slack.
  EXPECT_GE(lines, 3 * one_line - 3);
  // The banner is the text height plus 16, and the action button takes the full text height.
  EXPECT_EQ(hint->height(), lines + 16);
  EXPECT_EQ(find(window, "hint_action")->height(), lines);
  EXPECT_EQ(number("video_y"), lines + 16 + update_height);

  set("hint_visible", false);
  set("update_banner_visible", false);
  set("notice_text", "");
  EXPECT_EQ(number("video_y"), 0);
  EXPECT_EQ(number("video_height"), 672);

  // A notice longer than the window stays one 32 px line.
  set("notice_text", QString("Klassischer Empfänger wird verwendet ").repeated(10));
  // The long notice does not wrap; the toast keeps its fixed height.
  EXPECT_EQ(find(window, "notice_toast")->height(), 32);
}

TEST_F(MainWindowTest, BannerButtonsRaiseTheirCallbacks) {
  count_callbacks();
  set("hint_visible", true);
  set("hint_action_text", "Firewall einrichten");
  set("update_banner_visible", true);
  set("update_text", "Update verfügbar (v0.5.0)");
  const struct {
    const char* button;
    const char* callback;
  } cases[] = {
      {"hint_diagnose", "open_diagnostics"},
      {"hint_action", "run_hint_action"},
      {"hint_close", "dismiss_hint"},
      {"update_later", "dismiss_update"},
  };
  // Each button is distinct and clicked once, so each callback must read exactly 1.
  for (const auto& c : cases) {
    click(window, find(window, c.button));
    EXPECT_EQ(raised(c.callback), 1) << c.button;
  }
  EXPECT_TRUE(exists("hint_banner")) << "the banner goes only when the application clears the hint";

  // A disabled "Jetzt installieren" raises nothing.
  click(window, find(window, "update_install"));
  EXPECT_EQ(raised("install_update"), 0);
  set("update_install_enabled", true);
  click(window, find(window, "update_install"));
  EXPECT_EQ(raised("install_update"), 1);
  set("update_dismiss_enabled", false);
  click(window, find(window, "update_later"));
  EXPECT_EQ(raised("dismiss_update"), 1);
  // None of the clicks above may raise a restart.
  EXPECT_EQ(raised("restart_receiver"), 0);
}

TEST_F(MainWindowTest, AssistiveTechnologyReadsTheCellsTopDownAndEachBannerLeftToRight) {
  show_every_cell();
  // Each button with a label is read twice, once as the button and once as its label text; the
  // close button has only its accessible name.
  const std::vector<std::string> german = {
      "text: Der Logordner konnte nicht geöffnet werden.",
      "button: Diagnose", "text: Diagnose", "button: Neu starten", "text: Neu starten", "button: Hinweis schließen",
      "text: Updates sind nur in der installierten Version verfügbar.",
      "button: Jetzt installieren [disabled]", "text: Jetzt installieren", "button: Später", "text: Später",
      "button: Einstellungen", "text: Kontrollzentrum → Bildschirmsynchronisierung → Vantorel", "text: Startet",
      "text: Code: 4821",
      "text: Screenshot gespeichert"};
  const std::vector<std::string> english = {
      "text: The log folder could not be opened.",
      "button: Diagnostics", "text: Diagnostics", "button: Restart", "text: Restart", "button: Dismiss notification",
      "text: Updates are only available in the installed version.",
      "button: Install now [disabled]", "text: Install now", "button: Later", "text: Later",
      "button: Settings", "text: Control Center → Screen Mirroring → Vantorel", "text: Starting",
      "text: Code: 4821",
      "text: Screenshot saved"};
  EXPECT_EQ(accessible_elements(window), german);
  // The order must stay the same after the language switch; only the texts change.
  set_language(*app, "en");
  settle(50);
  EXPECT_EQ(accessible_elements(window), english);
}

TEST_F(MainWindowTest, TabRunsThroughTheBannersButtonsLeftToRight) {
  set("hint_visible", true);
  set("hint_action_text", "Neu starten");
  set("update_banner_visible", true);
  set("update_install_enabled", true);
  // Activation gives the window keyboard focus, so the Tab presses reach it.
  activate(window);
  // hint_close is not in the chain, since hint_action is followed by update_install; a Tab after
  // update_later wraps around to hint_diagnose, and Shift+Tab from there wraps back.
  const std::vector<std::pair<Qt::Key, const char*>> steps = {
      {Qt::Key_Tab, "hint_diagnose"}, {Qt::Key_Tab, "hint_action"},   {Qt::Key_Tab, "update_install"},
      {Qt::Key_Tab, "update_later"},  {Qt::Key_Tab, "hint_diagnose"}, {Qt::Key_Backtab, "update_later"}};
  for (const auto& [k, button] : steps) {
    key(window, k);
    EXPECT_EQ(focused_button(), button) << (k == Qt::Key_Tab ? "Tab" : "Shift+Tab");
  }
  // A disabled button is passed over.
  set("update_install_enabled", false);
  // Starting from update_later, Shift+Tab skips the now-disabled update_install.
  key(window, Qt::Key_Backtab);
  EXPECT_EQ(focused_button(), "hint_action");
}

TEST_F(MainWindowTest, TheApplicationsTextsShowAsWrittenNotAsMarkup) {
  // A device name may hold angle brackets; the connect hint names it.
  app->settings.name = "<b>Büro";
  // The device name reaches the window only through sync_ui.
  sync_ui(*app);
  set("hint_visible", true);
  set("update_banner_visible", true);
  const struct {
    const char* property;
    const char* text;
    const char* element;
  } cases[] = {
      {"status_text", "<i>Bereit</i>", "status_line"},
      {"pin_text", "Code: <u>4821</u>", "pin_code"},
      {"hint_text", "<b>Büro</b> antwortet nicht", "hint_message"},
      {"hint_action_text", "<b>Neu</b> starten", "hint_action"},
      {"update_text", "Update <font color=\"red\">bereit</font>", "update_message"},
      {"notice_text", "Screenshot <br>gespeichert", "notice_toast"},
  };
  // All texts are set before any check, so each element is checked with every other text in place.
  for (const auto& c : cases) set(c.property, QString::fromUtf8(c.text));
  QQuickItem* hint = shown_text("connect_hint");
  // The connect hint puts the device name, with its bracket, at the end of the path.
  EXPECT_EQ(hint->property("text").toString(), QStringLiteral("Kontrollzentrum → Bildschirmsynchronisierung → <b>Büro"));
  EXPECT_TRUE(shows_as_written(hint));
  for (const auto& c : cases) {
    QQuickItem* text = shown_text(c.element);
    // An element without a text item stops the test, because the next lines dereference it.
    ASSERT_TRUE(text) << c.element;
    EXPECT_EQ(text->property("text").toString(), QString::fromUtf8(c.text)) << c.element;
    EXPECT_TRUE(shows_as_written(text)) << c.element;
  }
  save_screenshot(window, "main_window_markup_as_written_de");
}

TEST_F(MainWindowTest, KeysRaiseTheirCallbacks) {
  count_callbacks();
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* callback;
  } cases[] = {
      {Qt::Key_F11, {}, "toggle_fullscreen"},
      {Qt::Key_F11, Qt::ShiftModifier, "toggle_fullscreen"},
      {Qt::Key_F11, Qt::ControlModifier, "toggle_fullscreen"},
      {Qt::Key_Escape, {}, "exit_fullscreen"},
      {Qt::Key_Escape, Qt::AltModifier, "exit_fullscreen"},
      {Qt::Key_Comma, Qt::ControlModifier, "open_settings"},
  };
  // Ends at the number of cases, 6, since each case raises exactly one callback.
  int expected_total = 0;
  for (const auto& c : cases) {
    // The count is read before each press because F11 and Escape each appear in several cases.
    const int before = raised(c.callback);
    key(window, c.key, c.modifiers);
    EXPECT_EQ(raised(c.callback), before + 1) << c.callback << " " << c.key;
    ++expected_total;
  }
  // Neither of these two presses may add to the total.
  key(window, Qt::Key_Comma);
  key(window, Qt::Key_A, Qt::ControlModifier);
  int total = 0;
  // The sum runs over every callback, so a raise of any wrong callback also shows up.
  for (const auto& [name, count] : *counters) total += count;
  EXPECT_EQ(total, expected_total) << "',' without Control and other keys raise nothing";

  // After a button took the focus the shortcuts still reach the window.
  click(window, find(window, "settings_button"));
  // 2: one raise from Ctrl+, above and one from this click.
  EXPECT_EQ(raised("open_settings"), 2);
  set("hint_visible", true);
  click(window, find(window, "hint_diagnose"));
  key(window, Qt::Key_F11);
  // toggle_fullscreen was raised three times by the cases, so the F11 press after the button took
  // focus makes 4.
  EXPECT_EQ(raised("toggle_fullscreen"), 4);
}

TEST_F(MainWindowTest, ConnectedBlackensTheContentAndDropsThePage) {
  set("pin_text", "Code: 4821");
  EXPECT_TRUE(exists("pin_code"));
  save_screenshot(window, "main_window_pin_de");
  set("pin_text", "");
  EXPECT_FALSE(exists("pin_code"));

  set("connected", true);
  EXPECT_FALSE(exists("main_page"));
  // While connected, the content area is black where the page was.
  EXPECT_TRUE(same_colour(pixel(window, {500, 300}), "#000000"));
  set("notice_text", "Screenshot gespeichert");
  // Only the toast takes a cell while connected: 672 - 32 = 640.
  EXPECT_EQ(number("video_height"), 672 - 32);
  save_screenshot(window, "main_window_connected_notice_de");
  set("onboarding_visible", true);
  set("connected", false);
  // The page stays hidden after disconnecting while onboarding is visible, and it returns only
  // once onboarding is hidden.
  EXPECT_FALSE(exists("main_page")) << "the page gives way to the setup wizard";
  set("onboarding_visible", false);
  EXPECT_TRUE(exists("main_page"));
  EXPECT_TRUE(same_colour(pixel(window, {500, 100}), "#1C1C1C"));
}

}  // namespace
}  // namespace apptest
