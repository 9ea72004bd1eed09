#include "window_hold.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>

#include "ui_accessibility.h"

namespace vantorel::ui {

namespace {

// A dynamic property of the window itself, so that the window is the one
// place that knows.
constexpr const char* kHeldProperty = "vantorel_held";

}  // namespace

void set_window_held(QWindow& window, bool held) {
  if (is_window_held(&window) == held) return;
  window.setProperty(kHeldProperty, held);
  auto* quick = qobject_cast<QQuickWindow*>(&window);
  if (!quick) return;
  // A list left open would still take the press of one of its items.
  if (held)
    for (QObject* popup : built_popups(*quick->contentItem())) QMetaObject::invokeMethod(popup, "close");
  announce_availability_change(*quick);
}

bool is_window_held(const QWindow* window) { return window && window->property(kHeldProperty).toBool(); }

bool is_item_held(const QQuickItem* item) { return item && is_window_held(item->window()); }

}  // namespace vantorel::ui
