// The moves of the keyboard focus in one window that the user makes with the
// keyboard (Tab, Shift+Tab, a shortcut) or that assistive technology makes
// (a screen reader's focus action, through the accessibility elements), told
// apart from the focus that a pointer press gives, that comes back when the
// window is activated again, or that a closed list hands back. The settings
// window scrolls its view to the control on these moves only: following
// every change of the focus item undid the user's own scrolling whenever the
// window came back, and moved a half-hidden control away from under the
// pointer that pressed it, so that the press never became a click.
//
// Qt tells why the focus came in the focus-in event that it sends to the
// item, and Qt 6.4 shows that reason to QML only on some Qt Quick Controls,
// not on the items that take the program's own controls' keys. So an event
// filter on the application reads it there, for items of the watched window
// only, while this object exists. A move by assistive technology reaches the
// item as Qt's "other" reason, as does a move that the program's own code
// makes; the settings window's controls move the focus themselves only on a
// pointer press, and name that reason. UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace vantorel::ui {

// In QML:
//   FocusMoves { window: root; onMoved: (item) => root.reveal(item) }
class FocusMoves : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickWindow* window READ window WRITE set_window NOTIFY window_changed)

public:
  explicit FocusMoves(QObject* parent = nullptr);

  QQuickWindow* window() const { return window_; }
  void set_window(QQuickWindow* window);

signals:
  void window_changed();
  // The item has just taken the active focus by the keyboard or by
  // assistive technology.
  void moved(QQuickItem* item);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QPointer<QQuickWindow> window_;
};

}  // namespace vantorel::ui
