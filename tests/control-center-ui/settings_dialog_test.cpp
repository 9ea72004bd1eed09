// The settings window as the application runs it: opened modal from the main
// window, its entries validated, saved and applied, its language a preview
// until saved, a diagnostics window over it, and failures of the save.
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

#include "app_test_support.h"
#include "diagnostics.h"
#include "fake_firewall.h"
#include "logging.h"
#include "settings_dialog.h"
#include "unicode.h"
#include "updates/update_state.h"

namespace apptest {
namespace {

// Expected German rejection text for an invalid device name.
const std::string kNameMessageDe =
    "Bitte einen Gerätenamen ohne Punkte, Schrägstriche oder Steuerzeichen eingeben (maximal 48 UTF-8-Bytes).";
// Expected German rejection text for an invalid PIN.
const std::string kPinMessageDe = "PIN: vier Ziffern von 0001 bis 9999, oder für einen zufälligen Code leer lassen.";

// Pixel equality; a failure names the first pixel that differs.
::testing::AssertionResult same_pixels(const QImage& actual, const QImage& expected) {
  // Sizes are compared first, so the pixel loop never reads outside either image.
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << "size " << actual.width() << "x" << actual.height() << ", expected "
                                         << expected.width() << "x" << expected.height();
  // The scan runs row by row and reports only the first differing pixel; QImage::pixel compares
  // the full ARGB value.
  for (int y = 0; y < actual.height(); ++y)
    for (int x = 0; x < actual.width(); ++x)
      if (actual.pixel(x, y) != expected.pixel(x, y))
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is "
                                             << actual.pixelColor(x, y).name().toStdString() << ", was "
                                             << expected.pixelColor(x, y).name().toStdString();
  return ::testing::AssertionSuccess();
}

class SettingsDialogTest : public StartedAppTest {
 protected:
  // Opens the window the way the user does, Ctrl+",", and waits until it is
  // attached to the main window.
  QQuickWindow* open_settings() {
    // The main window must be active so that the Ctrl+, shortcut reaches it.
    activate(window);
    key(window, Qt::Key_Comma, Qt::ControlModifier);
    // EXPECT rather than ASSERT, because the helper returns a value; callers ASSERT on the nullptr
    // it returns instead.
    EXPECT_TRUE(app->settings_window);
    if (!app->settings_window) return nullptr;
    QQuickWindow* settings = app->settings_window->root();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(settings));
    // Opening is finished only when the newest modal_stack entry is attached, with a 5 second
    // limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->modal_stack.empty() && app->modal_stack.back().attached; }, 5000));
    return settings;
  }
  // Raises one of the window's callbacks as its controls do.
  static void raise(QQuickWindow* settings, const char* signal) {
    // The signal is invoked by name; a name the window lacks fails the test.
    ASSERT_TRUE(QMetaObject::invokeMethod(settings, signal));
  }
  static void select_language(QQuickWindow* settings, int index) {
    // The index is set first and the change signal raised after it, as the control itself would
    // do.
    settings->setProperty("language_index", index);
    ASSERT_TRUE(QMetaObject::invokeMethod(settings, "language_changed", Q_ARG(int, index)));
  }
  // A restart shows as a pending stop, or as a relaunch scheduled when the
  // stop was answered at once.
  void forget_restart() {
    // Both forms of a pending restart are cleared, so restart_asked reports only what the next
    // save requests.
    app->restart_pending = false;
    app->restart_at.reset();
  }
  // A restart counts as asked when a stop is pending or a relaunch time has been scheduled.
  bool restart_asked() const { return app->restart_pending || app->restart_at.has_value(); }
  std::string ini() const { return read_file(settings_file_path()); }
  // The window-system enable state, which is how the main window is held while a modal window is
  // open.
  bool main_takes_input() const { return win::is_window_enabled(*window); }
  std::string main_language() const {
    return app->main_window->globals().language()->language().toStdString();
  }

