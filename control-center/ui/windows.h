// The program's two windows of its own, built on the window glue: the main
// window and the mirror tool bar, each on its own UiGlobals and with its
// platform window made, so that a window system that cannot give one fails
// here and not later.
#pragma once

#include "ui_component.h"

namespace vantorel::ui {

Result<std::unique_ptr<UiComponent>> create_main_window(QQmlEngine& engine);
Result<std::unique_ptr<UiComponent>> create_mirror_toolbar(QQmlEngine& engine);

}  // namespace vantorel::ui
