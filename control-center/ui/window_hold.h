// Whether a window is held by a modal window over it. A held window looks
// as before, but none of its controls acts: the controls ask here before
// they act, and the accessibility elements announce them unavailable and
// without actions. The `win` layer holds and releases windows; the controls
// and the accessibility elements read it. UI thread only.
#pragma once

#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QWindow;

namespace vantorel::ui {

// Holding closes the window's open popups (a combo box's list) and both
// directions tell assistive technology that its controls' states changed,
// since screen readers keep the states they were told. Setting the state
// the window already has changes nothing.
void set_window_held(QWindow& window, bool held);
bool is_window_held(const QWindow* window);
// Whether the window that shows the item is held; an item in no window is not.
bool is_item_held(const QQuickItem* item);

// The same question from QML, asked by every control before it acts:
//   if (WindowHold.held(root)) return
class WindowHold : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  Q_INVOKABLE bool held(QQuickItem* item) const { return is_item_held(item); }
};

}  // namespace vantorel::ui
