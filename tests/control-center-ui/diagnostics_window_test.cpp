// The diagnostics window as the application opens it: modal over its owner,
// one at a time, closed by its button and its close request, its log view
// kept current by the tick with the log's caret and selection on their
// entries, the caret shown while the log has the focus, its texts following
// the language, and its layout at the default and the minimum size.
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "app_test_support.h"
#include "diagnostics.h"
#include "fake_firewall.h"
#include "firewall/firewall_backend.h"
#include "logging.h"
#include "tick.h"

namespace apptest {
namespace {

// The German title, used to count open diagnostics windows and to check that switching back to
// German restores it.
const QString kTitle = QStringLiteral("Diagnose & Hilfe · Vantorel");

// The fake firewall is a member, so it is constructed before SetUp builds and starts the
// application.
class DiagnosticsWindowTest : public StartedAppTest {
 protected:
  void SetUp() override {
    StartedAppTest::SetUp();
    // The start's own check has reported; the tests watch the checks that
    // the window starts.
    start_checks = firewall->checks();
    // A known status text, so wait_quiet can tell when the window's own check has replaced it.
    app->info = UiMessage{initial_info, {}};
    // Pushes the new info to the windows before any test opens one.
    sync_ui(*app);
  }
  // Opens the window the way the user does, through the hint banner's
  // "Diagnose", and waits until it is attached to the main window.
  QQuickWindow* open_from_hint() {
    app->hint = UiMessage{"Der Empfänger wurde unerwartet beendet. Bitte Diagnose prüfen oder neu starten.", {}};
    sync_ui(*app);
    // Lets the banner with its "Diagnose" button lay out before the click.
    settle(50);
    click(window, find(window, "hint_diagnose"));
    return wait_attached();
  }
  QQuickWindow* wait_attached() {
    // EXPECT rather than ASSERT because the helper returns a value; callers check for nullptr.
    EXPECT_TRUE(app->diagnostics_window);
    if (!app->diagnostics_window) return nullptr;
    QQuickWindow* diagnostics = app->diagnostics_window->root();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(diagnostics));
    // The window counts as attached once the top entry of the modal stack is marked so, within 5
    // s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->modal_stack.empty() && app->modal_stack.back().attached; }, 5000));
    EXPECT_TRUE(has_focus(diagnostics)) << "brought to the front";
    return diagnostics;
  }
  // The firewall check that opening started has reported and the log view
  // shows every line written so far.
  void wait_quiet(QQuickWindow* diagnostics) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return diagnostics->property("status_text").toString() != QString::fromUtf8(initial_info); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->log_lines_shown == log_line_count(); }, 5000));
  }
  static int open_diagnostics_windows() {
    int count = 0;
    // Counts visible top-level windows with the German title, so this count is only meaningful
    // while the language is German.
    for (QWindow* w : QGuiApplication::topLevelWindows()) count += w->isVisible() && w->title() == kTitle;
    return count;
  }
  static QString text_of(QQuickWindow* w, const char* item) { return find(w, item)->property("text").toString(); }
  static QRectF scene_rect(QQuickItem* item) {
    return QRectF(item->mapToScene({0, 0}), QSizeF(item->width(), item->height()));
  }
  // Reads the native enabled state, which a modal child turns off on its owner.
  bool main_takes_input() const { return win::is_window_enabled(*window); }

  const char* initial_info = "Windows fragt zum Einrichten nach Administratorrechten.";
  InstalledFakeFirewall firewall;
  // How many checks the fake had seen when SetUp ran; tests compare later counts against it.
  int start_checks = 0;
};

