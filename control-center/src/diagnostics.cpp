#include "diagnostics.h"

#include <QQuickWindow>

#include "firewall/firewall_check.h"
#include "handlers.h"
#include "logging.h"
#include "network_report.h"

void open_diagnosis_window(const std::shared_ptr<App>& app) {
  const bool opened = open_modal_window(app, ModalEntry::Kind::Diagnostics, [&](vantorel::ui::UiComponent& window) {
    window.set_property("network_report", QString::fromStdString(format_network_report()));
    // The counter is read before the snapshot: a line written in between
    // makes the next tick refresh the view once more instead of being missed.
    app->log_lines_shown = log_line_count();
    window.set_property("log_text", QString::fromStdString(log_snapshot()));
    register_diagnostics_handlers(app, window);
  });
  if (!opened) return;
  app->last_pointer_activity = Clock::now();
  // Only the window waits for this check; the other windows keep their
  // verdict until it arrives.
  start_firewall_check();
}

void close_diagnosis_window(App& app) {
  std::unique_ptr<vantorel::ui::UiComponent> window = std::move(app.diagnostics_window);
  if (!window) return;
  pop_modal_window(app, ModalEntry::Kind::Diagnostics);
  if (QQuickWindow* root = window->root()) root->hide();
}

void refresh_diagnostics_log(App& app) {
  if (!app.diagnostics_window) return;
  const std::uint64_t count = log_line_count();
  if (count == app.log_lines_shown) return;
  app.diagnostics_window->set_property("log_text", QString::fromStdString(log_snapshot()));
  app.log_lines_shown = count;
}