  InstalledFakeFirewall firewall;
};

TEST_F(SettingsDialogTest, OpensOnceFilledFromTheSettingsAndModal) {
  write_settings("[receiver]\nname=Wohnzimmer\nquality=2\npinEnabled=true\n[video]\n");
  app->settings = load_settings();
  QQuickWindow* settings = open_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->property("device_name").toString(), QStringLiteral("Wohnzimmer"));
  EXPECT_EQ(settings->property("quality").toInt(), 2);
  EXPECT_TRUE(settings->property("pin_enabled").toBool());
  // The file names no language, so the first entry, index 0, is selected.
  EXPECT_EQ(settings->property("language_index").toInt(), 0);
  EXPECT_EQ(settings->property("version_text").toString(), QStringLiteral("Version 0.4.2"));
  EXPECT_FALSE(main_takes_input());
  // The modal window's X11 transient-for hint points at the main window's handle.
  EXPECT_EQ(x11_transient_for(*app->modal_stack[0].handle), *app->main_hwnd);

  // A second request only raises the open window.
  QQuickWindow* first = settings;
  // Opening again must give the same root window and no second stack entry.
  open_settings_window(app);
  EXPECT_EQ(app->settings_window->root(), first);
  EXPECT_EQ(app->modal_stack.size(), 1u);

  // Cancel closes the window, empties the modal stack and frees the main window.
  raise(settings, "cancel");
  EXPECT_FALSE(app->settings_window);
  EXPECT_TRUE(app->modal_stack.empty());
  EXPECT_TRUE(main_takes_input());
}

TEST_F(SettingsDialogTest, TheMainWindowLooksTheSameAndIgnoresInputWhileOpen) {
  // Both banners with their accent buttons.
  app->hint = UiMessage{"Der Empfänger ist unerwartet beendet worden.", {}};
  app->update.notice_visible = true;
  app->update.message = kUpdateAvailable;
  app->update.pending_release = updater::Release{"0.5.0", "vantorel-0.5.0.tar.gz", std::string(64, 'a'), 1};
  sync_ui(*app);
  settle(300);
  // The reference image with both banners shown, taken before the settings window opens.
  const QImage before = window->grabWindow();
  // Opened by a real click on the gear, which then lies under the pointer.
  const QPoint gear = window->mapToGlobal(center(find(window, "settings_button")));
  // A real pointer move and click through xdotool leaves the pointer resting over the gear; the
  // command must exit with 0.
  ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(gear.x()),
                                                          QString::number(gear.y()), QStringLiteral("click"),
                                                          QStringLiteral("1")}),
            0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->modal_stack.empty() && app->modal_stack.back().attached; }, 5000));
  QQuickWindow* settings = app->settings_window->root();
  settle(300);
  // The image must match pixel for pixel while the window is held.
  EXPECT_TRUE(same_pixels(window->grabWindow(), before)) << "no control turns grey or keeps its hover look";

  // Neither pointer nor keys reach it, also once it has the focus again.
  auto raised = std::make_shared<int>(0);
  for (const char* name : {"dismiss_hint", "run_hint_action", "install_update", "dismiss_update", "exit_fullscreen",
                           "open_settings", "open_diagnostics", "toggle_fullscreen"})
    app->main_window->on(name, [raised] { ++*raised; });
  for (const char* button : {"settings_button", "hint_diagnose", "hint_action", "hint_close", "update_install", "update_later"})
    click(window, find(window, button));
  // Focus is given back to the main window, so the key presses land on it while it is held.
  activate(window);
  for (const auto& [pressed, modifiers] : std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>{
           {Qt::Key_Comma, Qt::ControlModifier}, {Qt::Key_F11, {}}, {Qt::Key_Tab, {}}, {Qt::Key_Space, {}}})
    key(window, pressed, modifiers);
  settle(300);
  EXPECT_EQ(*raised, 0);
  EXPECT_TRUE(same_pixels(window->grabWindow(), before)) << "no hover, press or focus look either";

  // Closed, the window takes input again.
  raise(settings, "cancel");
  activate(window);
  click(window, find(window, "settings_button"));
  key(window, Qt::Key_F11);
  // 2: one raise from the click on settings_button and one from F11, both reaching the window
  // again once it is freed.
  EXPECT_EQ(*raised, 2);
}

