/*
 * Builds each of the program's windows from its QML component by name and fails unless the
 * component's root window comes with a platform window. create_window sets up accessibility,
 * creates the component and checks its owner window. create_window_with_icon adds the program icon
 * on top of that. Each public creator picks a component name, and only the mirror tool bar skips
 * the icon.
 */
#include "windows.h"

#include <QIcon>

#include "ui_accessibility.h"

namespace vantorel::ui {

namespace {

Result<std::unique_ptr<UiComponent>> create_window(QQmlEngine& engine, const QString& name) {
  // Called before every build, so the accessibility setup exists before any of the new window's
  // items do.
  install_accessibility();
  auto built = UiComponent::create(engine, UiComponent::component_url(name));
  if (!built.ok()) return built;
  // A missing platform window turns the built component into a failure; the component is destroyed
  // when `built` goes out of scope.
  if (auto window = built.value()->owner_window(); !window.ok())
    return Result<std::unique_ptr<UiComponent>>::failure(window.error());
  return built;
}

// The program icon, which every window but the tool bar shows.
Result<std::unique_ptr<UiComponent>> create_window_with_icon(QQmlEngine& engine, const QString& name) {
  auto built = create_window(engine, name);
  // The icon is set only on success; a failure is passed through unchanged.
  if (built.ok()) built.value()->root()->setIcon(QIcon(QStringLiteral(":/Vantorel/Ui/app_icon.png")));
  return built;
}

}  // namespace

Result<std::unique_ptr<UiComponent>> create_main_window(QQmlEngine& engine) {
  return create_window_with_icon(engine, QStringLiteral("MainWindow"));
}

Result<std::unique_ptr<UiComponent>> create_mirror_toolbar(QQmlEngine& engine) {
  return create_window(engine, QStringLiteral("MirrorToolbar"));
}

Result<std::unique_ptr<UiComponent>> create_diagnostics_window(QQmlEngine& engine) {
  return create_window_with_icon(engine, QStringLiteral("DiagnosticsWindow"));
}

Result<std::unique_ptr<UiComponent>> create_settings_window(QQmlEngine& engine) {
  return create_window_with_icon(engine, QStringLiteral("SettingsWindow"));
}

}  // namespace vantorel::ui
