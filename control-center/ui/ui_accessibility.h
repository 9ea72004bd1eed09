// What Qt 6.4's Qt Quick accessibility does not answer for the program's
// windows: a combo box's current value, its expandable and expanded states
// and its expand action, the enabled state of the program's push and icon
// buttons, of its switch and of its text fields, with no action, no text
// change and no cursor move while one is unavailable (disabled, or in a
// window that a modal window holds), each shown only while it lies in its
// window, and focused while it or its key handler has the focus. A combo
// box's own text field stays Qt's, and takes no text change over the bus.
// Installed once, before the first window is built, with the answers to text
// changes over the accessibility bus (accessibility_bus_edits.h) and the text
// events (accessibility_text_events.h), whose selection watch it puts on each
// text item that assistive technology meets, and its text watch on each text
// field; used on the
// UI thread only, also by the windows' teardown, which empties their built
// lists first.
#pragma once

#include <vector>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace vantorel::ui {

void install_accessibility();

// Tells assistive technology that the availability of every control in the
// window changed; the window's hold calls it when it begins and ends.
void announce_availability_change(QQuickWindow& window);

// A combo box's list once it has been built, else null. Asking the box's
// "popup" property would build it; only opening the list should.
QObject* built_popup(const QQuickItem& combo_box);
// The built lists of the combo boxes under the item.
std::vector<QObject*> built_popups(const QQuickItem& root);

// Empties the built lists of the window's combo boxes, so that their entries
// go while the window is whole: Qt 6.4 counts an entry that its list lets go
// of as shown, and when that happens inside the window's teardown the
// accessibility bridge asks a half-destroyed entry about itself and the
// program dies. The window's teardown calls it first; it builds no list.
void empty_built_lists(QQuickWindow& window);

}  // namespace vantorel::ui
