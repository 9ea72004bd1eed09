// The first-run setup wizard in the started application: its steps and
// navigation, the verdict rows for each firewall verdict, what finishing it
// records, when the start shows it, the firewall set-up it asks for, and the
// main window's keys once a focused wizard button went away.
#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <sstream>

#include "app_test_support.h"
#include "fake_firewall.h"
#include "logging.h"
#include "network_report.h"
#include "settings.h"
#include "settings_dialog.h"
#include "startup.h"

namespace apptest {
namespace {

// Drives the started application through its first-run wizard and checks what the QML window shows
// and what the application records. WizardTest builds and starts the app in SetUp from an empty
// settings file and waits for the start's firewall check to end, so each test begins on the
// welcome step with settled rows. Its helpers find QML items by object name and let the event loop
// run after every change. The verdict and set-up suites reuse that fixture and reopen the wizard
// with a chosen fake verdict, while WizardStartTest builds its own app for each settings flag and
// mode. The colour constants are what rows, dots and labels are compared against through
// same_colour.
constexpr const char* kAccent = "#2F7BFF";
constexpr const char* kBorder = "#333333";
constexpr const char* kSuccess = "#6FA77B";
constexpr const char* kWarning = "#C1A55B";
constexpr const char* kMuted = "#A0A0A0";
constexpr const char* kWhite = "#FFFFFF";

// The application started on a data folder without the wizard flag, with a
// fake firewall that answers "check failed" until the test says otherwise.
class WizardTest : public AppTest {
 protected:
  // Empty settings are written before build so the start finds no wizard flag. Waiting for the
  // verdict last keeps the start's check from ending during a test and rewriting the rows it
  // reads.
  void SetUp() override {
    AppTest::SetUp();
    write_settings("", false);
    app = build();
    ASSERT_TRUE(app);
    start(app);
    window = app->main_window->root();
    wait_for_verdict();
  }
  // Drops the fixture's reference to the app before the base class tears down.
  void TearDown() override {
    app.reset();
    AppTest::TearDown();
  }

  // Null when no item of that name is under the root; exists() turns that into a bool.
  QQuickItem* item(const char* name) const { return find(window, name); }
  bool exists(const char* name) const { return item(name) != nullptr; }
  int step() const { return window->property("onboarding_step").toInt(); }
  // Polls for up to 10 s until no check runs, then lets 50 ms of events through so the bindings
  // show the verdict. A failed ASSERT here only returns from this helper.
  void wait_for_verdict() const {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->firewall_check_running; }, 10000));
    settle(50);
  }
  // The verdict is set before the wizard opens, so the check that follows reports it. network_step
  // opens the wizard at step 1 instead of step 0, as TheStepIsWrittenBeforeTheWizardShows records.
  void show_with(FakeVerdict verdict, bool network_step) {
    fake->set_verdict(verdict);
    show_onboarding(*app, network_step);
    wait_for_verdict();
  }
  // The 50 ms settle lets the step change and its bindings apply before the next lookup.
  void press(const char* name) {
    click(window, item(name));
    settle(50);
  }
  // The page of each step that exists; exactly one is expected.
  std::vector<std::string> pages() const {
    // A page counts when the named holder's "item" property holds an object, not merely when the
    // holder is found; on step 2 the result is just firewall_page.
    std::vector<std::string> found;
    for (const char* page : {"welcome_page", "network_page", "firewall_page", "connect_page"})
      if (item(page)->property("item").value<QObject*>()) found.push_back(page);
    return found;
  }
  std::string text_of(const char* name) const { return item(name)->property("text").toString().toStdString(); }
  // Closes the settings window that Ctrl+"," opened; the main window takes
  // the focus back.
  void close_settings() {
    ASSERT_TRUE(app->settings_window);
    close_settings_window(*app, false);
    activate(window);
  }
  std::string log() const { return log_snapshot(); }
  // Log lines of this run that hold exactly this message.
  int log_lines(const std::string& message) const {
    // A line counts only when it ends with two spaces and the message. So "Firewall-Einrichtung
    // gestartet" does not also count the lines that end in "… (mit Netzwerk als privat)".
    std::istringstream lines(log_snapshot());
    int count = 0;
    // Each match adds the bool, 1 or 0.
    for (std::string line; std::getline(lines, line);)
      count += line.size() >= message.size() + 2 && line.ends_with("  " + message);
    return count;
  }

  // Declared before app, so it is constructed before the app and destroyed after it.
  InstalledFakeFirewall fake;
  std::shared_ptr<App> app;
  QQuickWindow* window = nullptr;
};