TEST_F(SettingsDialogTest, RejectedEntriesKeepTheWindowAndTheFile) {
  struct Case {
    std::string name;
    bool pin_enabled;
    std::string pin;
    // Null means the entries are accepted; otherwise it points at the message expected in the
    // window.
    const std::string* message;  // null: accepted
  };
  // 48 bytes are accepted, while the case with 49 bytes is rejected.
  const std::string name48(48, 'x');
  const Case cases[] = {
      {"", false, "", &kNameMessageDe},
      {"   ", false, "", &kNameMessageDe},
      {"Büro.PC", false, "", &kNameMessageDe},
      {"A|B", false, "", &kNameMessageDe},
      {"a/b", false, "", &kNameMessageDe},
      {"a\tb", false, "", &kNameMessageDe},
      {std::string(49, 'x'), false, "", &kNameMessageDe},
      {"PC", true, "0000", &kPinMessageDe},
      {"PC", true, "123", &kPinMessageDe},
      {"PC", true, "12a4", &kPinMessageDe},
      {"PC", true, "12345", &kPinMessageDe},
      {"PC", true, "１２３４", &kPinMessageDe},
      {name48, false, "", nullptr},
      {"  Büro  ", false, "", nullptr},
      {"PC", true, "", nullptr},
      {"PC", true, " 0042 ", nullptr},
      {"PC", false, "abc", nullptr},
  };
  // Each case rewrites the file and reloads it, so the cases do not depend on each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.pin);
    write_settings("[receiver]\nname=Vorher\n");
    app->settings = load_settings();
    // Snapshot of the file, used to prove that a rejected save leaves it untouched.
    const std::string before = ini();
    QQuickWindow* settings = open_settings();
    ASSERT_TRUE(settings);
    settings->setProperty("device_name", QString::fromStdString(c.name));
    settings->setProperty("pin_enabled", c.pin_enabled);
    settings->setProperty("pin", QString::fromStdString(c.pin));
    // Cleared after opening, so only the save below can set a restart.
    forget_restart();
    raise(settings, "save");
    if (c.message) {
      // A rejected save keeps the window open, so the case can read its message and entries.
      ASSERT_TRUE(app->settings_window);
      EXPECT_EQ(settings->property("message").toString().toStdString(), *c.message);
      EXPECT_EQ(settings->property("device_name").toString().toStdString(), c.name) << "entries kept";
      EXPECT_EQ(ini(), before);
      EXPECT_FALSE(restart_asked());
      // Closed here so that the next case can open the window afresh.
      raise(settings, "cancel");
    } else {
      EXPECT_FALSE(app->settings_window);
      // An accepted name is stored trimmed: "  Büro  " is saved as "Büro".
      const std::string trimmed(unicode::trim(c.name));
      EXPECT_EQ(load_settings().name, trimmed);
      EXPECT_EQ(app->settings.name, trimmed);
    }
  }
}

TEST_F(SettingsDialogTest, RejectionsSpeakTheWindowsLanguage) {
  set_language(*app, "en");
  QQuickWindow* settings = open_settings();
  ASSERT_TRUE(settings);
  settings->setProperty("device_name", QStringLiteral("a/b"));
  raise(settings, "save");
  // The same name rule as in the German cases, with the text in the window's English.
  EXPECT_EQ(settings->property("message").toString(),
            QStringLiteral("Please enter a device name without dots, slashes or control characters (at most 48 "
                           "UTF-8 bytes)."));
  settings->setProperty("device_name", QStringLiteral("PC"));
  settings->setProperty("pin_enabled", true);
  settings->setProperty("pin", QStringLiteral("0000"));
  raise(settings, "save");
  EXPECT_EQ(settings->property("message").toString(),
            QStringLiteral("PIN: four digits from 0001 to 9999, or leave empty for a random code."));
}

