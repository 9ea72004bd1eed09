#include "accessibility_bus_edits.h"

#include "accessibility_bus_calls.h"
#include "accessibility_text_attributes.h"
#include "accessibility_text_boundaries.h"
#include "accessibility_text_offsets.h"

#include <QAccessible>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QWindow>

#include <algorithm>
#include <optional>

namespace vantorel::ui {

namespace {

// Where the bridge puts every element: under this path, each by its
// QAccessible id.
const QString elements_path = QStringLiteral("/org/a11y/atspi/accessible");

// The element as a text field of ours, which takes refusable edits; else null.
RefusableTextEdits* field_of(QAccessibleInterface& element) {
  return element.textInterface() ? dynamic_cast<RefusableTextEdits*>(&element) : nullptr;
}

enum class Edit { set_contents, insert, remove, cut, paste, set_caret, range_extents };

struct Call {
  Edit edit;
  const char* interface;
  const char* member;
  // Whether it changes the text.
  bool changes() const { return edit <= Edit::paste; }
};

// The calls answered here.
constexpr Call answered[] = {
    {Edit::set_contents, "org.a11y.atspi.EditableText", "SetTextContents"},
    {Edit::insert, "org.a11y.atspi.EditableText", "InsertText"},
    {Edit::remove, "org.a11y.atspi.EditableText", "DeleteText"},
    {Edit::cut, "org.a11y.atspi.EditableText", "CutText"},
    {Edit::paste, "org.a11y.atspi.EditableText", "PasteText"},
    {Edit::set_caret, "org.a11y.atspi.Text", "SetCaretOffset"},
    {Edit::range_extents, "org.a11y.atspi.Text", "GetRangeExtents"},
};

const Call* call_of(const QDBusMessage& message) {
  if (message.type() != QDBusMessage::MethodCallMessage) return nullptr;
  for (const Call& call : answered)
    if (message.interface() == QLatin1String(call.interface) && message.member() == QLatin1String(call.member))
      return &call;
  return nullptr;
}

// The rectangle of the characters from start to end, in screen or window
// coordinates as the bridge gives it.
QVariantList range_extents(QAccessibleInterface& element, int start, int end, uint coordinates) {
  QAccessibleTextInterface& text = *element.textInterface();
  const TextRange range = text_range(text.characterCount(), start, end);
  QRect extents;
  for (int offset = range.start; offset < range.end; ++offset) extents |= text.characterRect(offset);
  constexpr uint window_coordinates = 1;  // ATSPI_COORD_TYPE_WINDOW; else the screen's
  if (coordinates == window_coordinates && !extents.isNull() && element.window())
    extents.translate(-element.window()->mapToGlobal(QPoint(0, 0)));
  return {extents.x(), extents.y(), extents.width(), extents.height()};
}

// Carries out the call on the field; its answer, for a change whether the
// field changed.
QVariantList carry_out(Edit edit, const QVariantList& args, QAccessibleInterface& element,
                       RefusableTextEdits& field) {
  switch (edit) {
    case Edit::set_contents: return {field.change_text(0, -1, args[0].toString())};
    // The screening has taken the length into the text sent.
    case Edit::insert: return {field.insert_text(args[0].toInt(), args[1].toString().left(args[2].toInt()))};
    case Edit::remove: return {field.change_text(args[0].toInt(), args[1].toInt(), {})};
    case Edit::cut: {
      const std::optional<QString> taken = field.take_text(args[0].toInt(), args[1].toInt());
      if (taken) QGuiApplication::clipboard()->setText(*taken);
      return {taken.has_value()};
    }
    case Edit::paste: return {field.insert_text(args[0].toInt(), QGuiApplication::clipboard()->text())};
    case Edit::set_caret: return {field.move_cursor(args[0].toInt())};
    case Edit::range_extents: return range_extents(element, args[0].toInt(), args[1].toInt(), args[2].toUInt());
  }
  return {};
}

// Whether an element of Qt's own takes no change of its text: it has no
// editable text, or a read-only one, or it shows a text that no client may
// change. The bridge changes the text of any element that shows one, through
// its value (a read-only log too), and answers true.
bool takes_no_change(QAccessibleInterface& element, FixedText fixed_text) {
  return !element.editableTextInterface() || element.state().readOnly || fixed_text(element);
}

// The registry's Set of Application.Id on the root: the bridge takes the id
// and sends no answer, and the registry waits for its time-out.
bool unanswered_by_bridge(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  return message.type() == QDBusMessage::MethodCallMessage &&
         message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
         message.member() == QLatin1String("Set") && args[0] == QLatin1String("org.a11y.atspi.Application") &&
         args[1] == QLatin1String("Id");
}

// Stands where the bridge's object stood and hands it all that it does not
// answer itself. A child of the bridge's object, so it goes with it.
class EditAnswers final : public QDBusVirtualObject {
public:
  EditAnswers(QDBusVirtualObject* bridge, FixedText fixed_text)
      : QDBusVirtualObject(bridge), bridge_(bridge), fixed_text_(fixed_text) {}

