// The window root as the application holds it: builds a window component
// from the program's QML on its own UiGlobals, writes its properties, binds
// one handler per callback and the close request, finds its platform window
// and tears it all down in a fixed order.
//
// Inside a window, Qt Quick serves as the component interface: node order is
// QML declaration order, a conditional part is a ConditionalPart (a Loader
// whose visibility follows its activity), a repeated part a Repeater,
// accessibility comes from the Accessible attached properties, and the
// window's update step is Qt's binding and polish pass, which creates and
// drops conditional parts as soon as their condition changes.
#pragma once

#include "ui_globals.h"

#include <QQmlEngine>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

namespace vantorel::ui {

// What the close-request handler answers.
enum class CloseResponse { Hide, KeepShown };

class UiComponent {
public:
  using Handler = std::function<void(const QVariantList& args)>;

  // new_ui_globals, init_ui_globals, then the root created from `url` with
  // its required property `ui` set to those globals. The root must be a
  // Window. Fails with the QML engine's errors.
  static Result<std::unique_ptr<UiComponent>> create(QQmlEngine& engine, const QUrl& url);
  // The program's own component of that name, e.g. "MainWindow".
  static QUrl component_url(const QString& name);

  // Teardown: no handler runs any more, the lists that the window's combo
  // boxes built are emptied, the window is hidden, the root with every part
  // and widget is destroyed, and last the globals are released.
  // Released from inside one of this window's own callbacks or close request,
  // the root lives on until that call has returned.
  ~UiComponent();
  UiComponent(const UiComponent&) = delete;
  UiComponent& operator=(const UiComponent&) = delete;

  UiGlobals& globals() const;
  QQuickWindow* root() const;

  // Writes an input property; false when the root has no such property or
  // the value does not convert.
  bool set_property(const char* name, const QVariant& value);
  QVariant property(const char* name) const;

  // Installs the one handler of a callback (a signal of the root), replacing
  // any previous one; an empty handler removes it. False when the root has no
  // such callback.
  bool on(const char* callback, Handler handler);
  bool on(const char* callback, std::function<void()> handler);
  // The handler of the window's close request; without one the window hides.
  void on_close_requested(std::function<CloseResponse()> handler);

  // The window, its platform window created when `create` is set (through
  // get_or_create_owner_window); without `create` null until it exists.
  Result<QQuickWindow*> owner_window();
  QQuickWindow* existing_owner_window() const;

  struct State;

private:
  explicit UiComponent(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vantorel::ui
