#include "ui_accessibility.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <functional>

#include "accessibility_bus_edits.h"
#include "accessibility_text_events.h"
#include "window_hold.h"

namespace vantorel::ui {

namespace {

// An element of the Qt Quick tree answered here instead of by Qt: its place
// in the tree, rectangle and focus, common to both kinds below.
class QuickElement : public QAccessibleObject, public QAccessibleActionInterface {
public:
  explicit QuickElement(QQuickItem* item) : QAccessibleObject(item) {}

  QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }
  QWindow* window() const override { return item()->window(); }

  // The nearest ancestor whose accessible element lists this one.
  QAccessibleInterface* parent() const override {
    for (QQuickItem* up = item()->parentItem(); up; up = up->parentItem()) {
      QAccessibleInterface* candidate = QAccessible::queryAccessibleInterface(up);
      if (candidate && candidate->indexOfChild(this) >= 0) return candidate;
    }
    return item()->window() ? QAccessible::queryAccessibleInterface(item()->window()) : nullptr;
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QRect rect() const override {
    if (!item()->window()) return {};
    const QRectF scene(item()->mapToScene(QPointF(0, 0)), item()->size());
    return QRect(item()->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    state.disabled = !available();
    // Shown as Qt's own elements tell it: hidden with its window, or when
    // transparent; off screen while wholly outside its window, as a control
    // that its view has scrolled away is.
    const QQuickWindow* shown_in = item()->window();
    state.invisible = !shown_in || !shown_in->isVisible() || !item()->isVisible() || qFuzzyIsNull(item()->opacity());
    state.offscreen = !shown_in || !QRect(shown_in->mapToGlobal(QPoint(0, 0)), shown_in->size()).intersects(rect());
    state.focusable = available();
    // Focused also while an inner part of it has the focus, as a switch's
    // and a button's key handler has.
    const QQuickItem* focus = shown_in ? shown_in->activeFocusItem() : nullptr;
    state.focused = focus && (focus == item() || item()->isAncestorOf(focus));
    return state;
  }

  // Whether the control can act: enabled, and its window not held.
  bool available() const { return item()->isEnabled() && !is_item_held(item()); }
  // Its actions while available, none otherwise.
  QStringList offered(QStringList actions) const { return available() ? actions : QStringList{}; }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// The toolkit's combo box: its label is its Accessible.name, its value the
// text it shows, and expand opens its list.
class ComboBoxElement final : public QuickElement {
public:
  using QuickElement::QuickElement;

  QAccessible::Role role() const override { return QAccessible::ComboBox; }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return accessible_name(item());
    if (kind == QAccessible::Value) return item()->property("displayText").toString();
    return {};
  }
  QAccessible::State state() const override {
    QAccessible::State state = QuickElement::state();
    state.expandable = true;
    const QObject* list = built_popup(*item());
    state.expanded = list && list->property("visible").toBool();
    state.hasPopup = true;
    return state;
  }
  QStringList actionNames() const override { return offered({showMenuAction()}); }
  void doAction(const QString& action) override {
    if (action != showMenuAction() || !available()) return;
    // Opening builds the list.
    if (auto* list = item()->property("popup").value<QObject*>()) QMetaObject::invokeMethod(list, "open");
  }

  static QString accessible_name(QObject* object);
};

// The program's ActionButton and IconButton: enabled state, and the press
// action offered only while the button can act. An ActionButton's label
// stays its one child; an IconButton draws no text, is checkable and takes
// no keyboard focus.
class ButtonElement final : public QuickElement {
public:
  enum class Kind { action, icon };
  ButtonElement(QQuickItem* item, Kind kind) : QuickElement(item), kind_(kind) {}

  QAccessible::Role role() const override { return QAccessible::Button; }
  QString text(QAccessible::Text kind) const override {
    if (kind != QAccessible::Name) return {};
    return item()->property(kind_ == Kind::icon ? "label" : "text").toString();
  }
  QAccessible::State state() const override {
    QAccessible::State state = QuickElement::state();
    if (kind_ == Kind::icon) {
      state.checkable = true;
      state.checked = item()->property("checked").toBool();
      state.focusable = false;
    }
    return state;
  }
  int childCount() const override { return label() ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 && label() ? QAccessible::queryAccessibleInterface(label()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child && label() && child->object() == label() ? 0 : -1;
  }
  QStringList actionNames() const override { return offered({pressAction()}); }
  void doAction(const QString& action) override {
    if (action == pressAction() && available()) QMetaObject::invokeMethod(item(), "activate");
  }

private:
  QQuickItem* label() const {
    if (kind_ == Kind::icon) return nullptr;
    for (QQuickItem* inner : item()->findChildren<QQuickItem*>())
      if (inner->inherits("QQuickText")) return inner;
    return nullptr;
  }

  Kind kind_;
};

// The program's ToggleSwitch: a check box named by its label, flipped by
// its toggle and press actions, both through its own toggle().
class SwitchElement final : public QuickElement {
public:
  using QuickElement::QuickElement;

  QAccessible::Role role() const override { return QAccessible::CheckBox; }
  QString text(QAccessible::Text kind) const override {
    return kind == QAccessible::Name ? item()->property("label").toString() : QString();
  }
  QAccessible::State state() const override {
    QAccessible::State state = QuickElement::state();
    state.checkable = true;
    state.checked = item()->property("checked").toBool();
    return state;
  }
  QStringList actionNames() const override { return offered({toggleAction(), pressAction()}); }
  void doAction(const QString& action) override {
    if ((action == toggleAction() || action == pressAction()) && available())
      QMetaObject::invokeMethod(item(), "toggle");
  }
};

// The toolkit's single-line text field, as Qt would answer for it: its
// label is its Accessible.name, its description the placeholder, its value
// and text its text. Every change of the text that assistive technology asks
// for (set, insert, delete, cut, paste) comes through change_text(), which
// refuses while the field cannot act: its window may be held, and Qt's own
// element would write the text regardless. A move of the cursor is refused
// likewise: nothing in a held window moves. Over the accessibility bus the refusals
// are answered as such (accessibility_bus_edits.h). Every offset is taken
// into the text before anything is computed from it: a client may send any.
class TextFieldElement final : public QuickElement,
                               public QAccessibleTextInterface,
                               public QAccessibleEditableTextInterface,
                               public RefusableTextEdits {
public:
  using QuickElement::QuickElement;

  QAccessible::Role role() const override { return QAccessible::EditableText; }
  QString text(QAccessible::Text kind) const override {
    switch (kind) {
      case QAccessible::Name: return ComboBoxElement::accessible_name(item());
      case QAccessible::Description: return item()->property("placeholderText").toString();
      case QAccessible::Value: return contents();
      default: return {};
    }
  }
  void setText(QAccessible::Text kind, const QString& text) override {
    if (kind == QAccessible::Value) change_text(0, -1, text);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QuickElement::state();
    state.editable = !read_only();
    state.readOnly = read_only();
    state.passwordEdit = item()->property("echoMode").toInt() != 0;  // any echo mode but Normal hides the text
    return state;
  }
  QStringList actionNames() const override { return offered({setFocusAction()}); }
  void doAction(const QString& action) override {
    if (action == setFocusAction() && available()) item()->forceActiveFocus();
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
    return QuickElement::interface_cast(type);
  }

  // Reading the text, the cursor and the selection.
  QString text(int start, int end) const override {
    const QString all = contents();
    const TextRange range = text_range(int(all.size()), start, end);
    return all.mid(range.start, range.end - range.start);
  }
  int characterCount() const override { return int(contents().size()); }
  int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
  void setCursorPosition(int position) override { move_cursor(position); }
  void selection(int index, int* start, int* end) const override {
    const bool any = index == 0 && selectionCount() == 1;
    *start = any ? item()->property("selectionStart").toInt() : 0;
    *end = any ? item()->property("selectionEnd").toInt() : 0;
  }
  int selectionCount() const override {
    return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
  }
  // What Qt 6.4's own element leaves undone for a text field, left so.
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  // No attributes: one run, the whole text.
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

  // Changing it.
  void deleteText(int start, int end) override { change_text(start, end, {}); }
  void insertText(int offset, const QString& text) override { insert_text(offset, text); }
  void replaceText(int start, int end, const QString& text) override { change_text(start, end, text); }

  bool change_text(int start, int end, const QString& text) override {
    if (!changeable()) return false;
    QString changed = contents();
    const TextRange range = text_range(int(changed.size()), start, end);
    item()->setProperty("text", changed.replace(range.start, range.end - range.start, text));
    return true;
  }
  bool insert_text(int position, const QString& text) override {
    const int at = text_position(characterCount(), position);
    return change_text(at, at, text);
  }
  std::optional<QString> take_text(int start, int end) override {
    if (!changeable()) return std::nullopt;
    QString taken = text(start, end);
    change_text(start, end, {});
    return taken;
  }
  bool move_cursor(int position) override {
    if (!available()) return false;
    item()->setProperty("cursorPosition", text_position(characterCount(), position));
    return true;
  }

private:
  QString contents() const { return item()->property("text").toString(); }
  bool read_only() const { return item()->property("readOnly").toBool(); }
  bool changeable() const { return available() && !read_only(); }
};

QString ComboBoxElement::accessible_name(QObject* object) {
  // The attached Accessible object is the one child that carries "name".
  for (QObject* child : object->children())
    if (child->metaObject()->indexOfProperty("name") >= 0 && child->inherits("QQuickAccessibleAttached"))
      return child->property("name").toString();
  return {};
}

// The QML type of an item, as its class name begins ("IconButton_QMLTYPE_3").
bool is_qml_type(QObject* object, const char* type) {
  return QByteArray(object->metaObject()->className()).startsWith(QByteArray(type) + "_QMLTYPE");
}

// Which of the program's controls an item is, if any.
enum class Control { none, combo_box, text_field, action_button, icon_button, toggle_switch };

// A combo box's own text field (its shown value, editable only in an
// editable box, which the program has none of) is no control of its own:
// nobody reaches it, and the box answers for it.
bool inside_combo_box(const QQuickItem* item) {
  for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem())
    if (up->inherits("QQuickComboBox")) return true;
  return false;
}

Control control_of(QQuickItem* item) {
  if (item->inherits("QQuickComboBox")) return Control::combo_box;
  if (item->inherits("QQuickTextField")) return inside_combo_box(item) ? Control::none : Control::text_field;
  if (is_qml_type(item, "ActionButton")) return Control::action_button;
  if (is_qml_type(item, "IconButton")) return Control::icon_button;
  if (is_qml_type(item, "ToggleSwitch")) return Control::toggle_switch;
  return Control::none;
}

// The program's controls are answered here, everything else by Qt.
QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) return nullptr;
  // Met by assistive technology: from now on its selection changes are told.
  if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) watch_selection(*item);
  switch (control_of(item)) {
    case Control::combo_box: return new ComboBoxElement(item);
    case Control::text_field:
      watch_text_changes(*item);
      return new TextFieldElement(item);
    case Control::action_button: return new ButtonElement(item, ButtonElement::Kind::action);
    case Control::icon_button: return new ButtonElement(item, ButtonElement::Kind::icon);
    case Control::toggle_switch: return new SwitchElement(item);
    case Control::none: break;
  }
  return nullptr;
}

