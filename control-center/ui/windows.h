// The program's windows of its own, built on the window glue: the main
// window, the mirror tool bar, the diagnostics window and the settings window,
// each on its own UiGlobals and with its platform window made, so that a
// window system that cannot give one fails here and not later.
#pragma once

#include "ui_component.h"

namespace vantorel::ui {

Result<std::unique_ptr<UiComponent>> create_main_window(QQmlEngine& engine);
Result<std::unique_ptr<UiComponent>> create_mirror_toolbar(QQmlEngine& engine);
Result<std::unique_ptr<UiComponent>> create_diagnostics_window(QQmlEngine& engine);
// Not shown; the opener sets its language and handlers first.
Result<std::unique_ptr<UiComponent>> create_settings_window(QQmlEngine& engine);

}  // namespace vantorel::ui