// The wizard's accessible texts and buttons in accessibility order (the
// item tree's order, items without accessibility passed through), a
// button's own label left out.
std::vector<std::string> accessible_order(QQuickItem* root) {
  // Walks depth first in childItems order, so the result follows the item tree.
  std::vector<std::string> names;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    // A hidden item is skipped together with its whole subtree.
    if (!item->isVisible()) return;
    // Items without an accessible interface add nothing, but their children are still walked.
    if (QAccessibleInterface* node = QAccessible::queryAccessibleInterface(item)) {
      const QAccessible::Role role = node->role();
      if (role == QAccessible::Button || role == QAccessible::StaticText)
        names.push_back((role == QAccessible::Button ? "button " : "") + node->text(QAccessible::Name).toStdString());
      // A button's children are not walked, so its label does not appear a second time after
      // "button …".
      if (role == QAccessible::Button) return;
    }
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(root);
  return names;
}

// These texts are compared exactly in the accessible order of steps 0 to 2.
constexpr const char* kIntroduction =
    "Spiegle den Bildschirm deines iPhones oder iPads mit Ton auf diesen PC. In drei kurzen Schritten ist alles "
    "bereit: Netzwerk prüfen, Firewall freigeben, verbinden.";
constexpr const char* kNetworkExplanation =
    "PC und iPhone/iPad müssen mit demselben Router verbunden sein. Ethernet am PC ist erlaubt. Gastnetz, VPN und "
    "AP-Isolation können die Verbindung blockieren.";
constexpr const char* kFirewallExplanation =
    "Damit dein iPhone Vantorel findet, braucht Windows eine Freigabe – nur für dieses Programm und nur im privaten "
    "Heimnetz. Windows fragt dabei nach Administratorrechten.";

