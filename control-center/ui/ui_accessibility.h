// What Qt 6.4's Qt Quick accessibility does not answer for the program's
// windows: a combo box's current value, its expandable and expanded states
// and its expand action, the enabled state of the program's push and icon
// buttons and of its switch, with no action while one is unavailable
// (disabled, or in a window that a modal window holds). Installed once,
// before the first window is built; used on the UI thread only.
#pragma once

class QObject;
class QQuickItem;
class QQuickWindow;

namespace vantorel::ui {

void install_accessibility();

// Tells assistive technology that the availability of every control in the
// window changed; the window's hold calls it when it begins and ends.
void announce_availability_change(QQuickWindow& window);

// A combo box's list once it has been built, else null. Asking the box's
// "popup" property would build it, and a list built while a screen reader
// listens takes the program down when its window is torn down.
QObject* built_popup(const QQuickItem& combo_box);

}  // namespace vantorel::ui