TEST_F(SettingsDialogTest, SavedEntriesReachTheFileAndRestartOnlyWhenTheReceiverNeedsIt) {
  struct Case {
    const char* what;
    std::function<void(QQuickWindow*)> edit;
    std::vector<std::string> in_file;
    std::vector<std::string> not_in_file;
    bool restart;
  };
  // Builds an edit that sets one property; the name and value are captured by value, so the edit
  // outlives this call.
  const auto set = [](const char* name, QVariant value) {
    return [name, value](QQuickWindow* w) { w->setProperty(name, value); };
  };
  const Case cases[] = {
      {"name", set("device_name", QStringLiteral("Büro-PC")), {"name=Büro-PC"}, {}, true},
      {"quality", set("quality", 0), {"quality=0"}, {}, true},
      {"software decoding", set("software_decoder", true), {"softwareDecoder=true"}, {}, true},
      {"classic", set("classic_receiver", true), {"classic=true"}, {}, true},
      {"pin",
       [](QQuickWindow* w) {
         w->setProperty("pin_enabled", true);
         w->setProperty("pin", QStringLiteral("0042"));
       },
       {"pinEnabled=true", "pinProtected="},
       {"\npin=", "0042"},
       true},
      {"pin empty", set("pin_enabled", true), {"pinEnabled=true"}, {"pinProtected=", "\npin="}, true},
      {"ipad fill", set("ipad_fill", true), {"ipadFill=true"}, {}, false},
      {"topmost", set("topmost", true), {"topmost=true"}, {}, false},
      {"language", set("language_index", 1), {"language=en"}, {}, false},
      {"automatic updates", set("automatic_updates", false), {"automatic=false"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty file, so each case starts from the defaults.
    write_settings("");
    app->settings = load_settings();
    QQuickWindow* settings = open_settings();
    ASSERT_TRUE(settings);
    c.edit(settings);
    forget_restart();
    raise(settings, "save");
    EXPECT_FALSE(app->settings_window);
    const std::string file = ini();
    for (const std::string& part : c.in_file) EXPECT_NE(file.find(part), std::string::npos) << part << "\n" << file;
    for (const std::string& part : c.not_in_file) EXPECT_EQ(file.find(part), std::string::npos) << part << "\n" << file;
    // Only the receiver-related entries (name, quality, decoding, classic, PIN) ask for a restart;
    // the others take effect without one.
    EXPECT_EQ(restart_asked(), c.restart);
    // The application's settings must equal what a fresh load of the file returns.
    EXPECT_EQ(app->settings, load_settings()) << "the application holds what was saved";
  }
}

TEST_F(SettingsDialogTest, TheAutostartEntryFollowsTheSwitch) {
  QQuickWindow* settings = open_settings();
  ASSERT_TRUE(settings);
  settings->setProperty("autostart", true);
  forget_restart();
  raise(settings, "save");
  // After switching autostart on, this must be a directory with at least one entry in it.
  const auto entry = root / "config" / "autostart";
  ASSERT_TRUE(std::filesystem::is_directory(entry));
  EXPECT_FALSE(std::filesystem::is_empty(entry));
  EXPECT_TRUE(app->settings.autostart);
  // Autostart alone does not ask for a restart.
  EXPECT_FALSE(restart_asked());

  settings = open_settings();
  ASSERT_TRUE(settings);
  // Reopened, the window shows the saved switch state.
  EXPECT_TRUE(settings->property("autostart").toBool());
  settings->setProperty("autostart", false);
  raise(settings, "save");
  // Switched off, the directory stays but is emptied.
  EXPECT_TRUE(std::filesystem::is_empty(entry));
  EXPECT_FALSE(app->settings.autostart);
}

TEST_F(SettingsDialogTest, SavingSchedulesTheAutomaticCheckOrClearsIt) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    // The other choice before: off, nothing is due; on, a check is due later.
    write_settings(automatic ? "[updates]\nautomatic=false\n" : "");
    app->settings = load_settings();
    schedule_automatic_checks(app->update, !automatic, Clock::now() + std::chrono::hours(1));
    QQuickWindow* settings = open_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->property("automatic_updates").toBool(), !automatic);
    settings->setProperty("automatic_updates", automatic);
    // The times before and after the save bound the schedule: the next check must fall 21600 s,
    // that is 6 hours, after the save.
    const Instant before = Clock::now();
    raise(settings, "save");
    const Instant after = Clock::now();
    EXPECT_FALSE(app->settings_window);
    EXPECT_EQ(app->update.automatic_enabled, automatic);
    if (automatic) {
      ASSERT_TRUE(app->update.next_automatic_check);
      EXPECT_GE(*app->update.next_automatic_check, before + std::chrono::seconds(21600));
      EXPECT_LE(*app->update.next_automatic_check, after + std::chrono::seconds(21600));
    } else {
      // With automatic checks switched off, no next check remains.
      EXPECT_FALSE(app->update.next_automatic_check);
    }
  }
}