// Goes forward from step 0 to 3 and back to 0. At each step it checks that the window and the
// wizard agree on the step, that one page is loaded, the buttons, the accessible order and the
// step dots.
TEST_F(WizardTest, EachStepShowsItsPageButtonsAndDotsAndTheNavigationWritesTheWindowsStep) {
  ASSERT_TRUE(app->wizard_shown) << "a data folder without the flag shows the wizard";
  // While the wizard shows, the main page may exist but must have nothing loaded.
  EXPECT_FALSE(exists("main_page") && item("main_page")->property("item").value<QObject*>());
  const std::string report = format_adapter_report();
  // Indexed by step. Step 0 has no Back button and step 3 has no Skip button.
  const std::vector<std::vector<std::string>> order = {
      {"Willkommen bei Vantorel", kIntroduction, "button Überspringen", "button Weiter"},
      {"Schritt 1: Netzwerk", kNetworkExplanation, "Wird geprüft …", report, "button Überspringen", "button Zurück",
       "button Weiter"},
      {"Schritt 2: Firewall", kFirewallExplanation, "Wird geprüft …", "button Firewall einrichten",
       "button Erneut prüfen", "button Überspringen", "button Zurück", "button Weiter"},
      {"Schritt 3: Verbinden", "1.  Am iPhone oder iPad das Kontrollzentrum öffnen (oben rechts nach unten wischen).",
       "2.  „Bildschirmsynchronisierung“ antippen.", "3.  Diesen PC auswählen: Vantorel",
       "Tipp: Einstellungen jederzeit mit Strg+, öffnen. Den Assistenten findest du dort unter „Verbindung“.",
       "button Zurück", "button Fertig"},
  };
  const char* page_of[] = {"welcome_page", "network_page", "firewall_page", "connect_page"};
  auto expect_step = [&](int expected) {
    SCOPED_TRACE("step " + std::to_string(expected));
    EXPECT_EQ(step(), expected);
    EXPECT_EQ(item("onboarding_wizard")->property("step").toInt(), expected);
    EXPECT_EQ(pages(), std::vector<std::string>{page_of[expected]});
    EXPECT_EQ(exists("wizard_skip"), expected < 3);
    EXPECT_EQ(exists("wizard_back"), expected > 0);
    EXPECT_EQ(text_of("wizard_next"), expected == 3 ? "Fertig" : "Weiter");
    EXPECT_EQ(accessible_order(item("onboarding_wizard")), order[expected]);
    // The dots' width animation must end before their widths are read.
    settle(250);  // the dots' width animation
    for (int dot = 0; dot < 4; ++dot) {
      QQuickItem* d = item(("step_dot_" + std::to_string(dot)).c_str());
      // The current dot is 28 wide and the others 8. Dots up to and including the current one take
      // the accent colour, so on step 2 dots 0 to 2 are accent and dot 3 is border.
      EXPECT_EQ(d->width(), dot == expected ? 28 : 8) << "dot " << dot;
      EXPECT_TRUE(same_colour(d->property("color").value<QColor>(), dot <= expected ? kAccent : kBorder)) << dot;
    }
  };
  expect_step(0);
  // The welcome page and the spacer below it share the card's spare height.
  QQuickItem* welcome = item("welcome_page");
  const qreal spare = item("wizard_spacer")->height();
  EXPECT_GT(spare, 0);
  // The welcome page grows beyond its implicit height by as much as the spacer is high, within 1
  // px.
  EXPECT_NEAR(welcome->height() - welcome->implicitHeight(), spare, 1.0)
      << welcome->height() << " " << welcome->implicitHeight() << " " << spare;
  for (int next = 1; next <= 3; ++next) {
    press("wizard_next");
    expect_step(next);
  }
  for (int back = 2; back >= 0; --back) {
    press("wizard_back");
    expect_step(back);
  }

  // Opened again from the settings window: the network step, "Zurück" leads
  // to the welcome page; the window's step still reaches the wizard after
  // the navigation wrote it.
  show_onboarding(*app, true);
  settle(50);
  expect_step(1);
  press("wizard_back");
  expect_step(0);
  // Writing the window's property directly moves the wizard too.
  app->main_window->set_property("onboarding_step", 2);
  settle(50);
  expect_step(2);

  // A language switch re-translates the buttons and renews the report.
  app->main_window->set_property("network_report", QStringLiteral("alt"));
  set_language(*app, "en");
  settle(50);
  EXPECT_EQ(text_of("wizard_next"), "Next");
  EXPECT_EQ(text_of("wizard_skip"), "Skip");
  EXPECT_EQ(text_of("wizard_back"), "Back");
  EXPECT_EQ(window->property("network_report").toString().toStdString(), format_adapter_report());
}

TEST_F(WizardTest, TheDeviceNameVerdictAndReportShowAsWritten) {
  // Angle brackets are allowed in a device name.
  app->settings.name = "<b>Büro";
  ASSERT_FALSE(validate_device_name(app->settings.name));
  // sync_ui carries the settings name into the window before step 3 shows it.
  sync_ui(*app);
  app->main_window->set_property("onboarding_step", 3);
  settle(50);
  EXPECT_EQ(text_of("connect_instruction_3"), "3.  Diesen PC auswählen: <b>Büro");
  EXPECT_TRUE(shows_as_written(item("connect_instruction_3")));

  app->main_window->set_property("onboarding_step", 1);
  app->main_window->set_property("network_text", QStringLiteral("<b>Netzwerk</b> passt."));
  app->main_window->set_property("network_report", QStringLiteral("<i>eth0</i> 192.168.1.20"));
  settle(50);
  // The network verdict text and the report both carry tags and must show them as plain
  // characters.
  for (QQuickItem* text : {item("network_state_row")->findChild<QQuickItem*>("state_text"), item("network_report")}) {
    ASSERT_TRUE(text);
    EXPECT_TRUE(shows_as_written(text));
  }
}