TEST_F(DiagnosticsWindowTest, DiagnoseOpensOneModalWindowUntilItIsClosed) {
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(open_diagnostics_windows(), 1);
  EXPECT_FALSE(main_takes_input());
  // The X11 window id of the diagnostics window, needed for the property reads below.
  const auto handle = win::native_window_handle(*diagnostics);
  ASSERT_TRUE(handle);
  // The diagnostics window is transient for the main window on the X11 side.
  EXPECT_EQ(x11_transient_for(*handle), *app->main_hwnd);
  EXPECT_EQ(x11_property(*handle, "_GTK_THEME_VARIANT"), "dark");
  EXPECT_TRUE(window->property("hint_visible").toBool()) << "the hint stays";

  // A second request only raises the open window.
  activate(window);
  open_diagnosis_window(app);
  EXPECT_TRUE(has_focus(diagnostics));
  EXPECT_EQ(app->diagnostics_window->root(), diagnostics);
  EXPECT_EQ(open_diagnostics_windows(), 1);
  // The second request pushed no second entry.
  EXPECT_EQ(app->modal_stack.size(), 1u);

  // "Schließen" releases the window and gives the main window back.
  QPointer<QQuickWindow> closed = diagnostics;
  click(diagnostics, find(diagnostics, "close_button"));
  // The release happens during the click itself: the window pointer and the stack entry are gone
  // at once.
  EXPECT_FALSE(app->diagnostics_window);
  EXPECT_TRUE(app->modal_stack.empty());
  EXPECT_TRUE(main_takes_input());
  EXPECT_TRUE(has_focus(window));
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 3000)) << "the window is torn down";

  // The title bar's close button does the same.
  open_diagnosis_window(app);
  diagnostics = wait_attached();
  ASSERT_TRUE(diagnostics);
  EXPECT_FALSE(main_takes_input());
  closed = diagnostics;
  // A close request, as the title bar's button sends it, takes the same release path.
  diagnostics->close();
  EXPECT_FALSE(app->diagnostics_window);
  EXPECT_TRUE(app->modal_stack.empty());
  EXPECT_TRUE(main_takes_input());
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 3000));
  EXPECT_EQ(open_diagnostics_windows(), 0);
  close_diagnosis_window(*app);  // nothing open: nothing happens
  EXPECT_TRUE(main_takes_input());
}

TEST_F(DiagnosticsWindowTest, OpenedOverTheSettingsWindowItHoldsThatOne) {
  // A stand-in settings window on the stack, as its opener leaves it.
  auto built = vantorel::ui::UiComponent::create(*app->engine, QUrl("qrc:/Vantorel/AppTest/OwnedWindow.qml"));
  ASSERT_TRUE(built.ok());
  app->settings_window = std::move(built.value());
  QQuickWindow* settings = app->settings_window->root();
  settings->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
  // Pushed unattached, then attach_owned_windows marks it and records its handle, as its opener
  // would.
  app->modal_stack.push_back(ModalEntry{ModalEntry::Kind::Settings, false, std::nullopt});
  attach_owned_windows(*app);
  ASSERT_TRUE(app->modal_stack[0].attached);

  open_diagnosis_window(app);
  QQuickWindow* diagnostics = wait_attached();
  ASSERT_TRUE(diagnostics);
  // The second stack entry, the diagnostics window, is transient for the first, the settings
  // window.
  EXPECT_EQ(x11_transient_for(*app->modal_stack[1].handle), *app->modal_stack[0].handle);
  EXPECT_FALSE(win::is_window_enabled(*settings));
  click(settings, find(settings, "button"));
  // The disabled settings window does not register the click.
  EXPECT_EQ(settings->property("clicks").toInt(), 0);

  close_diagnosis_window(*app);
  EXPECT_TRUE(win::is_window_enabled(*settings));
  // Closing the diagnostics window re-enables only the window directly below it on the stack.
  EXPECT_FALSE(main_takes_input()) << "still held by the settings window";
  EXPECT_TRUE(has_focus(settings));
}

