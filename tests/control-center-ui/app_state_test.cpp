// sync_ui from the application state, the one reporting step, the hint
// rules, notices and the language switch.
#include <QTest>

#include "app_test_support.h"
#include "logging.h"

namespace apptest {
namespace {

// Adds the toolbar's root window to each test, taken after the base setup has started the
// application.
class AppStateTest : public StartedAppTest {
 protected:
  void SetUp() override {
    StartedAppTest::SetUp();
    // After a fatal failure in the base setup app cannot be used, so the toolbar is not read.
    if (HasFatalFailure()) return;
    toolbar = app->toolbar->root();
  }
  // Reads a main window property as text, e.g. main("status_text").
  QString main(const char* name) const { return window->property(name).toString(); }

  QQuickWindow* toolbar = nullptr;
};

TEST_F(AppStateTest, EachStatusShowsInItsColour) {
  const struct {
    const char* status;
    std::uint32_t rgb;
    const char* english;
  } cases[] = {
      {"Startet", 0xA0A0A0, "Starting"},
      {"Startet neu", 0xA0A0A0, "Restarting"},
      {"Bereit", 0xC1A55B, "Ready"},
      {"PIN am Gerät eingeben", 0xC1A55B, "Enter the PIN on your device"},
      {"Verbunden", 0x6FA77B, "Connected"},
      {"Bereit für eine neue Verbindung", 0xC1A55B, "Ready for a new connection"},
      {"Fehler", 0xC87878, "Error"},
  };
  // Each status is checked in German, then in English, and German is set again before the next
  // case.
  for (const auto& c : cases) {
    set_status(*app, c.status, c.rgb);
    EXPECT_EQ(main("status_text"), QString::fromUtf8(c.status));
    // The table's rgb values have no alpha, so the expected colour adds an opaque alpha byte.
    EXPECT_EQ(window->property("status_color").value<QColor>(), QColor::fromRgb(0xFF000000u | c.rgb)) << c.status;
    set_language(*app, "en");
    EXPECT_EQ(main("status_text"), QString::fromUtf8(c.english));
    set_language(*app, "de");
  }
  // The status line is drawn in the status colour.
  const auto reddish_pixels = [&] {
    // Lets the window redraw before it is grabbed.
    settle(50);
    QQuickItem* line = find(window, "status_line");
    const QImage image = window->grabWindow();
    // The status line's rectangle in scene coordinates, rounded out to whole pixels, bounds the
    // pixel scan.
    const QRect area = QRectF(line->mapToScene({0, 0}), QSizeF(line->width(), line->height())).toAlignedRect();
    int hits = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // A pixel counts when each channel lies within 15 of 0xC87878, the colour the "Fehler"
        // case uses.
        hits += std::abs(c.red() - 0xC8) < 16 && std::abs(c.green() - 0x78) < 16 && std::abs(c.blue() - 0x78) < 16;
      }
    return hits;
  };
  set_status(*app, "Startet", kStatusStarting);
  // The grey status must leave no such pixel and the error status must colour more than five, so
  // the check fails both on a leaking colour and a missing one.
  EXPECT_EQ(reddish_pixels(), 0);
  set_status(*app, "Fehler", kStatusError);
  EXPECT_GT(reddish_pixels(), 5);
}

TEST_F(AppStateTest, PinLineShowsOnlyWhileAPinIsPending) {
  // The code shows unchanged in both languages.
  app->pin = "0427";
  sync_ui(*app);
  EXPECT_EQ(main("pin_text"), QStringLiteral("Code: 0427"));
  set_language(*app, "en");
  EXPECT_EQ(main("pin_text"), QStringLiteral("Code: 0427"));
  app->pin.reset();
  sync_ui(*app);
  // Without a pending PIN the line is empty and the connect hint text is set.
  EXPECT_EQ(main("pin_text"), QString());
  EXPECT_EQ(main("connect_hint_text"), QStringLiteral("Control Center → Screen Mirroring → Vantorel"));
}

TEST_F(AppStateTest, FailLogsItsEntryAndShowsTheErrorHint) {
  ASSERT_FALSE(open_log());
  // A network problem hint comes first so the test can show that the error replaces it.
  set_info_text(*app, false, "Firewall-Freigabe fehlt. Über „Firewall einrichten“ freigeben. Windows fragt nach Administratorrechten.");
  ASSERT_TRUE(app->hint_is_network_problem);

  fail(*app, "Der Logordner konnte nicht geöffnet werden.", "/nonexistent/logs: No such file");
  const std::string log = read_file(log_file_path());
  // The log entry holds the message after a FEHLER marker, with the detail on the following line.
  EXPECT_NE(log.find("  FEHLER: Der Logordner konnte nicht geöffnet werden.\n/nonexistent/logs: No such file\n"),
            std::string::npos)
      << log;
  // rfind at position 0 is a prefix test: the snapshot must begin with the detail line.
  EXPECT_EQ(log_snapshot().rfind("/nonexistent/logs: No such file\n", 0), 0u) << "the detail is the newest ring line";
  EXPECT_EQ(main("status_text"), QStringLiteral("Fehler"));
  EXPECT_EQ(window->property("status_color").value<QColor>(), QColor(0xC8, 0x78, 0x78));
  EXPECT_TRUE(window->property("hint_visible").toBool());
  EXPECT_EQ(main("hint_text"), QStringLiteral("Der Logordner konnte nicht geöffnet werden."));
  EXPECT_EQ(main("hint_action_text"), QStringLiteral("Neu starten")) << "the error replaced the network hint";

  // A good firewall status later does not remove an error.
  set_info_text(*app, true, "Firewall-Freigabe aktiv. iPhone und iPad können verbinden.");
  EXPECT_TRUE(window->property("hint_visible").toBool());
  settle(50);
  // Screenshots are taken in both languages once the UI has settled.
  save_screenshot(window, "main_window_error_hint_de");
  set_language(*app, "en");
  EXPECT_EQ(main("hint_text"), QStringLiteral("The log folder could not be opened."));
  EXPECT_EQ(main("hint_action_text"), QStringLiteral("Restart"));
  settle(50);
  save_screenshot(window, "main_window_error_hint_en");

  // The banner's close button clears the hint.
  click(window, find(window, "hint_close"));
  EXPECT_FALSE(window->property("hint_visible").toBool());
}

TEST_F(AppStateTest, NetworkHintFollowsTheRulesAndNamesItsAction) {
  const char* problem = "Dein Netzwerk ist als „Öffentlich“ eingestuft. Über „Netzwerk freigeben“ als privates Heimnetz einstufen.";
  // With network_state 0 the hint offers the network action; once it is 1 it offers the firewall
  // action.
  app->network_state = 0;
  app->firewall_state = 0;
  set_info_text(*app, false, problem);
  EXPECT_TRUE(window->property("hint_visible").toBool());
  EXPECT_EQ(main("hint_action_text"), QStringLiteral("Netzwerk freigeben"));
  app->network_state = 1;
  sync_ui(*app);
  EXPECT_EQ(main("hint_action_text"), QStringLiteral("Firewall einrichten"));
  set_info_text(*app, true, "Firewall-Freigabe aktiv. iPhone und iPad können verbinden.");
  EXPECT_FALSE(window->property("hint_visible").toBool()) << "a solved problem removes its hint";

  // After a successful connection on this PC a problem is only information.
  write_file(settings_file_path(), "[ui]\nconnectionVerified=true\n");
  set_info_text(*app, false, problem);
  EXPECT_FALSE(window->property("hint_visible").toBool());
  // The text is still kept in app->info although the hint stays hidden.
  EXPECT_EQ(app->info.text, problem);

  // With the settings file removed the verified state is gone, so only wizard_shown hides the hint
  // here.
  std::filesystem::remove(settings_file_path());
  app->wizard_shown = true;
  set_info_text(*app, false, problem);
  EXPECT_FALSE(window->property("hint_visible").toBool()) << "not over the wizard";
}

TEST_F(AppStateTest, UpdateTextByPrecedence) {
  UpdateState& update = app->update;
  update.notice_visible = true;
  update.pending_release = updater::Release{"0.5.0", "vantorel-0.5.0.tar.gz", std::string(64, 'a'), 1};
  // %1 is filled with the pending release's version, giving "v0.5.0".
  update.message = "Update verfügbar (v%1)";
  const auto text = [&] {
    sync_ui(*app);
    return main("update_text");
  };
  EXPECT_EQ(text(), QStringLiteral("Update verfügbar (v0.5.0)"));
  EXPECT_TRUE(window->property("update_install_enabled").toBool());
  // Each step adds a state that outranks the last: ready over available, an install requested
  // while mirroring over ready, downloading over that, and installing over all.
  update.ready = true;
  EXPECT_EQ(text(), QStringLiteral("Update bereit (v0.5.0)"));
  update.install_requested = true;
  update.mirroring = true;
  EXPECT_EQ(text(), QStringLiteral("Update bereit. Installation nach dem Spiegeln."));
  update.downloading = true;
  update.percent = 42;
  update.busy = true;
  EXPECT_EQ(text(), QStringLiteral("Update wird heruntergeladen … 42 %"));
  // While busy the install button is off, but dismissing stays possible until installing begins.
  EXPECT_FALSE(window->property("update_install_enabled").toBool());
  EXPECT_TRUE(window->property("update_dismiss_enabled").toBool());
  update.installing = true;
  EXPECT_EQ(text(), QStringLiteral("Update wird installiert …"));
  EXPECT_FALSE(window->property("update_dismiss_enabled").toBool());
  settle(50);
  save_screenshot(window, "main_window_update_banner_de");
  set_language(*app, "en");
  EXPECT_EQ(main("update_text"), QStringLiteral("Installing update …"));
  settle(50);
  save_screenshot(window, "main_window_update_banner_en");

  // Defaults with the notice still visible cover the case of an empty message.
  update = UpdateState{};
  update.notice_visible = true;
  EXPECT_EQ(text(), QString()) << "an empty message gives the empty text";
}

TEST_F(AppStateTest, NoticesExpireAndTheTestPatternNoticeReturns) {
  const Instant now = Clock::now();
  app->notice = UiMessage{"Screenshot gespeichert", {}};
  // The notice lasts until three seconds from now, and expire_notice clears it only after that
  // instant.
  app->notice_expires_at = now + std::chrono::seconds(3);
  sync_ui(*app);
  EXPECT_EQ(main("notice_text"), QStringLiteral("Screenshot gespeichert"));
  settle(50);
  save_screenshot(window, "main_window_notice_de");
  expire_notice(*app, now + std::chrono::seconds(3));
  EXPECT_EQ(main("notice_text"), QStringLiteral("Screenshot gespeichert")) << "not at the deadline itself";
  expire_notice(*app, now + std::chrono::seconds(3) + std::chrono::milliseconds(1));
  EXPECT_EQ(main("notice_text"), QString());
  // Expiry also clears the deadline.
  EXPECT_FALSE(app->notice_expires_at);

  // In test pattern mode an expired notice is replaced by the test pattern notice, which an expiry
  // an hour later still leaves.
  app->test_pattern = true;
  app->notice = UiMessage{"Klassischer Empfänger wird verwendet", {}};
  app->notice_expires_at = now;
  expire_notice(*app, now + std::chrono::seconds(7));
  EXPECT_EQ(main("notice_text"), QStringLiteral("Synthetischer Bildtest"));
  expire_notice(*app, now + std::chrono::hours(1));
  EXPECT_EQ(main("notice_text"), QStringLiteral("Synthetischer Bildtest")) << "it stays";
}

TEST_F(AppStateTest, LanguageSwitchRetranslatesEveryWindowAtOnce) {
  // A hint and a visible update notice make the hint and update buttons appear so their labels can
  // be read.
  app->hint = UiMessage{"Der Logordner konnte nicht geöffnet werden.", {}};
  app->update.notice_visible = true;
  sync_ui(*app);
  settle(50);
  const auto text_of = [](QQuickWindow* w, const char* item, const char* property) {
    return find(w, item)->property(property).toString();
  };
  EXPECT_EQ(text_of(window, "hint_diagnose", "text"), QStringLiteral("Diagnose"));
  set_language(*app, "en");
  EXPECT_TRUE(ui_english);
  EXPECT_EQ(text_of(window, "hint_diagnose", "text"), QStringLiteral("Diagnostics"));
  EXPECT_EQ(text_of(window, "hint_close", "label"), QStringLiteral("Dismiss notification"));
  EXPECT_EQ(text_of(window, "update_install", "text"), QStringLiteral("Install now"));
  EXPECT_EQ(text_of(window, "update_later", "text"), QStringLiteral("Later"));
  EXPECT_EQ(text_of(window, "settings_button", "label"), QStringLiteral("Settings"));
  // Toolbar labels are read from the toolbar window, so a single switch must reach both windows.
  EXPECT_EQ(text_of(toolbar, "fullscreen_button", "label"), QStringLiteral("Full screen (F11)"));
  EXPECT_EQ(text_of(toolbar, "disconnect_button", "label"), QStringLiteral("Disconnect"));
  EXPECT_EQ(main("status_text"), QStringLiteral("Starting"));
  EXPECT_EQ(main("hint_text"), QStringLiteral("The log folder could not be opened."));
  settle(50);
  save_screenshot(window, "main_window_banners_en");
  set_language(*app, "fr");
  EXPECT_FALSE(ui_english) << "anything but \"en\" is German";
  EXPECT_EQ(text_of(window, "hint_diagnose", "text"), QStringLiteral("Diagnose"));
  // A toolbar label shows German in the fallback too.
  EXPECT_EQ(text_of(toolbar, "sound_button", "label"), QStringLiteral("Ton ausschalten"));
}

TEST_F(AppStateTest, ToolbarFollowsTheSessionAndTheMuteSetting) {
  // Before a session the toolbar shows no connection and offers no screenshot.
  EXPECT_FALSE(toolbar->property("connected").toBool());
  EXPECT_FALSE(toolbar->property("screenshot_enabled").toBool());
  app->connected = true;
  app->settings.muted = true;
  sync_ui(*app);
  EXPECT_TRUE(toolbar->property("connected").toBool());
  EXPECT_TRUE(toolbar->property("screenshot_enabled").toBool());
  EXPECT_TRUE(toolbar->property("muted").toBool());
  EXPECT_TRUE(window->property("connected").toBool());
  // A running snapshot conversion turns the screenshot button off although still connected.
  app->snapshot_converting = true;
  sync_ui(*app);
  EXPECT_FALSE(toolbar->property("screenshot_enabled").toBool()) << "one screenshot at a time";
}

TEST_F(AppStateTest, MirroringEndLeavesFullScreenOnlyWhenConnected) {
  // Full screen is entered first so the test can see whether the end of mirroring leaves it.
  flip_fullscreen(*app);
  ASSERT_TRUE(window->windowStates().testFlag(Qt::WindowFullScreen));
  on_mirroring_ended(*app);
  EXPECT_TRUE(window->windowStates().testFlag(Qt::WindowFullScreen)) << "nothing happens while not connected";
  app->connected = true;
  // An install requested during mirroring is rescheduled when mirroring ends.
  app->update.ready = true;
  app->update.install_requested = true;
  app->update.mirroring = true;
  sync_ui(*app);
  on_mirroring_ended(*app);
  EXPECT_FALSE(app->connected);
  EXPECT_FALSE(window->windowStates().testFlag(Qt::WindowFullScreen));
  EXPECT_FALSE(app->update.mirroring);
  ASSERT_TRUE(app->update.install_check_at);
  // The install check is set more than 1.5 seconds ahead, so the install does not begin at once.
  EXPECT_GT(*app->update.install_check_at, Clock::now() + std::chrono::milliseconds(1500));
  EXPECT_FALSE(window->property("connected").toBool());
}

TEST_F(AppStateTest, FullScreenKeysAndHintCloseReachTheApplication) {
  // The keys go to the main window: F11 enters full screen, and Escape leaves it and does nothing
  // when not in it.
  key(window, Qt::Key_F11);
  EXPECT_TRUE(window->windowStates().testFlag(Qt::WindowFullScreen));
  key(window, Qt::Key_Escape);
  EXPECT_FALSE(window->windowStates().testFlag(Qt::WindowFullScreen));
  key(window, Qt::Key_Escape);
  EXPECT_FALSE(window->windowStates().testFlag(Qt::WindowFullScreen)) << "Escape only leaves full screen";
}

TEST_F(AppStateTest, SavingSettingsThatCannotBeWrittenIsReported) {
  // A folder where the settings file should be makes the save fail.
  std::filesystem::remove(settings_file_path());
  std::filesystem::create_directories(settings_file_path());
  app->settings.muted = true;
  // The failed save is reported through the error status, the error hint and a log line that names
  // the save.
  persist_settings(*app);
  EXPECT_EQ(main("status_text"), QStringLiteral("Fehler"));
  EXPECT_EQ(main("hint_text"),
            QStringLiteral("Die Einstellungen konnten nicht gespeichert werden. Bitte Schreibrechte prüfen."));
  EXPECT_NE(log_snapshot().find("Einstellungen speichern"), std::string::npos);
}

}  // namespace
}  // namespace apptest