// Fertig on step 3 and Überspringen on step 1 each emit finish_onboarding once. Each removes the
// wizard but leaves the step where it was.
TEST_F(WizardTest, DoneAndSkipRaiseFinishOnceAndLeaveTheStep) {
  QSignalSpy finished(window, SIGNAL(finish_onboarding()));
  app->main_window->set_property("onboarding_step", 3);
  settle(50);
  press("wizard_next");
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(step(), 3);
  EXPECT_FALSE(app->wizard_shown);
  EXPECT_FALSE(item("onboarding_wizard"));
  // Finishing writes the flag to the settings file at once.
  EXPECT_NE(read_file(settings_file_path()).find("onboardingDone=true"), std::string::npos);

  // Reopening with the network step puts the wizard on step 1 again, which the skip then keeps.
  show_onboarding(*app, true);
  settle(50);
  press("wizard_skip");
  EXPECT_EQ(finished.count(), 2);
  EXPECT_EQ(step(), 1);
  EXPECT_FALSE(item("onboarding_wizard"));
}

TEST_F(WizardTest, AConnectionHidesTheWizardAndItsEndShowsTheSameStep) {
  // Two presses reach step 2, the firewall step.
  press("wizard_next");
  press("wizard_next");
  app->connected = true;
  // A connection pushed through sync_ui removes the wizard. The end of mirroring brings it back on
  // the same step.
  sync_ui(*app);
  settle(50);
  EXPECT_FALSE(item("onboarding_wizard"));
  on_mirroring_ended(*app);
  settle(50);
  ASSERT_TRUE(item("onboarding_wizard"));
  EXPECT_EQ(pages(), std::vector<std::string>{"firewall_page"});
}

TEST_F(WizardTest, TheCardIsCentredAndStaysAt24InALowContentArea) {
  window->resize(1280, 800);
  settle(100);
  // At 1280×800 the card sits at x = 340, y = 24 + (800 − 488) / 2 = 180.
  EXPECT_EQ(item("wizard_card")->mapToScene({0, 0}), QPointF(340, 24 + (800 - 488) / 2));
  EXPECT_EQ(item("onboarding_wizard")->height(), 440);
  window->resize(720, 480);
  settle(100);
  // At 720×480 the wizard starts at the 24 px margin.
  EXPECT_EQ(item("onboarding_wizard")->mapToScene({0, 0}), QPointF(24, 24));
  // x = 24 + (720 − 48 − 600) / 2 = 60, so it is still centred in the width. y stays at 24 because
  // there is no height to spare.
  EXPECT_EQ(item("wizard_card")->mapToScene({0, 0}), QPointF(24 + (720 - 48 - 600) / 2, 24));
  EXPECT_EQ(item("wizard_card")->height(), 440) << "it runs past the content area, unclipped";
}

// state follows expect_row's colours: 1 takes the success colour, 2 the warning colour, and
// anything else is muted.
struct Row {
  int state;
  const char* text;
};

struct VerdictCase {
  const char* name;
  FakeVerdict verdict;
  Row network;
  Row firewall;
  // Also expected as the info text and, for a problem verdict, as the hint text after the wizard
  // ends.
  const char* message;  // the verdict text of the check
};

// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

// check_failed leaves both rows in this checking state with state 0.
const Row kChecking{0, "Wird geprüft …"};
const Row kNetworkFine{1, "Netzwerk passt."};
// Only missing_public gives the network row state 2, the state that shows the make-private button.
const Row kNetworkPublic{2, "Öffentliches Netzwerk: Als privates Heimnetz einstufen, wenn es dein Heimnetz ist."};
const Row kRuleSet{1, "Freigabe eingerichtet. Vantorel ist im Heimnetz erreichbar."};
const Row kRuleMissing{2, "Freigabe fehlt noch."};