TEST_F(DiagnosticsWindowTest, TheTickPutsNewLogLinesOnTopOnlyWhenThereAreAny) {
  log_line("Eintrag vor dem Öffnen");
  // The check that opening starts reports with a log line of its own: held
  // until the window's first text is compared.
  firewall->hold_checks(true);
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  // The window's first text is exactly the log as it stood, newest first.
  EXPECT_EQ(diagnostics->property("log_text").toString().toStdString(), log_snapshot());
  firewall->hold_checks(false);
  wait_quiet(diagnostics);

  // Counts each change of log_text from here on.
  QSignalSpy rewrites(diagnostics, SIGNAL(log_textChanged()));
  const std::uint64_t lines = log_line_count();
  // Three ticks with no new line must leave the text untouched.
  for (int i = 0; i < 3; ++i) tick(*app);
  settle(300);
  // Any extra line, such as a late check report, would make the rewrite count below meaningless.
  ASSERT_EQ(log_line_count(), lines) << "nothing else may log during this test";
  EXPECT_EQ(rewrites.count(), 0) << "no new line, no rewrite";

  log_line("Neuer Eintrag für die Diagnose");
  tick(*app);
  const QString text = diagnostics->property("log_text").toString();
  // The first line of the text is the newest entry.
  const QString first = text.section('\n', 0, 0);
  // The message follows the line's prefix after two spaces.
  EXPECT_TRUE(first.endsWith(QStringLiteral("  Neuer Eintrag für die Diagnose"))) << first.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Eintrag vor dem Öffnen")));
  EXPECT_EQ(rewrites.count(), 1);
  EXPECT_EQ(text_of(diagnostics, "log_text"), text) << "the view shows it";

  // A reader further down the log keeps their place when lines arrive.
  for (int i = 0; i < 200; ++i) log_line("Füllzeile " + std::to_string(i));
  tick(*app);
  settle();
  // The ScrollView's contentItem is the Flickable whose contentY is the scroll position.
  auto* flickable = qobject_cast<QQuickItem*>(find(diagnostics, "log_view")->property("contentItem").value<QObject*>());
  ASSERT_TRUE(flickable);
  ASSERT_GT(flickable->property("contentHeight").toReal(), 2 * flickable->height());
  flickable->setProperty("contentY", 400);
  settle(50);
  log_line("Eintrag beim Lesen");
  tick(*app);
  settle();
  EXPECT_TRUE(diagnostics->property("log_text").toString().section('\n', 0, 0).endsWith(QStringLiteral("Eintrag beim Lesen")));
  // Prepending the line leaves the scroll offset at 400.
  EXPECT_EQ(flickable->property("contentY").toReal(), 400) << "the view is not scrolled";

  // Closed, the window takes nothing and the counter stays where it was.
  close_diagnosis_window(*app);
  // After closing, a tick with a new line must leave the shown-line counter unchanged.
  const std::uint64_t shown = app->log_lines_shown;
  log_line("Eintrag nach dem Schließen");
  tick(*app);
  EXPECT_EQ(app->log_lines_shown, shown);
}

TEST_F(DiagnosticsWindowTest, ACaretFurtherDownStaysOnItsCharacterWhenLinesArrive) {
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  wait_quiet(diagnostics);
  for (int i = 0; i < 200; ++i) log_line("Füllzeile " + std::to_string(i));
  tick(*app);
  settle();
  QQuickItem* log = find(diagnostics, "log_text");
  auto* flickable = qobject_cast<QQuickItem*>(find(diagnostics, "log_view")->property("contentItem").value<QObject*>());
  ASSERT_TRUE(flickable);
  const auto caret = [&] { return log->property("cursorPosition").toInt(); };
  const auto caret_in_view = [&] {
    // The caret's distance from the top of the visible area: its y in the text minus the scroll
    // offset.
    return log->property("cursorRectangle").toRectF().y() - flickable->property("contentY").toReal();
  };
  const auto caret_on = [&](const QString& entry) {
    // Puts the caret three characters into the first occurrence of the entry, which lets the check
    // below find the entry again from the caret.
    log->setProperty("cursorPosition", log->property("text").toString().indexOf(entry) + 3);
    settle(50);
  };
  const QString entry = QStringLiteral("Füllzeile 100");

  // Three characters into an entry half-way down, the view scrolled to it.
  caret_on(entry);
  const qreal shown_at = caret_in_view();
  log_line("Eintrag beim Lesen");
  tick(*app);
  settle();
  // The caret moved with its text: three characters before it the entry still starts.
  EXPECT_EQ(log->property("text").toString().mid(caret() - 3, entry.size()), entry);
  // The view scrolled by the height of the new line, so the caret stays at the same height in the
  // viewport.
  EXPECT_EQ(caret_in_view(), shown_at) << "the caret's line stays where it was in the view";

  // Its entry gone at the bottom, the caret goes to the end.
  caret_on(QStringLiteral("Füllzeile 5\n"));
  // 500 new lines push the oldest entries out of the shown text, as the next check confirms.
  for (int i = 0; i < 500; ++i) log_line("Neue Zeile " + std::to_string(i));
  tick(*app);
  settle();
  EXPECT_FALSE(log->property("text").toString().contains(QStringLiteral("Füllzeile 5\n")));
  // With its text gone, the caret sits at the end of the text.
  EXPECT_EQ(caret(), log->property("length").toInt());
}

