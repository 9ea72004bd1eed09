// What Qt 6.4's Qt Quick accessibility does not answer for the program's
// windows: a combo box's current value, its expandable and expanded states
// and its expand action, and the enabled state of the program's push and
// icon buttons, with no press action while one is disabled. Installed once,
// before the first window is built; used on the UI thread only.
#pragma once

namespace vantorel::ui {

void install_accessibility();

}  // namespace vantorel::ui