const VerdictCase kVerdicts[] = {
    {"allowed", FakeVerdict::Allowed, kNetworkFine, kRuleSet, firewall_message::kAllowed.data()},
    {"missing_private", FakeVerdict::MissingRulePrivate, kNetworkFine, kRuleMissing,
     firewall_message::kMissingRule.data()},
    {"missing_public", FakeVerdict::MissingRulePublic, kNetworkPublic, kRuleMissing,
     firewall_message::kPublicNetwork.data()},
    {"blocked", FakeVerdict::Blocked, kNetworkFine, kRuleMissing, firewall_message::kBlocked.data()},
    {"check_failed", FakeVerdict::CheckFailed, kChecking, kChecking, firewall_message::kCheckFailed.data()},
};

class WizardVerdictTest : public WizardTest, public ::testing::WithParamInterface<VerdictCase> {
 protected:
  // Checks the row's state, its label text, the colours of dot and label, and the dot's 10×10 size
  // at (0, 6) in the row. The label is white unless the state is 2.
  void expect_row(const char* row, const Row& expected) {
    SCOPED_TRACE(row);
    QQuickItem* r = item(row);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->property("state").toInt(), expected.state);
    QQuickItem* dot = r->findChild<QQuickItem*>("state_dot");
    QQuickItem* label = r->findChild<QQuickItem*>("state_text");
    EXPECT_EQ(label->property("text").toString().toStdString(), expected.text);
    const char* dot_colour = expected.state == 1 ? kSuccess : expected.state == 2 ? kWarning : kMuted;
    EXPECT_TRUE(same_colour(dot->property("color").value<QColor>(), dot_colour));
    EXPECT_TRUE(same_colour(label->property("color").value<QColor>(), expected.state == 2 ? kWarning : kWhite));
    EXPECT_EQ(dot->mapToItem(r, {0, 0}), QPointF(0, 6));
    EXPECT_EQ(dot->size(), QSizeF(10, 10));
  }
};

TEST_P(WizardVerdictTest, RowsButtonsAndWhatFinishingRecords) {
  const VerdictCase& c = GetParam();
  show_with(c.verdict, true);
  expect_row("network_state_row", c.network);
  // Only missing_public has a network row in state 2.
  const bool make_private = c.network.state == 2;
  EXPECT_EQ(exists("make_private_button"), make_private);
  // The button adds its 36 px and one spacing to the page.
  const qreal report_bottom = item("network_report")->mapToItem(item("network_page"), {0, 0}).y() +
                              item("network_report")->height();
  // With the button the page grows by 50 px, made of 14 px spacing and the 36 px button.
  EXPECT_EQ(item("network_page")->height(), report_bottom + (make_private ? 50 : 0));
  if (make_private) {
    QQuickItem* button = item("make_private_button");
    EXPECT_EQ(button->mapToItem(item("network_page"), {0, 0}), QPointF(0, report_bottom + 14));
    EXPECT_EQ(button->height(), 36);
    EXPECT_EQ(button->width(), button->implicitWidth());
  }

  press("wizard_next");
  expect_row("firewall_state_row", c.firewall);
  // The set-up button shows for every firewall state but 1, so check_failed (state 0) shows it
  // too.
  EXPECT_EQ(exists("setup_firewall_button"), c.firewall.state != 1);
  const qreal page_height = item("firewall_page")->height();
  const QPointF recheck = item("recheck_button")->mapToItem(item("firewall_page"), {0, 0});
  // Recheck follows the set-up button with an 8 px gap, or starts at x 0 without it.
  if (exists("setup_firewall_button"))
    EXPECT_EQ(recheck.x(), item("setup_firewall_button")->width() + 8);
  else
    EXPECT_EQ(recheck.x(), 0);
  EXPECT_EQ(page_height, recheck.y() + 36) << "the firewall page keeps its height either way";

  press("wizard_skip");
  // The whole file is just the [ui] section with the flag.
  EXPECT_NE(read_file(settings_file_path()).find("[ui]\nonboardingDone=true\n"), std::string::npos);
  EXPECT_EQ(app->info.text, c.message);
  // Only missing_private, missing_public and blocked leave a hint after the wizard ends.
  const bool problem = c.verdict != FakeVerdict::Allowed && c.verdict != FakeVerdict::CheckFailed;
  EXPECT_EQ(window->property("hint_visible").toBool(), problem);
  if (problem) {
    EXPECT_EQ(window->property("hint_text").toString().toStdString(), c.message);
  }

  // Hidden, the wizard's end records nothing.
  write_settings("", false);
  QMetaObject::invokeMethod(window, "finish_onboarding");
  EXPECT_EQ(read_file(settings_file_path()), "");
}