TEST_F(DiagnosticsWindowTest, AKeyboardSelectionStaysOnItsTextWhenLinesArrive) {
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  wait_quiet(diagnostics);
  for (int i = 0; i < 50; ++i) log_line("Füllzeile " + std::to_string(i));
  tick(*app);
  settle();
  QQuickItem* log = find(diagnostics, "log_text");
  // The log item needs the active focus to take the key presses.
  log->forceActiveFocus();
  const QString entry = QStringLiteral("Füllzeile 30");
  // Downwards from three characters into the entry, and upwards.
  for (const Qt::Key direction : {Qt::Key_Down, Qt::Key_Up}) {
    log->setProperty("cursorPosition", log->property("text").toString().indexOf(entry) + 3);
    // Two lines with Shift and one character to the right give a selection longer than the entry,
    // in either direction.
    for (int i = 0; i < 2; ++i) key(diagnostics, direction, Qt::ShiftModifier);
    key(diagnostics, Qt::Key_Right, Qt::ShiftModifier);
    settle(50);
    const QString selected = log->property("selectedText").toString();
    // Records which end the caret is on: after Shift+Up it is at the selection's start, after
    // Shift+Down at its end.
    const bool caret_first = log->property("cursorPosition") == log->property("selectionStart");
    ASSERT_GT(selected.size(), entry.size());
    log_line("Eintrag beim Markieren");
    tick(*app);
    settle();
    // The same text is still selected after a line is prepended above it.
    EXPECT_EQ(log->property("selectedText").toString(), selected) << direction;
    // The caret stays on the same end of the selection.
    EXPECT_EQ(log->property("cursorPosition") == log->property("selectionStart"), caret_first) << direction;
  }
}

TEST_F(DiagnosticsWindowTest, TheLogsCaretShowsWhileTheLogHasTheFocus) {
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  wait_quiet(diagnostics);
  QQuickItem* log = find(diagnostics, "log_text");
  log->forceActiveFocus();
  // Down then End puts the caret at the end of the second line, past its last glyph.
  key(diagnostics, Qt::Key_Down);
  key(diagnostics, Qt::Key_End);
  settle(50);
  ASSERT_GT(log->property("cursorPosition").toInt(), 0);
  // Past the end of a line, where no glyph is drawn.
  const QRectF caret = log->property("cursorRectangle").toRectF();
  const QPoint at = log->mapToScene(QPointF(caret.left(), caret.center().y())).toPoint();
  // Lightness above 128 at that spot can only come from the light caret on the dark field.
  EXPECT_GT(pixel(diagnostics, at).lightness(), 128) << "the caret shows";
  // Moving the focus to the close button takes it away from the log.
  find(diagnostics, "close_button")->forceActiveFocus();
  settle(50);
  EXPECT_LT(pixel(diagnostics, at).lightness(), 64) << "no caret without the focus";
}