  QString introspect(const QString& path) const override { return bridge_->introspect(path); }

  bool handleMessage(const QDBusMessage& sent, const QDBusConnection& connection) override {
    const ScreenedCall screened = screen_bus_call(sent, connection);
    if (screened.answer) {
      connection.send(*screened.answer);
      return true;
    }
    // The screening has checked the call's arguments against its signature.
    const QDBusMessage& message = screened.call;
    // Offsets on the bus count characters, Qt's and the answers' here UTF-16
    // units: the call is asked of this object again in those, and its answer
    // translated back.
    if (!in_utf16_ && counts_characters(message))
      if (QAccessibleInterface* element = element_at(message.path()); element && element->textInterface()) {
        QAccessibleTextInterface& text = *element->textInterface();
        const QString whole = text.text(0, text.characterCount());
        if (std::any_of(whole.begin(), whole.end(), [](QChar c) { return c.isSurrogate(); })) {
          const QDBusMessage answer = ask_self(message, arguments_in_utf16(message, whole), connection, in_utf16_);
          connection.send(answer_in_characters(message, answer, whole));
          return true;
        }
      }
    if (unanswered_by_bridge(message)) {
      bridge_->handleMessage(message, connection);
      connection.send(message.createReply());
      return true;
    }
    if (is_boundary_query(message))
      if (QAccessibleInterface* element = element_at(message.path()); element && element->textInterface()) {
        connection.send(boundary_answer(message, *element));
        return true;
      }
    // The attributes come from the bridge, asked by this object: that call
    // is the bridge's.
    if (is_attribute_query(message) && !asking_bridge_)
      if (QAccessibleInterface* element = element_at(message.path()); element && element->textInterface()) {
        connection.send(attribute_answer(message, *element, [&](const QVariantList& arguments) {
          return ask_self(message, arguments, connection, asking_bridge_);
        }));
        return true;
      }
    const Call* call = call_of(message);
    QAccessibleInterface* element = call ? element_at(message.path()) : nullptr;
    RefusableTextEdits* field = element ? field_of(*element) : nullptr;
    const bool fixed = element && !field && call->changes() && takes_no_change(*element, fixed_text_);
    if (!field && !fixed) return bridge_->handleMessage(message, connection);
    QDBusMessage reply = message.createReply();
    reply.setArguments(field ? carry_out(call->edit, message.arguments(), *element, *field) : QVariantList{false});
    connection.send(reply);
    return true;
  }

private:
  // The call with these arguments, made of this program itself while the
  // mode is set: it goes round through this object without leaving the
  // program.
  static QDBusMessage ask_self(const QDBusMessage& message, const QVariantList& arguments,
                               const QDBusConnection& connection, bool& mode) {
    QDBusMessage call = QDBusMessage::createMethodCall(connection.baseService(), message.path(),
                                                       message.interface(), message.member());
    call.setArguments(arguments);
    mode = true;
    const QDBusMessage answer = connection.call(call);
    mode = false;
    return answer;
  }

  QDBusVirtualObject* bridge_;
  FixedText fixed_text_;
  // Asking the bridge its attributes; asking this object in UTF-16 units.
  bool asking_bridge_ = false;
  bool in_utf16_ = false;
};

// Steps in front of the bridge's object, once it is on the bus.
void step_in(FixedText fixed_text) {
  QDBusConnection connection = bridge_connection();
  if (!connection.isConnected()) return;
  auto* bridge = qobject_cast<QDBusVirtualObject*>(connection.objectRegisteredAt(elements_path));
  if (!bridge || dynamic_cast<EditAnswers*>(bridge)) return;
  auto* answers = new EditAnswers(bridge, fixed_text);
  connection.unregisterObject(elements_path);
  if (connection.registerVirtualObject(elements_path, answers, QDBusConnection::SubPath)) return;
  delete answers;
  connection.registerVirtualObject(elements_path, bridge, QDBusConnection::SubPath);
}

// The bridge puts its object on the bus right after it has told that
// accessibility became active: the next turn of the event loop finds it.
class Activation final : public QAccessible::ActivationObserver {
public:
  explicit Activation(FixedText fixed_text) : fixed_text_(fixed_text) {}

  void accessibilityActiveChanged(bool active) override {
    if (active)
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [fixed_text = fixed_text_] { step_in(fixed_text); }, Qt::QueuedConnection);
  }

private:
  FixedText fixed_text_;
};

}  // namespace

int text_position(int size, int position) { return std::clamp(position, 0, size); }

TextRange text_range(int size, int start, int end) {
  start = text_position(size, start);
  return {start, end == -1 ? size : std::clamp(end, start, size)};
}

void answer_text_edits_on_bus(FixedText fixed_text) {
  static Activation activation(fixed_text);
  QAccessible::installActivationObserver(&activation);
  if (QAccessible::isActive()) activation.accessibilityActiveChanged(true);
}

}  // namespace vantorel::ui
