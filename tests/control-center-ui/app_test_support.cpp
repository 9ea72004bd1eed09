/*
 * Starts one Xvfb server and one QApplication for the whole test program, and gives each test its
 * own temporary folder with the application's data, config and runtime variables pointed into it.
 * The global environment's SetUp runs before any fixture, so DISPLAY is set before AppTest::SetUp,
 * x11_display or any window needs it, and its TearDown closes the application before stopping the
 * server. AppTest builds and starts the application through build and start. StartedAppTest does
 * both in its SetUp and waits out the start's firewall check. The free helpers read what the
 * windows show through the accessibility tree, text metrics and the tests' own X11 connection.
 */
#include "app_test_support.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QTest>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "logging.h"
#include "startup.h"

// Xlib comes after the Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// The spawned server inherits this process's environment through posix_spawnp.
extern char** environ;

namespace apptest {

namespace {

// One Xvfb server and one QApplication for the whole test program.
class XvfbEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test; a failed ASSERT here ends only this SetUp.
  void SetUp() override {
    int fds[2];
    // Only the read end is closed on exec; the write end must stay open in Xvfb so that it can
    // report its display number there.
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd_text = std::to_string(fds[1]);
    // With -displayfd, Xvfb picks a free display and writes its number and a newline to that
    // descriptor. -noreset keeps the server from resetting when its last client disconnects.
    const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's stderr goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure server_ keeps -1, which TearDown checks before signalling anything.
    ASSERT_EQ(posix_spawnp(&server_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd ready{fds[0], POLLIN, 0};
    while (::poll(&ready, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // An empty number means the server exited or never reported, and no display can be used.
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Set before the QApplication exists, so every Quick window renders in software on the virtual
    // screen.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // As in the program: a command written to a receiver that has just
    // ended fails, and does not end the tests.
    ::signal(SIGPIPE, SIG_IGN);
    // QApplication keeps references to argc and argv, so both live in members that outlast it.
    application_ = std::make_unique<QApplication>(argc_, argv_);
    // Closing a test's last window, such as a diagnostics window, must not end the event loop that
    // later tests still use.
    QGuiApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {
    // The application, and with it the toolkit's display connection, goes before the server it is
    // connected to.
    application_.reset();
    // Nothing was spawned, so there is nothing to stop.
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    // Waits up to 50 × 100 ms = 5 s for the server to exit after SIGTERM, then kills it and reaps
    // it.
    for (int waited = 0; waited < 50; ++waited) {
      if (::waitpid(server_, nullptr, WNOHANG) == server_) return;
      ::usleep(100000);
    }
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
  }

 private:
  pid_t server_ = -1;
  int argc_ = 1;
  // Writable storage for argv[0], since argv holds non-const char pointers.
  char name_[14] = "app_ui_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

// Registered during static initialisation, before main runs the tests; googletest takes ownership
// of the environment.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

// Opened on the first call, when the environment has already set DISPLAY, and shared by every
// later call.
Display* x11_display() {
  static Display* connection = XOpenDisplay(nullptr);
  return connection;
}

void AppTest::SetUp() {
  // mkdtemp replaces the XXXXXX in place, so the array itself becomes the folder's name.
  char pattern[] = "/tmp/vantorel-app-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root = pattern;
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  std::filesystem::create_directories(root / "run");
  // The runtime folder is made accessible to its owner only, as the XDG runtime directory
  // requires.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  // A check without a fake backend finds no firewall manager, whatever runs
  // on this machine.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-system-bus").string()).c_str(), 1);
  // Reset here and in TearDown, so no test starts with a value another test left behind.
  ui_english = false;
  // With wizard_done defaulting to true, every test starts with a settings file holding only the
  // flag that skips the first-run wizard.
  write_settings("");
}

void AppTest::TearDown() {
  ui_english = false;
  std::filesystem::remove_all(root);
}

std::shared_ptr<App> AppTest::build(bool test_pattern, bool ui_preview) {
  // Reads the settings that SetUp or the test wrote. On failure the test records the error and
  // gets nullptr.
  auto built = build_app(load_settings(), test_pattern, ui_preview);
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(built).value() : nullptr;
}

void AppTest::start(const std::shared_ptr<App>& app) {
  start_app(app);
  QWindow* main = main_window_get_window(*app);
  // The window must be mapped before it can take the focus.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  activate(main);
  // Allows up to 3 s for the window-ready step to record the native handle.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->main_hwnd.has_value(); }, 3000));
}

void StartedAppTest::SetUp() {
  AppTest::SetUp();
  app = build();
  ASSERT_TRUE(app);
  start(app);
  // The main window's root is read only after start has shown it.
  window = app->main_window->root();
  // The start's own firewall check has reported: its result updates every
  // window, and would otherwise land in the middle of a test.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->firewall_check_running; }, 10000));
}

void StartedAppTest::TearDown() {
  // The application goes before its folder is removed.
  app.reset();
  AppTest::TearDown();
}

QQuickItem* AppTest::find(QQuickWindow* window, const char* object_name) {
  // The lambda is held in a std::function so that it can call itself. It searches depth first,
  // checking each parent before its children, and returns the first item with that name, or
  // nullptr.
  std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* parent) -> QQuickItem* {
    if (parent->objectName() == QLatin1String(object_name)) return parent;
    for (QQuickItem* child : parent->childItems())
      if (QQuickItem* hit = search(child)) return hit;
    return nullptr;
  };
  return search(window->contentItem());
}

QPoint AppTest::center(QQuickItem* item) {
  // The item's middle in window coordinates, rounded; a 100 × 36 item at scene (24, 500) gives
  // (74, 518).
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

void AppTest::click(QQuickWindow* window, QQuickItem* item) {
  // A null item, such as an unmatched find, fails the test and skips the click.
  ASSERT_NE(item, nullptr);
  QTest::mouseClick(window, Qt::LeftButton, {}, center(item));
}

void AppTest::key(QQuickWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(window, key, modifiers);
}

void AppTest::activate(QWindow* window) {
  window->requestActivate();
  // No window manager runs on Xvfb, so the focus is requested directly and then waited for.
  ASSERT_TRUE(has_focus(window));
}

bool AppTest::has_focus(QWindow* window) {
  // qWaitFor polls while processing events, up to its default of 5 s.
  return QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == window; });
}

// Grabs the whole window for every call; read several pixels from one grab instead.
QColor AppTest::pixel(QQuickWindow* window, QPoint at) { return window->grabWindow().pixelColor(at); }

void AppTest::save_screenshot(QQuickWindow* window, const QString& name) {
  // Without the variable, the screenshots go to "screenshots" under the working directory.
  const QString dir = qEnvironmentVariable("VANTOREL_SCREENSHOT_DIR", QStringLiteral("screenshots"));
  QDir().mkpath(dir);
  EXPECT_TRUE(window->grabWindow().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

void AppTest::settle(int ms) { QTest::qWait(ms); }

void AppTest::write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode writes the text byte for byte, and any existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

void AppTest::write_settings(const std::string& text, bool wizard_done) {
  write_file(settings_file_path(), (wizard_done ? "[ui]\nonboardingDone=true\n" : "") + text);
}

std::string AppTest::read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A missing file leaves the stream empty, so the result is an empty string.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> accessible_elements(QWindow* window) {
  std::vector<std::string> found;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* element) {
    // Only these five roles produce entries; a check box is reported as a "switch".
    static const std::map<QAccessible::Role, const char*> roles = {
        {QAccessible::StaticText, "text"},   {QAccessible::Button, "button"},  {QAccessible::CheckBox, "switch"},
        {QAccessible::ComboBox, "combo box"}, {QAccessible::EditableText, "text input"}};
    if (auto role = roles.find(element->role()); role != roles.end()) {
      const QAccessible::State state = element->state();
      std::string entry = std::string(role->second) + ": " + element->text(QAccessible::Name).toStdString();
      if (element->role() == QAccessible::CheckBox)
        entry += state.checkable ? (state.checked ? " [on]" : " [off]") : " [not checkable]";
      if (element->role() == QAccessible::Button) {
        if (state.checked) entry += " [checked]";
        if (state.disabled) entry += " [disabled]";
      }
      const QString value = element->text(QAccessible::Value);
      if (!value.isEmpty()) entry += " = " + value.toStdString();
      found.push_back(entry);
    }
    // Children are visited after their parent, in child order, so entries follow the tree's
    // reading order; null children are skipped.
    for (int i = 0; i < element->childCount(); ++i)
      if (QAccessibleInterface* child = element->child(i)) walk(child);
  };
  walk(QAccessible::queryAccessibleInterface(window));
  return found;
}

::testing::AssertionResult shows_as_written(QQuickItem* text) {
  const QString written = text->property("text").toString();
  const qreal drawn = text->property("contentWidth").toReal();
  const qreal expected = QFontMetricsF(text->property("font").value<QFont>()).horizontalAdvance(written);
  // A 2 px tolerance covers rounding between the layout and the metrics. A rich-text reading would
  // drop the tags and be much narrower.
  if (std::abs(drawn - expected) <= 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << '"' << written.toStdString() << "\" is " << drawn << " px wide, as written "
                                       << expected;
}

::testing::AssertionResult same_colour(const QColor& actual, const char* expected) {
  // The expected colour is a name such as "#1C1C1C"; on failure the actual colour is printed as
  // upper-case #RRGGBB.
  if (actual == QColor(QString::fromLatin1(expected))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "colour " << actual.name().toUpper().toStdString() << ", expected " << expected;
}

std::string x11_property(unsigned long window, const char* name) {
  Display* dpy = x11_display();
  // Makes the server process every request on this connection before the property is read.
  XSync(dpy, False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads up to 1024 32-bit units of the property, of any type, without deleting it.
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 1024, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success || !data)
    return {};
  // Bytes are items × format/8: a property of 4 items in format 8 gives 4 bytes, such as "dark".
  std::string value(reinterpret_cast<char*>(data), items * (format / 8));
  XFree(data);
  return value;
}

unsigned long x11_transient_for(unsigned long window) {
  Display* dpy = x11_display();
  XSync(dpy, False);
  Window owner = 0;
  // 0 when the window has no transient-for hint.
  return XGetTransientForHint(dpy, window, &owner) ? owner : 0;
}

}  // namespace apptest