TEST_F(DiagnosticsWindowTest, LanguageSwitchTranslatesTheFixedTextsAndTheReport) {
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  wait_quiet(diagnostics);
  EXPECT_EQ(diagnostics->title(), kTitle);
  // The German texts are checked by their UTF-8 byte length, not by their wording.
  EXPECT_EQ(text_of(diagnostics, "ports_text").toUtf8().size(), 174);
  EXPECT_EQ(text_of(diagnostics, "help_text").toUtf8().size(), 318);
  const QString report = diagnostics->property("network_report").toString();
  const QString log = diagnostics->property("log_text").toString();
  // The status shows the info message in the current language.
  EXPECT_EQ(diagnostics->property("status_text").toString(), QString::fromUtf8(translate_message(app->info)));
  QSignalSpy rewrites(diagnostics, SIGNAL(log_textChanged()));
  const std::uint64_t lines = log_line_count();

  set_language(*app, "en");
  EXPECT_EQ(diagnostics->title(), QStringLiteral("Diagnostics & help · Vantorel"));
  EXPECT_EQ(text_of(diagnostics, "ports_text"),
            QStringLiteral("mDNS: built into the receiver · Bonjour is not required\n"
                           "AirPlay: TCP/UDP 48000–48002 · Discovery: UDP 5353\n"
                           "Firewall rules apply only to the private local network."));
  EXPECT_EQ(text_of(diagnostics, "help_text"),
            QStringLiteral("Not listed: check the local network, Private profile, VPN, guest network and access point "
                           "isolation.\n"
                           "Black screen: try the Home Screen; protected content may be blocked.\n"
                           "No sound: check the Windows output device and volume mixer.\n"
                           "Stuttering: select 720p/30 FPS and connect the PC using Ethernet.\n"
                           "More help: see the README in the installation folder."));
  EXPECT_EQ(text_of(diagnostics, "log_caption"), QStringLiteral("Log (newest entries first)"));
  EXPECT_EQ(text_of(diagnostics, "setup_firewall_button"), QStringLiteral("Configure firewall"));
  EXPECT_EQ(text_of(diagnostics, "recheck_button"), QStringLiteral("Check again"));
  EXPECT_EQ(text_of(diagnostics, "log_folder_button"), QStringLiteral("Open log folder"));
  EXPECT_EQ(text_of(diagnostics, "close_button"), QStringLiteral("Close"));
  EXPECT_EQ(diagnostics->property("status_text").toString(), QString::fromUtf8(translate_message(app->info)));

  // The report is written anew in English; the log stays as written.
  const QString english = diagnostics->property("network_report").toString();
  EXPECT_NE(english, report);
  // The report ends one of two ways, depending on whether this machine has an active IPv4 adapter.
  EXPECT_TRUE(english.endsWith(QStringLiteral("Windows cannot reliably check the Apple device's Wi-Fi.")) ||
              english == QStringLiteral("No active IPv4 network adapter. Please connect the PC to your router."))
      << english.toStdString();
  // The switch writes no log line, and the log keeps its German text without a rewrite.
  ASSERT_EQ(log_line_count(), lines);
  EXPECT_EQ(diagnostics->property("log_text").toString(), log);
  EXPECT_EQ(rewrites.count(), 0);

  set_language(*app, "de");
  EXPECT_EQ(diagnostics->title(), kTitle);
  // Back in German, the report is exactly the one shown at first.
  EXPECT_EQ(diagnostics->property("network_report").toString(), report);
}

TEST_F(DiagnosticsWindowTest, TheApplicationsTextsShowAsWritten) {
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  wait_quiet(diagnostics);
  // Markup in the application's own texts must show as literal characters.
  ASSERT_TRUE(app->diagnostics_window->set_property("status_text", QStringLiteral("<b>Firewall</b>-Freigabe aktiv.")));
  ASSERT_TRUE(app->diagnostics_window->set_property("network_report", QStringLiteral("<i>eth0</i> 192.168.1.20")));
  settle(50);
  // The report_text item shows the network_report property.
  for (const char* name : {"status_text", "report_text"}) EXPECT_TRUE(shows_as_written(find(diagnostics, name))) << name;
}