TEST_F(SettingsDialogTest, CheckingForUpdatesStartsAManualCheckWithItsMessage) {
  struct Case {
    const char* what;
    bool installed;  // an update manager exists
    const char* message;
  };
  const Case cases[] = {
      {"installed", true, "Nach Updates suchen …"},
      {"not installed", false, "Updates sind nur in der installierten Version verfügbar."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int checks = 0;
    app->update = UpdateState{};
    // Only the first operation is provided; it counts how often a check starts.
    if (c.installed) app->update.manager = UpdateOperations{[&](std::uint64_t, updater::CancelFlag) { ++checks; }, {}, {}};
    QQuickWindow* settings = open_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->property("update_message").toString(), QString());
    raise(settings, "check_updates");
    EXPECT_EQ(checks, c.installed ? 1 : 0);
    EXPECT_EQ(settings->property("update_message").toString(), QString::fromUtf8(c.message));
    // With a manager, the check button is disabled while its check runs; without one it stays
    // enabled.
    EXPECT_EQ(settings->property("update_check_enabled").toBool(), !c.installed) << "disabled while a check runs";
    if (c.installed) {
      EXPECT_TRUE(app->update.manual) << "its failure is shown too";
      raise(settings, "check_updates");
      // A second request while a check runs starts none.
      EXPECT_EQ(checks, 1) << "one check at a time";
    }
    raise(settings, "cancel");
    // The test's manager goes before its counter.
    app->update = UpdateState{};
  }
}

TEST_F(SettingsDialogTest, ALanguageIsAPreviewUntilSaved) {
  // Four ways to leave the window, and only save keeps the previewed language.
  for (const char* leave : {"cancel", "close", "start_wizard", "save"}) {
    SCOPED_TRACE(leave);
    set_language(*app, "de");
    app->settings.language = "de";
    QQuickWindow* settings = open_settings();
    ASSERT_TRUE(settings);
    // The preview reaches the main window, the toolbar and the settings window at once.
    select_language(settings, 1);
    EXPECT_EQ(main_language(), "en");
    EXPECT_EQ(app->toolbar->globals().language()->language(), QStringLiteral("en"));
    EXPECT_EQ(app->settings_window->globals().language()->language(), QStringLiteral("en"));
    if (std::string_view(leave) == "close")
      settings->close();
    else
      raise(settings, leave);
    EXPECT_FALSE(app->settings_window);
    // Every way out but save restores German.
    EXPECT_EQ(main_language(), std::string_view(leave) == "save" ? "en" : "de");
    if (std::string_view(leave) == "start_wizard") {
      EXPECT_TRUE(app->wizard_shown);
      // The wizard opens at step 1, while the language was previewed but not saved.
      EXPECT_EQ(window->property("onboarding_step").toInt(), 1);
      EXPECT_EQ(load_settings().language, "de") << "nothing saved";
      // Reset so the next loop starts without the wizard.
      app->wizard_shown = false;
      sync_ui(*app);
    }
  }
}