// Names each instance after its case, for example
// Verdicts/WizardVerdictTest.RowsButtonsAndWhatFinishingRecords/blocked.
INSTANTIATE_TEST_SUITE_P(Verdicts, WizardVerdictTest, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

// Records, at each change of the window's wizard flag, the step it holds.
class VisibilityRecorder : public QObject {
  Q_OBJECT
 public:
  explicit VisibilityRecorder(QQuickWindow* window) : window_(window) {
    QObject::connect(window, SIGNAL(onboarding_visibleChanged()), this, SLOT(visibility_changed()));
  }
  std::vector<std::string> seen;

 public slots:
  void visibility_changed() {
    // Reads the step at the moment of the change, so an entry shows the step the window held
    // before the wizard appeared.
    seen.push_back((window_->property("onboarding_visible").toBool() ? "shown at " : "hidden at ") +
                   window_->property("onboarding_step").toString().toStdString());
  }

 private:
  QQuickWindow* window_;
};

TEST_F(WizardTest, TheStepIsWrittenBeforeTheWizardShows) {
  // Hides the wizard first, so the recorder starts from a hidden wizard and its first entry is a
  // show.
  QMetaObject::invokeMethod(window, "finish_onboarding");
  VisibilityRecorder recorder(window);
  show_onboarding(*app, true);
  QMetaObject::invokeMethod(window, "finish_onboarding");
  show_onboarding(*app, false);
  // "shown at 1" proves the step was written before the flag changed. The later "shown at 0" shows
  // that the step is reset on each show.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"shown at 1", "hidden at 1", "shown at 0"}));
}

// Whether the start shows the wizard, by the flag's value and the mode.
struct StartCase {
  const char* name;
  const char* settings;
  bool test_pattern;
  bool ui_preview;
  bool shown;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

// Builds its own app in each test because the flag and the mode must be set before build.
class WizardStartTest : public AppTest, public ::testing::WithParamInterface<StartCase> {
 protected:
  InstalledFakeFirewall fake;
};

TEST_P(WizardStartTest, ShowsTheWizardUnlessTheFlagIsExactlyOneOrTrue) {
  const StartCase& c = GetParam();
  write_settings(c.settings, false);
  auto app = build(c.test_pattern, c.ui_preview);
  ASSERT_TRUE(app);
  start(app);
  EXPECT_EQ(app->wizard_shown, c.shown);
  EXPECT_EQ(app->main_window->root()->property("onboarding_visible").toBool(), c.shown);
  EXPECT_EQ(find(app->main_window->root(), "onboarding_wizard") != nullptr, c.shown);
  if (c.shown)
    EXPECT_EQ(app->main_window->root()->property("network_report").toString().toStdString(), format_adapter_report());
  // The start checks in the normal mode, the wizard for its verdict rows.
  const int checks = (c.test_pattern || c.ui_preview ? 0 : 1) + (c.shown ? 1 : 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return fake->checks() == checks && !app->firewall_check_running; }, 10000))
      << fake->checks() << " checks";
  // A further 100 ms catches a late check that would push the count past the expected number.
  QTest::qWait(100);
  EXPECT_EQ(fake->checks(), checks);
}