TEST_F(DiagnosticsWindowTest, ButtonsCheckAgainAndSetUpTheFirewall) {
  firewall->set_verdict(FakeVerdict::Allowed);
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  // The check started by opening leaves firewall_check_running unset.
  EXPECT_FALSE(app->firewall_check_running) << "opening checks without the running mark";
  wait_quiet(diagnostics);
  // Opening the window ran exactly one check after the start's own.
  EXPECT_EQ(firewall->checks(), start_checks + 1);
  EXPECT_EQ(diagnostics->property("status_text").toString().toStdString(), firewall_message::kAllowed);

  firewall->set_verdict(FakeVerdict::MissingRulePublic);
  // Held, so that the click's own event processing cannot finish the check.
  firewall->hold_checks(true);
  click(diagnostics, find(diagnostics, "recheck_button"));
  // While the fake holds the check, the running mark is set.
  EXPECT_TRUE(app->firewall_check_running);
  firewall->hold_checks(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !app->firewall_check_running; }, 10000));
  EXPECT_EQ(firewall->checks(), start_checks + 2);
  EXPECT_EQ(diagnostics->property("status_text").toString().toStdString(), firewall_message::kPublicNetwork);

  // A public network without a release: the set-up also makes it private.
  click(diagnostics, find(diagnostics, "setup_firewall_button"));
  // One set-up request, with true for the public network, as the comment above describes.
  EXPECT_EQ(firewall->setup_requests(), std::vector<bool>{true});
  // Waits up to 10 s for the status the fake's set-up leads to.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return diagnostics->property("status_text").toString().toStdString() == firewall_message::kSetupNotStarted; },
      10000));
  // Neither the check nor the set-up closes the window.
  EXPECT_TRUE(app->diagnostics_window) << "the window stays open";
}

TEST_F(DiagnosticsWindowTest, LogFolderWithoutAnOpenerIsReported) {
  // No opener on the PATH (the process tests cover the one that is found).
  const std::string path = qEnvironmentVariable("PATH").toStdString();
  std::filesystem::create_directories(root / "no-tools");
  // An empty folder as the only PATH entry, with no browser variables, leaves no opener to start.
  setenv("PATH", (root / "no-tools").c_str(), 1);
  for (const char* name : {"BROWSER", "DEFAULT_BROWSER"}) unsetenv(name);
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  wait_quiet(diagnostics);
  // A known status first, so "Fehler" below can only come from the click.
  set_status(*app, "Bereit", kStatusReady);
  click(diagnostics, find(diagnostics, "log_folder_button"));
  // PATH is restored right after the click, before any ASSERT below can end the test.
  setenv("PATH", path.c_str(), 1);

  EXPECT_EQ(window->property("status_text").toString(), QStringLiteral("Fehler"));
  EXPECT_EQ(window->property("hint_text").toString(), QStringLiteral("Der Logordner konnte nicht geöffnet werden."));
  // The newest lines: the folder under the message.
  const QStringList newest = QString::fromStdString(log_snapshot()).split('\n');
  ASSERT_GE(newest.size(), 2);
  // The newest log line is the folder's path, logged after the error message.
  EXPECT_EQ(newest[0].toStdString(), log_file_path().parent_path().string());
  EXPECT_TRUE(newest[1].endsWith(QStringLiteral("  FEHLER: Der Logordner konnte nicht geöffnet werden.")))
      << newest[1].toStdString();
  EXPECT_TRUE(app->diagnostics_window) << "the window stays open";
}

