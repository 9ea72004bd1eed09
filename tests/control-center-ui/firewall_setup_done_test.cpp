// The end of the elevated firewall set-up in the started application: the
// log line of each exit code, the network settings opened for code 4 only,
// and the firewall check that runs again after every exit code.
#include <QTest>

#include <sstream>

#include "app_test_support.h"
#include "fake_firewall.h"
#include "firewall/firewall_setup.h"
#include "logging.h"

namespace apptest {
namespace {

// One row of the exit-code table: name labels the instantiated test, log_line is the suffix
// expected exactly once in the log, and opens_network_settings says whether the opener is called.
struct ExitCase {
  const char* name;
  std::int32_t exit_code;
  const char* log_line;
  bool opens_network_settings;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class FirewallSetupDoneTest : public StartedAppTest {
 protected:
  void SetUp() override {
    // Installed before the app starts, so the started app uses this counting stub; it returns
    // whatever opener_error holds at the time of the call.
    previous_opener = install_network_settings_opener([this]() -> ErrorText {
      ++opened;
      return opener_error;
    });
    StartedAppTest::SetUp();
  }
  void TearDown() override {
    // Reverse order of SetUp: the app is stopped before the earlier opener is put back.
    StartedAppTest::TearDown();
    install_network_settings_opener(std::move(previous_opener));
  }
  static int lines_ending(const std::string& message) {
    std::istringstream lines(log_snapshot());
    int count = 0;
    // Counts only lines ending in two spaces and then the message, so the same words elsewhere in
    // a line are not counted; each match adds 1.
    for (std::string line; std::getline(lines, line);) count += line.ends_with("  " + message);
    return count;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so every check the app
  // makes goes to the fake.
  InstalledFakeFirewall fake;
  NetworkSettingsOpener previous_opener;
  int opened = 0;
  ErrorText opener_error;
};

class FirewallSetupExitTest : public FirewallSetupDoneTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(FirewallSetupExitTest, TheExitCodeIsLoggedAndTheCheckRunsAgain) {
  const ExitCase& c = GetParam();
  fake->set_verdict(FakeVerdict::Allowed);
  const int checks = fake->checks();
  // Holding keeps the check that runs again from answering, so its running state and the "being
  // checked" text can be seen first.
  fake->hold_checks(true);
  app->firewall_check_running = true;
  post_app_event(FirewallSetupDone{c.exit_code});
  ASSERT_TRUE(QTest::qWaitFor([&] { return lines_ending(c.log_line) == 1; }, 10000)) << log_snapshot();
  EXPECT_EQ(opened, c.opens_network_settings ? 1 : 0);
  // The check started again is under way until it answers.
  EXPECT_TRUE(app->firewall_check_running);
  EXPECT_EQ(window->property("firewall_text").toString(), QStringLiteral("Wird geprüft …"));
  fake->hold_checks(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->firewall_check_running; }, 10000));
  // Exactly one new check ran for the exit code, and once released it answered Allowed.
  EXPECT_EQ(fake->checks(), checks + 1);
  EXPECT_EQ(app->firewall_state, 1);
}

INSTANTIATE_TEST_SUITE_P(
    ExitCodes, FirewallSetupExitTest,
    ::testing::Values(ExitCase{"done", 0, "Firewall-Einrichtung erfolgreich", false},
                      ExitCase{"unreadable", 1, "Firewall-Einrichtung fehlgeschlagen, Code 1", false},
                      ExitCase{"firewall_failed", 2, "Firewall-Einrichtung fehlgeschlagen, Code 2", false},
                      ExitCase{"no_receiver", 3, "Firewall-Einrichtung: Empfänger nicht gefunden", false},
                      ExitCase{"network_public", 4,
                               "Firewall eingerichtet, Netzwerk konnte nicht als privat eingestuft werden", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Exit code 4 calls the opener; its error text is logged after the colon.
TEST_F(FirewallSetupDoneTest, NetworkSettingsThatCannotOpenAreLogged) {
  opener_error = "nm-connection-editor ist nicht installiert";
  post_app_event(FirewallSetupDone{4});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return lines_ending("Netzwerkeinstellungen können nicht geöffnet werden: nm-connection-editor ist nicht installiert") == 1; },
      10000))
      << log_snapshot();
  EXPECT_EQ(opened, 1);
}

TEST_F(FirewallSetupDoneTest, ALaunchErrorIsShownAndEndsTheSetUpWithoutANewCheck) {
  const int checks = fake->checks();
  app->firewall_check_running = true;
  // The done event carries a launch error instead of an exit code.
  post_app_event(FirewallSetupDone{firewall_message::kSetupCancelled});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->firewall_check_running; }, 10000));
  EXPECT_EQ(lines_ending(std::string(firewall_message::kSetupCancelled)), 1);
  EXPECT_EQ(app->info.text, firewall_message::kSetupCancelled);
  // A further 100 ms gives a check started by mistake time to show in the count.
  QTest::qWait(100);
  EXPECT_EQ(fake->checks(), checks);
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace apptest