// Only "1" and "true" mark the wizard as done. "yes", "false" and a missing key all show it, and
// test and preview mode never show it.
INSTANTIATE_TEST_SUITE_P(
    Flags, WizardStartTest,
    ::testing::Values(StartCase{"missing", "", false, false, true},
                      StartCase{"false", "[ui]\nonboardingDone=false\n", false, false, true},
                      StartCase{"yes", "[ui]\nonboardingDone=yes\n", false, false, true},
                      StartCase{"one", "[ui]\nonboardingDone=1\n", false, false, false},
                      StartCase{"true", "[ui]\nonboardingDone=true\n", false, false, false},
                      StartCase{"test_mode", "", true, false, false},
                      StartCase{"preview_mode", "", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Which set-up each action asks for, by the last verdict.
struct SetupCase {
  const char* name;
  FakeVerdict verdict;
  // Whether the set-up button and the hint's action ask with the network made private; true only
  // for missing_public.
  bool setup_private;  // "Firewall einrichten" and the network hint's action
};

void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

class WizardSetupTest : public WizardTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(WizardSetupTest, MakePrivateOnlyWhereTheNetworkIsPublicAndTheReceiverNotAllowed) {
  const SetupCase& c = GetParam();
  const std::string with_private = "Firewall-Einrichtung gestartet (mit Netzwerk als privat)";
  const std::string without = "Firewall-Einrichtung gestartet";
  // Opens at step 0 with the verdict, then jumps to the firewall step where the set-up button
  // lives.
  show_with(c.verdict, false);
  app->main_window->set_property("onboarding_step", 2);
  settle(50);

  // "Als Heimnetz einstufen" always asks for it; its button shows only for
  // a public network, the window's callback reaches the same handler.
  QMetaObject::invokeMethod(window, "make_network_private");
  wait_for_verdict();
  EXPECT_EQ(fake->setup_requests(), std::vector<bool>{true});
  EXPECT_EQ(log_lines(with_private), 1);
  // The default launch error ends the set-up through the event pump.
  EXPECT_EQ(app->info.text, firewall_message::kSetupNotStarted);
  EXPECT_NE(log().find(std::string(firewall_message::kSetupNotStarted)), std::string::npos);

  show_with(c.verdict, false);
  app->main_window->set_property("onboarding_step", 2);
  settle(50);
  press("setup_firewall_button");
  wait_for_verdict();
  // The requests build up across the test, so the second entry comes from the set-up button.
  EXPECT_EQ(fake->setup_requests(), (std::vector<bool>{true, c.setup_private}));
  // Log counts also add up: with missing_public both requests are private, giving 2 lines and none
  // without.
  EXPECT_EQ(log_lines(with_private), c.setup_private ? 2 : 1);
  EXPECT_EQ(log_lines(without), c.setup_private ? 0 : 1);

  // The network hint after the wizard: its action is the same set-up.
  show_with(c.verdict, false);
  // Skipping with a problem verdict leaves the hint. Its action text and its request follow the
  // same verdict rule as the set-up button.
  press("wizard_skip");
  ASSERT_TRUE(window->property("hint_visible").toBool());
  EXPECT_EQ(window->property("hint_action_text").toString(),
            c.setup_private ? QStringLiteral("Netzwerk freigeben") : QStringLiteral("Firewall einrichten"));
  press("hint_action");
  wait_for_verdict();
  EXPECT_EQ(fake->setup_requests(), (std::vector<bool>{true, c.setup_private, c.setup_private}));
}

INSTANTIATE_TEST_SUITE_P(Verdicts, WizardSetupTest,
                         ::testing::Values(SetupCase{"missing_private", FakeVerdict::MissingRulePrivate, false},
                                           SetupCase{"missing_public", FakeVerdict::MissingRulePublic, true},
                                           SetupCase{"blocked", FakeVerdict::Blocked, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WizardTest, RecheckShowsCheckingInBothRowsAtOnceAndAFreshReport) {
  show_with(FakeVerdict::MissingRulePublic, false);
  app->main_window->set_property("onboarding_step", 2);
  // The report is set to "alt" so the check below shows that a recheck recomputes it at once.
  app->main_window->set_property("network_report", QStringLiteral("alt"));
  settle(50);
  const int checks = fake->checks();
  fake->set_verdict(FakeVerdict::Allowed);
  // Holds the check, so the in-between state can be read before any verdict arrives.
  fake->hold_checks(true);
  press("recheck_button");
  // Both rows show the checking text and state 0 right after the press, not only after the check
  // ends.
  EXPECT_EQ(window->property("network_text").toString(), QStringLiteral("Wird geprüft …"));
  EXPECT_EQ(window->property("firewall_text").toString(), QStringLiteral("Wird geprüft …"));
  EXPECT_EQ(window->property("network_state").toInt(), 0);
  EXPECT_EQ(window->property("firewall_state").toInt(), 0);
  EXPECT_EQ(window->property("network_report").toString().toStdString(), format_adapter_report());
  EXPECT_EQ(text_of("state_text"), "Wird geprüft …");
  fake->hold_checks(false);
  wait_for_verdict();
  // Exactly one more check, the one the press started.
  EXPECT_EQ(fake->checks(), checks + 1);
  EXPECT_EQ(text_of("state_text"), "Freigabe eingerichtet. Vantorel ist im Heimnetz erreichbar.");
  EXPECT_FALSE(exists("setup_firewall_button"));
}

TEST_F(WizardTest, ShortcutsStillWorkAfterAFocusedWizardButtonWentAway) {
  QSignalSpy settings(window, SIGNAL(open_settings()));
  press("wizard_next");
  // The Back button keeps the focus as step 1 goes to 0, which removes it. The keys below must
  // still reach the window.
  press("wizard_back");  // takes the focus, then goes with step 1
  ASSERT_FALSE(exists("wizard_back"));
  // F11 enters full screen and Escape leaves it. Both are waited for, since the state change can
  // lag.
  key(window, Qt::Key_F11);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->windowStates().testFlag(Qt::WindowFullScreen); }, 3000));
  key(window, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->windowStates().testFlag(Qt::WindowFullScreen); }, 3000));
  // Ctrl+"," must raise open_settings exactly once.
  key(window, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(settings.count(), 1);
  // The settings window it opened holds the main window: close it again.
  close_settings();

  // Removing the whole wizard must leave the same keys working.
  press("wizard_skip");  // the whole wizard goes
  ASSERT_FALSE(exists("onboarding_wizard"));
  key(window, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(settings.count(), 2);
  close_settings();
  key(window, Qt::Key_F11);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->windowStates().testFlag(Qt::WindowFullScreen); }, 3000));
  // Escape leaves full screen again, with no wait afterwards.
  key(window, Qt::Key_Escape);
}

