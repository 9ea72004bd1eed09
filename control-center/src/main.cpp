// The control center's entry point: mode, settings, language, log, the
// single-instance guard, then the user interface.

#include <QApplication>
#include <QCoreApplication>
#include <QQuickWindow>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/firewall_helper.h"
#include "logging.h"
#include "settings.h"
#include "startup.h"
#include "translations.h"
#include "updates/update_feed.h"
#include "updates/updater.h"
#include "win.h"

namespace {

void report_ui_failure(std::string_view error) {
  log_line("FEHLER: Oberfläche konnte nicht starten: " + std::string(error));
  win::show_error_box("Vantorel: " + std::string(error));
}

int run(int argc, char** argv) {
  // The update framework's own arguments come first: the updater is this
  // program started again, and it ends here.
  if (const std::optional<int> code = updater::run_startup_hook(argc, argv)) return *code;
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto given = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };

  if (given("--configure-firewall")) {
    // The elevated helper talks only to the system bus; pkexec clears
    // DISPLAY, so nothing of the window system may run before it.
    const QCoreApplication helper(argc, argv);
    return configure_firewall(has_make_private_arg(args));
  }
  // A receiver that is gone makes a command write fail, not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  const bool test_pattern = given("--test-pattern");
  const bool ui_preview = given("--ui-preview");

  // Windows need X11 window ids: the receiver draws into one.
  qputenv("QT_QPA_PLATFORM", "xcb");
  win::provide_runtime_folder();

  Settings settings = load_settings();
  ui_english = settings.language == "en";

  // The application exists before anything can show a box; without a
  // display there is none, and the boxes are skipped.
  const ErrorText platform_error = win::ui_platform_error();
  std::unique_ptr<QApplication> application;
  if (!platform_error) application = std::make_unique<QApplication>(argc, argv);

  if (auto failure = open_log()) {
    win::show_error_box(tr_args("Der Logordner ist nicht beschreibbar:\n%1\n%2", {failure->folder.string(), failure->error}));
    return 1;
  }

  const win::InstanceLock lock = win::InstanceLock::acquire(ui_preview ? "preview" : test_pattern ? "test" : "instance");
  if (lock.outcome() != win::InstanceLock::Outcome::Acquired) {
    win::show_information_box(tr("Vantorel läuft bereits. Bitte das vorhandene Fenster über die Taskleiste öffnen."));
    return 0;
  }

  log_line("Vantorel " + std::string(kVersion) + " startet");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

  if (platform_error) {
    report_ui_failure(*platform_error);
    discard_new_log();
    return 1;
  }
  if (auto error = run_ui(std::move(settings), test_pattern, ui_preview, update_feed())) {
    report_ui_failure(*error);
    return 1;
  }
  log_line("Vantorel " + std::string(kVersion) + " beendet");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int code = run(argc, argv);
  // Entries that wait for another instance's lock end with the process.
  finish_log();
  return code;
}