void announce_in(QQuickItem* item) {
  if (control_of(item) != Control::none) {
    QAccessible::State changed;
    changed.disabled = true;
    changed.focusable = true;
    QAccessibleStateChangeEvent event(item, changed);
    QAccessible::updateAccessibility(&event);
  }
  for (QQuickItem* child : item->childItems()) announce_in(child);
}

}  // namespace

void install_accessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    install_text_events();
    // A combo box's own text field shows its choice, which only choosing changes.
    answer_text_edits_on_bus([](const QAccessibleInterface& element) {
      const auto* item = qobject_cast<const QQuickItem*>(element.object());
      return item && inside_combo_box(item);
    });
    return true;
  }();
  (void)installed;
}

QObject* built_popup(const QQuickItem& combo_box) {
  for (QObject* child : combo_box.children())
    if (child->inherits("QQuickPopup")) return child;
  return nullptr;
}

std::vector<QObject*> built_popups(const QQuickItem& root) {
  std::vector<QObject*> found;
  std::function<void(const QQuickItem&)> walk = [&](const QQuickItem& item) {
    if (item.inherits("QQuickComboBox"))
      if (QObject* popup = built_popup(item)) found.push_back(popup);
    for (const QQuickItem* child : item.childItems()) walk(*child);
  };
  walk(root);
  return found;
}

void empty_built_lists(QQuickWindow& window) {
  for (QObject* popup : built_popups(*window.contentItem()))
    for (QQuickItem* view : popup->findChildren<QQuickItem*>())
      if (view->inherits("QQuickItemView")) view->setProperty("model", QVariant());
}

void announce_availability_change(QQuickWindow& window) {
  // Without assistive technology nobody listens, and asking for the
  // elements would only build them.
  if (QAccessible::isActive()) announce_in(window.contentItem());
}

}  // namespace vantorel::ui