// Each step at the default and the minimum size, in German and English, for
// looking at: the network page in state 2, the firewall page in states 1
// and 2.
TEST_F(WizardTest, Screenshots) {
  struct Shot {
    const char* name;
    int step;
    FakeVerdict verdict;
  };
  // The verdicts give the network page state 2 and the firewall page states 1 and 2.
  const Shot shots[] = {{"welcome", 0, FakeVerdict::MissingRulePublic},
                        {"network_public", 1, FakeVerdict::MissingRulePublic},
                        {"firewall_allowed", 2, FakeVerdict::Allowed},
                        {"firewall_missing", 2, FakeVerdict::MissingRulePrivate},
                        {"connect", 3, FakeVerdict::Allowed}};
  // 2 languages × 2 sizes × 5 shots give 20 images.
  for (const char* language : {"de", "en"}) {
    set_language(*app, language);
    for (const QSize size : {QSize(1008, 672), QSize(720, 480)}) {
      window->resize(size);
      for (const Shot& shot : shots) {
        // Reopens at step 0 with the shot's verdict, then moves to the shot's step.
        show_with(shot.verdict, false);
        app->main_window->set_property("onboarding_step", shot.step);
        // 300 ms outlasts the 250 ms dot animation, so the dots are at their final width in the
        // image.
        settle(300);
        ASSERT_EQ(pages().size(), 1u);
        // For example wizard_welcome_de_1008x672.
        save_screenshot(window, QStringLiteral("wizard_%1_%2_%3x%4")
                                    .arg(QLatin1String(shot.name), QLatin1String(language))
                                    .arg(size.width())
                                    .arg(size.height()));
      }
    }
  }
}

}  // namespace
}  // namespace apptest

#include "wizard_test.moc"
