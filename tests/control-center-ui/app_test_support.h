// Shared fixture of the control center's window tests: an Xvfb display of
// their own, the QApplication on it with the software renderer, a private
// data, config and runtime folder per test, and helpers to find items, click,
// press keys and grab windows.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app.h"

struct _XDisplay;

namespace apptest {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The application state as run_ui builds it, without running the loop.
  std::shared_ptr<App> build(bool test_pattern = false, bool ui_preview = false);
  // Shows the main window and runs the window-ready step until it has its
  // native handle.
  void start(const std::shared_ptr<App>& app);

  static QQuickItem* find(QQuickWindow* window, const char* object_name);
  static QPoint center(QQuickItem* item);
  static void click(QQuickWindow* window, QQuickItem* item);
  static void key(QQuickWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = {});
  // Gives the window the focus, as a desktop's window manager would (also
  // after a window over it closed); none runs here.
  static void activate(QWindow* window);
  // Whether the window itself gets the focus within a few seconds. Not
  // qWaitForWindowActive: a window counts as active while one of its
  // transient children has the focus (a settings window that is just
  // closing, say), and then its own items take no keys.
  static bool has_focus(QWindow* window);
  static QColor pixel(QQuickWindow* window, QPoint at);
  static void save_screenshot(QQuickWindow* window, const QString& name);
  // Lets bindings, layouts and animations settle.
  static void settle(int ms = 250);

  static void write_file(const std::filesystem::path& path, const std::string& text);
  // Writes settings.ini; `wizard_done` puts first the flag that keeps the
  // first-run wizard away, which every test has unless it asks otherwise.
  static void write_settings(const std::string& text, bool wizard_done = true);
  static std::string read_file(const std::filesystem::path& path);

  std::filesystem::path root;
};

// A test on the application as run_ui builds and starts it, its main window
// ready; the application goes before the display.
class StartedAppTest : public AppTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<App> app;
  QQuickWindow* window = nullptr;  // the main window
};

// What assistive technology meets in a window, in its order: role and label
// of every element that has a role of its own, a switch's state, a button's
// checked and disabled states and a value ("button: Später [disabled]").
std::vector<std::string> accessible_elements(QWindow* window);

// Whether a text item draws its text as written, tags and all: its laid-out
// width is that of the whole text in its font, not of a markup reading.
::testing::AssertionResult shows_as_written(QQuickItem* text);

// Exact colour comparison that prints #RRGGBB on failure.
::testing::AssertionResult same_colour(const QColor& actual, const char* expected);
// The tests' own connection to the display, apart from the toolkit's.
_XDisplay* x11_display();
// The X11 property as text, or empty when the window lacks it.
std::string x11_property(unsigned long window, const char* name);
unsigned long x11_transient_for(unsigned long window);

}  // namespace apptest