TEST_F(DiagnosticsWindowTest, ColumnFillsTheWindowAtEverySize) {
  QQuickWindow* diagnostics = open_from_hint();
  ASSERT_TRUE(diagnostics);
  wait_quiet(diagnostics);
  EXPECT_FALSE(diagnostics->icon().isNull());
  // Minimum 560 × 480, no practical maximum, and a default size of 800 × 640.
  EXPECT_EQ(diagnostics->minimumSize(), QSize(560, 480));
  EXPECT_GT(diagnostics->maximumWidth(), 100000) << "no maximum";
  EXPECT_GT(diagnostics->maximumHeight(), 100000);
  EXPECT_EQ(diagnostics->size(), QSize(800, 640));

  const auto check_layout = [&](int w, int h) {
    settle();
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const char* cells[] = {"report_text", "ports_text", "button_row", "status_text",
                           "help_text",   "log_caption", "log_view",  "close_row"};
    // Eight cells stacked in one column: a 24 px margin on each side and a 16 px gap between
    // cells.
    qreal y = 24;
    qreal others = 0;
    for (const char* cell : cells) {
      const QRectF rect = scene_rect(find(diagnostics, cell));
      EXPECT_EQ(rect.x(), 24) << cell;
      EXPECT_EQ(rect.width(), w - 48) << cell;
      EXPECT_NEAR(rect.y(), y, 1) << cell;
      y = rect.bottom() + 16;
      // The heights of every cell except the log view, which takes the rest.
      if (std::string_view(cell) != "log_view") others += rect.height();
    }
    // The log view takes the height that is left, never less than none.
    EXPECT_NEAR(find(diagnostics, "log_view")->height(), std::max<qreal>(h - 48 - 112 - others, 0), 1);
    EXPECT_EQ(scene_rect(find(diagnostics, "button_row")).height(), 36);
    EXPECT_EQ(scene_rect(find(diagnostics, "close_row")).height(), 36);
    // The three buttons from the left at their minimum widths, "Schließen"
    // flush right.
    qreal x = 24;
    for (const char* button : {"setup_firewall_button", "recheck_button", "log_folder_button"}) {
      QQuickItem* item = find(diagnostics, button);
      const QRectF rect = scene_rect(item);
      EXPECT_EQ(rect.x(), x) << button;
      EXPECT_EQ(rect.width(), item->implicitWidth()) << button;
      EXPECT_EQ(rect.height(), 36) << button;
      x = rect.right() + 8;
    }
    const QRectF close = scene_rect(find(diagnostics, "close_button"));
    // The close button ends at the right margin.
    EXPECT_EQ(close.right(), w - 24);
    EXPECT_EQ(close.height(), 36);
  };
  check_layout(800, 640);

  // The view's field is the window's dark background, its text light, and
  // the scroll bar of a long log, shown while the pointer is on it, grey.
  for (int i = 0; i < 100; ++i) log_line("Zeile " + std::to_string(i) + " des Protokolls");
  tick(*app);
  QQuickItem* view = find(diagnostics, "log_view");
  const QRectF area = scene_rect(view);
  // The pointer rests 4 px inside the view's right edge, so the scroll bar shows.
  QTest::mouseMove(diagnostics, QPoint(int(area.right()) - 4, int(area.center().y())));
  settle();
  save_screenshot(diagnostics, "diagnostics_default_de");
  const QImage image = diagnostics->grabWindow();
  // A pixel near the bottom, clear of the scroll bar, shows the field's colour.
  EXPECT_TRUE(same_colour(image.pixelColor(int(area.right()) - 20, int(area.bottom()) - 3), "#1C1C1C"));
  int light = 0;
  // Counts light pixels in the top 20 rows, where the newest line is drawn, leaving out the 20 px
  // next to the scroll bar.
  for (int y = int(area.top()); y < int(area.top()) + 20; ++y)
    for (int x = int(area.left()); x < int(area.right()) - 20; ++x) light += image.pixelColor(x, y).lightness() > 180;
  EXPECT_GT(light, 20) << "the newest log line is drawn light on dark";
  int bar = 0;
  // The scroll bar lies in the view's rightmost 10 columns.
  for (int y = int(area.top()); y < int(area.bottom()); ++y)
    for (int x = int(area.right()) - 10; x < int(area.right()); ++x) {
      const int lightness = image.pixelColor(x, y).lightness();
      EXPECT_LT(lightness, 180) << "no light scroll bar at " << x << "," << y;
      // Counts pixels above 0x40 lightness; more than 50 of them mean the scroll bar is drawn.
      bar += lightness > 0x40;
      if (lightness >= 180) return;
    }
  EXPECT_GT(bar, 50) << "the scroll bar shows";

  // At the minimum size the same layout rules apply, in German and then in English.
  diagnostics->resize(560, 480);
  check_layout(560, 480);
  save_screenshot(diagnostics, "diagnostics_minimum_de");
  set_language(*app, "en");
  check_layout(560, 480);
  save_screenshot(diagnostics, "diagnostics_minimum_en");
  diagnostics->resize(800, 640);
  check_layout(800, 640);
  save_screenshot(diagnostics, "diagnostics_default_en");

  // A report longer than the window leaves the log view no height, and the
  // window keeps its size.
  app->diagnostics_window->set_property("network_report", QString("eth0: 192.168.178.20\n").repeated(30));
  settle();
  // The log view is squeezed to no height, and the window does not grow.
  EXPECT_EQ(find(diagnostics, "log_view")->height(), 0);
  EXPECT_EQ(diagnostics->size(), QSize(800, 640));
}

}  // namespace
}  // namespace apptest
