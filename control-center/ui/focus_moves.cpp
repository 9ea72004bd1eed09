#include "focus_moves.h"

#include <QCoreApplication>
#include <QFocusEvent>

namespace vantorel::ui {

namespace {

// Tab and Shift+Tab, a shortcut, and the reason that a focus action of
// assistive technology gives. Not a press (mouse), the window's activation
// or a closed list (popup), nor a menu bar, which the program has none of.
bool by_keyboard_or_assistive_technology(Qt::FocusReason reason) {
  switch (reason) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
    case Qt::OtherFocusReason: return true;
    default: return false;
  }
}

}  // namespace

FocusMoves::FocusMoves(QObject* parent) : QObject(parent) {
  // Qt drops the filter when this object goes.
  QCoreApplication::instance()->installEventFilter(this);
}

void FocusMoves::set_window(QQuickWindow* window) {
  if (window_ == window) return;
  window_ = window;
  emit window_changed();
}

bool FocusMoves::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::FocusIn || !window_) return false;
  auto* item = qobject_cast<QQuickItem*>(watched);
  if (item && item->window() == window_ &&
      by_keyboard_or_assistive_technology(static_cast<QFocusEvent*>(event)->reason()))
    emit moved(item);
  return false;
}

}  // namespace vantorel::ui