TEST_F(SettingsDialogTest, DiagnosticsOpenOverTheSettingsAndCloseWithThem) {
  QQuickWindow* settings = open_settings();
  ASSERT_TRUE(settings);
  raise(settings, "open_diagnostics");
  ASSERT_TRUE(app->diagnostics_window);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->modal_stack.size() == 2 && app->modal_stack[1].attached; }, 5000));
  // The diagnostics window is transient for the settings window, not for the main window.
  EXPECT_EQ(x11_transient_for(*app->modal_stack[1].handle), *app->modal_stack[0].handle);
  // Open diagnostics hold the settings window just as the settings window holds the main window.
  EXPECT_FALSE(win::is_window_enabled(*settings));
  close_diagnosis_window(*app);
  EXPECT_TRUE(win::is_window_enabled(*settings));
  // Closing diagnostics gives the settings window back both input and focus.
  EXPECT_TRUE(has_focus(settings));

  raise(settings, "open_diagnostics");
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->modal_stack.size() == 2 && app->modal_stack[1].attached; }, 5000));
  // The held settings window takes no close request; closed by the program,
  // it takes the diagnostics window over it along.
  settings->close();
  // A close request from the window system is ignored while diagnostics are open over the settings
  // window.
  EXPECT_TRUE(app->settings_window);
  EXPECT_TRUE(app->diagnostics_window);
  // A close by the program removes both windows and frees the main window.
  close_settings_window(*app, false);
  EXPECT_FALSE(app->settings_window);
  EXPECT_FALSE(app->diagnostics_window);
  EXPECT_TRUE(app->modal_stack.empty());
  EXPECT_TRUE(main_takes_input());
}

TEST_F(SettingsDialogTest, AFailedSaveKeepsTheOldSettingsAndSaysSo) {
  write_settings("[receiver]\nname=Vorher\n");
  app->settings = load_settings();
  // A directory at the settings path plus ".tmp" makes the save fail, as the rest of the test
  // expects.
  std::filesystem::create_directories(settings_file_path().string() + ".tmp");
  QQuickWindow* settings = open_settings();
  ASSERT_TRUE(settings);
  settings->setProperty("device_name", QStringLiteral("Nachher"));
  raise(settings, "save");
  // The window closes even though the save failed.
  EXPECT_FALSE(app->settings_window);
  EXPECT_TRUE(main_takes_input());
  EXPECT_EQ(app->settings.name, "Vorher");
  EXPECT_EQ(load_settings().name, "Vorher");
  const std::string log = log_snapshot();
  // The failure is logged with the FEHLER prefix and its message, and a hint is shown.
  EXPECT_NE(log.find("FEHLER: Die Einstellungen konnten nicht gespeichert werden. Bitte Schreibrechte prüfen."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Einstellungen speichern"), std::string::npos);
  EXPECT_TRUE(window->property("hint_visible").toBool());
}

TEST_F(SettingsDialogTest, AnAutostartFailureIsShownAfterTheRestart) {
  // A plain file where the autostart directory belongs makes the autostart change fail.
  write_file(root / "config" / "autostart", "kein Ordner");
  QQuickWindow* settings = open_settings();
  ASSERT_TRUE(settings);
  settings->setProperty("device_name", QStringLiteral("Neu"));
  settings->setProperty("autostart", true);
  forget_restart();
  raise(settings, "save");
  EXPECT_FALSE(app->settings_window);
  // The name is still saved, and since it changed, a restart is asked.
  EXPECT_EQ(load_settings().name, "Neu");
  EXPECT_TRUE(restart_asked());
  // The autostart switch falls back to off in the application's settings.
  EXPECT_FALSE(app->settings.autostart);
  EXPECT_TRUE(window->property("hint_visible").toBool());
  EXPECT_EQ(window->property("hint_text").toString(),
            QStringLiteral("Der Windows-Autostart konnte nicht geändert werden."));
}

}  // namespace
}  // namespace apptest
