#include "accessibility_bus_calls.h"

#include "accessibility_bus_edits.h"

#include <QAccessible>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QLatin1StringView>

#include <algorithm>

namespace vantorel::ui {

namespace {

using namespace Qt::Literals::StringLiterals;

constexpr QLatin1StringView accessible = "org.a11y.atspi.Accessible"_L1;
constexpr QLatin1StringView action = "org.a11y.atspi.Action"_L1;
constexpr QLatin1StringView application = "org.a11y.atspi.Application"_L1;
constexpr QLatin1StringView component = "org.a11y.atspi.Component"_L1;
constexpr QLatin1StringView editable_text = "org.a11y.atspi.EditableText"_L1;
constexpr QLatin1StringView table = "org.a11y.atspi.Table"_L1;
constexpr QLatin1StringView text = "org.a11y.atspi.Text"_L1;
constexpr QLatin1StringView value = "org.a11y.atspi.Value"_L1;
constexpr QLatin1StringView properties = "org.freedesktop.DBus.Properties"_L1;
constexpr QLatin1StringView element_prefix = "/org/a11y/atspi/accessible/"_L1;

struct Method {
  QLatin1StringView interface;
  QLatin1StringView member;
  QLatin1StringView signature;
};

// The methods the bridge answers, with their arguments' signature. Not two
// that it introspects: Value.SetCurrentValue(d), which it reads as the
// property's Set, three arguments where one came (the value is set through
// the property), and Text.GetBoundedRanges, to which it never replies.
constexpr Method methods[] = {
    {accessible, "GetChildAtIndex"_L1, "i"_L1},
    {accessible, "GetChildren"_L1, {}},
    {accessible, "GetIndexInParent"_L1, {}},
    {accessible, "GetRelationSet"_L1, {}},
    {accessible, "GetRole"_L1, {}},
    {accessible, "GetRoleName"_L1, {}},
    {accessible, "GetLocalizedRoleName"_L1, {}},
    {accessible, "GetState"_L1, {}},
    {accessible, "GetAttributes"_L1, {}},
    {accessible, "GetApplication"_L1, {}},
    {accessible, "GetInterfaces"_L1, {}},
    {action, "GetDescription"_L1, "i"_L1},
    {action, "GetName"_L1, "i"_L1},
    {action, "GetKeyBinding"_L1, "i"_L1},
    {action, "GetActions"_L1, {}},
    {action, "DoAction"_L1, "i"_L1},
    {application, "GetLocale"_L1, "u"_L1},
    {application, "GetApplicationBusAddress"_L1, {}},
    {component, "Contains"_L1, "iiu"_L1},
    {component, "GetAccessibleAtPoint"_L1, "iiu"_L1},
    {component, "GetExtents"_L1, "u"_L1},
    {component, "GetPosition"_L1, "u"_L1},
    {component, "GetSize"_L1, {}},
    {component, "GetLayer"_L1, {}},
    {component, "GetMDIZOrder"_L1, {}},
    {component, "GrabFocus"_L1, {}},
    {component, "GetAlpha"_L1, {}},
    {component, "SetExtents"_L1, "iiiiu"_L1},
    {component, "SetPosition"_L1, "iiu"_L1},
    {component, "SetSize"_L1, "ii"_L1},
    {editable_text, "SetTextContents"_L1, "s"_L1},
    {editable_text, "InsertText"_L1, "isi"_L1},
    {editable_text, "CopyText"_L1, "ii"_L1},
    {editable_text, "CutText"_L1, "ii"_L1},
    {editable_text, "DeleteText"_L1, "ii"_L1},
    {editable_text, "PasteText"_L1, "i"_L1},
    {table, "GetAccessibleAt"_L1, "ii"_L1},
    {table, "GetIndexAt"_L1, "ii"_L1},
    {table, "GetRowAtIndex"_L1, "i"_L1},
    {table, "GetColumnAtIndex"_L1, "i"_L1},
    {table, "GetRowDescription"_L1, "i"_L1},
    {table, "GetColumnDescription"_L1, "i"_L1},
    {table, "GetRowExtentAt"_L1, "ii"_L1},
    {table, "GetColumnExtentAt"_L1, "ii"_L1},
    {table, "GetRowHeader"_L1, "i"_L1},
    {table, "GetColumnHeader"_L1, "i"_L1},
    {table, "GetSelectedRows"_L1, {}},
    {table, "GetSelectedColumns"_L1, {}},
    {table, "IsRowSelected"_L1, "i"_L1},
    {table, "IsColumnSelected"_L1, "i"_L1},
    {table, "IsSelected"_L1, "ii"_L1},
    {table, "AddRowSelection"_L1, "i"_L1},
    {table, "AddColumnSelection"_L1, "i"_L1},
    {table, "RemoveRowSelection"_L1, "i"_L1},
    {table, "RemoveColumnSelection"_L1, "i"_L1},
    {table, "GetRowColumnExtentsAtIndex"_L1, "i"_L1},
    {text, "GetText"_L1, "ii"_L1},
    {text, "SetCaretOffset"_L1, "i"_L1},
    {text, "GetTextBeforeOffset"_L1, "iu"_L1},
    {text, "GetTextAtOffset"_L1, "iu"_L1},
    {text, "GetTextAfterOffset"_L1, "iu"_L1},
    {text, "GetStringAtOffset"_L1, "iu"_L1},
    {text, "GetCharacterAtOffset"_L1, "i"_L1},
    {text, "GetAttributeValue"_L1, "is"_L1},
    {text, "GetAttributes"_L1, "i"_L1},
    {text, "GetDefaultAttributes"_L1, {}},
    {text, "GetCharacterExtents"_L1, "iu"_L1},
    {text, "GetOffsetAtPoint"_L1, "iiu"_L1},
    {text, "GetNSelections"_L1, {}},
    {text, "GetSelection"_L1, "i"_L1},
    {text, "AddSelection"_L1, "ii"_L1},
    {text, "RemoveSelection"_L1, "i"_L1},
    {text, "SetSelection"_L1, "iii"_L1},
    {text, "GetRangeExtents"_L1, "iiu"_L1},
    {text, "GetAttributeRun"_L1, "ib"_L1},
    {text, "GetDefaultAttributeSet"_L1, {}},
    {properties, "Get"_L1, "ss"_L1},
    {properties, "Set"_L1, "ssv"_L1},
    {properties, "GetAll"_L1, "s"_L1},
    {"org.freedesktop.DBus.Introspectable"_L1, "Introspect"_L1, {}},
    {"org.freedesktop.DBus.Peer"_L1, "Ping"_L1, {}},
    {"org.freedesktop.DBus.Peer"_L1, "GetMachineId"_L1, {}},
};

struct Property {
  QLatin1StringView interface;
  QLatin1StringView name;
  QLatin1StringView type;
  bool writable;
};

// The properties the bridge answers, with their type; the writable ones
// take a value of that type.
constexpr Property properties_of[] = {
    {accessible, "Name"_L1, "s"_L1, false},
    {accessible, "Description"_L1, "s"_L1, false},
    {accessible, "Parent"_L1, "(so)"_L1, false},
    {accessible, "ChildCount"_L1, "i"_L1, false},
    {action, "NActions"_L1, "i"_L1, false},
    {application, "ToolkitName"_L1, "s"_L1, false},
    {application, "Version"_L1, "s"_L1, false},
    {application, "Id"_L1, "i"_L1, true},
    {application, "Locale"_L1, "s"_L1, false},
    {table, "NRows"_L1, "i"_L1, false},
    {table, "NColumns"_L1, "i"_L1, false},
    {table, "Caption"_L1, "(so)"_L1, false},
    {table, "Summary"_L1, "(so)"_L1, false},
    {table, "NSelectedRows"_L1, "i"_L1, false},
    {table, "NSelectedColumns"_L1, "i"_L1, false},
    {text, "CharacterCount"_L1, "i"_L1, false},
    {text, "CaretOffset"_L1, "i"_L1, false},
    {value, "MinimumValue"_L1, "d"_L1, false},
    {value, "MaximumValue"_L1, "d"_L1, false},
    {value, "MinimumIncrement"_L1, "d"_L1, false},
    {value, "CurrentValue"_L1, "d"_L1, true},
};

const Method* method_of(const QDBusMessage& message) {
  const auto found = std::find_if(std::begin(methods), std::end(methods), [&](const Method& method) {
    return message.interface() == method.interface && message.member() == method.member;
  });
  return found == std::end(methods) ? nullptr : found;
}

const Property* property_of(const QString& interface, const QString& name) {
  const auto found = std::find_if(std::begin(properties_of), std::end(properties_of), [&](const Property& property) {
    return interface == property.interface && name == property.name;
  });
  return found == std::end(properties_of) ? nullptr : found;
}

// Why a Properties call (its signature already checked) does not fit, if it does not.
std::optional<QDBusMessage> property_misfit(const QDBusMessage& message) {
  if (message.member() == "GetAll"_L1) return std::nullopt;
  const QVariantList args = message.arguments();
  const Property* property = property_of(args[0].toString(), args[1].toString());
  if (!property)
    return message.createErrorReply(QDBusError::UnknownProperty,
                                    QStringLiteral("no property %1 in %2").arg(args[1].toString(), args[0].toString()));
  if (message.member() == "Get"_L1) return std::nullopt;
  if (!property->writable)
    return message.createErrorReply(QDBusError::PropertyReadOnly,
                                    QStringLiteral("%1 is read-only").arg(property->name));
  const QVariant value = args[2].value<QDBusVariant>().variant();
  if (QLatin1StringView(QDBusMetaType::typeToSignature(value.metaType())) != property->type)
    return message.createErrorReply(QDBusError::InvalidArgs,
                                    QStringLiteral("%1 takes %2").arg(property->name, property->type));
  return std::nullopt;
}

// Each property of the interface as the bridge answers Get for it, asked of
// this program itself: the call goes round through the object on the bus
// without leaving the program. Those the element does not answer are left out.
QDBusMessage all_properties(const QDBusMessage& message, const QDBusConnection& connection) {
  const QString interface = message.arguments()[0].toString();
  QVariantMap all;
  for (const Property& property : properties_of) {
    if (interface != property.interface) continue;
    QDBusMessage get = QDBusMessage::createMethodCall(connection.baseService(), message.path(), properties, "Get");
    get << interface << QString(property.name);
    const QDBusMessage got = connection.call(get);
    if (got.type() != QDBusMessage::ReplyMessage || got.arguments().isEmpty()) continue;
    const QVariant answer = got.arguments()[0];
    const bool wrapped = answer.metaType() == QMetaType::fromType<QDBusVariant>();
    all.insert(property.name, wrapped ? answer.value<QDBusVariant>().variant() : answer);
  }
  return message.createReply(QVariant(all));
}

// The calls that name a cell of a table, by row and column or by index. The
// bridge asks the table for the cell and reads it without looking whether it
// is there: a cell out of range, any cell of an empty table, ends the program.
struct CellCall {
  QLatin1StringView member;
  bool by_index;
};
constexpr CellCall cell_calls[] = {
    {"GetAccessibleAt"_L1, false},   {"GetIndexAt"_L1, false}, {"GetRowExtentAt"_L1, false},
    {"GetColumnExtentAt"_L1, false}, {"IsSelected"_L1, false}, {"GetRowColumnExtentsAtIndex"_L1, true},
};

// Why a Table call (its signature already checked) names no cell of the
// element's table, if it does not.
std::optional<QDBusMessage> cell_misfit(const QDBusMessage& message) {
  if (message.interface() != table) return std::nullopt;
  const auto call = std::find_if(std::begin(cell_calls), std::end(cell_calls),
                                 [&](const CellCall& cell_call) { return message.member() == cell_call.member; });
  QAccessibleInterface* element = call == std::end(cell_calls) ? nullptr : element_at(message.path());
  if (!element || !element->tableInterface()) return std::nullopt;
  QAccessibleTableInterface& cells = *element->tableInterface();
  const QVariantList args = message.arguments();
  const int rows = cells.rowCount();
  const int columns = cells.columnCount();
  // An index counts the cells row by row, as the bridge reads it.
  const int index = args[0].toInt();
  const bool by_index = call->by_index;
  const int row = !by_index ? args[0].toInt() : columns > 0 && index >= 0 ? index / columns : -1;
  const int column = !by_index ? args[1].toInt() : columns > 0 && index >= 0 ? index % columns : -1;
  if (row >= 0 && row < rows && column >= 0 && column < columns) {
    QAccessibleInterface* cell = cells.cellAt(row, column);
    if (cell && cell->tableCellInterface()) return std::nullopt;
  }
  return message.createErrorReply(
      QDBusError::InvalidArgs,
      QStringLiteral("no cell (%1, %2) in a table of %3 × %4").arg(row).arg(column).arg(rows).arg(columns));
}

// The call with the ranges and positions in it taken into the element's
// text, and the length of an inserted text into the text sent: the bridge
// walks every offset of GetRangeExtents from start to end as sent, resizes
// an inserted text to the length sent (2^31 - 2 characters end the
// program), and Qt's text documents read a GetText range that ends before
// it starts backwards.
QDBusMessage within_text(const QDBusMessage& message) {
  if (message.interface() != text && message.interface() != editable_text) return message;
  const QLatin1StringView ranged[] = {"GetText"_L1, "GetRangeExtents"_L1, "CopyText"_L1, "CutText"_L1,
                                      "DeleteText"_L1};
  const bool range = std::find(std::begin(ranged), std::end(ranged), message.member()) != std::end(ranged);
  const bool insert = message.member() == "InsertText"_L1;
  const bool paste = message.member() == "PasteText"_L1;
  if (!range && !insert && !paste) return message;
  QVariantList args = message.arguments();
  if (insert) args[2] = std::clamp(args[2].toInt(), 0, int(args[1].toString().size()));
  QAccessibleInterface* element = element_at(message.path());
  if (element && element->textInterface()) {
    const int size = element->textInterface()->characterCount();
    if (range) {
      const TextRange within = text_range(size, args[0].toInt(), args[1].toInt());
      args[0] = within.start;
      args[1] = within.end;
    } else {
      args[0] = text_position(size, args[0].toInt());
    }
  }
  QDBusMessage within = message;
  within.setArguments(args);
  return within;
}

}  // namespace

QDBusConnection bridge_connection() { return QDBusConnection(QStringLiteral("a11y")); }

QAccessibleInterface* element_at(const QString& path) {
  if (!path.startsWith(element_prefix)) return nullptr;
  bool number = false;
  const uint id = QStringView(path).mid(element_prefix.size()).toUInt(&number);
  QAccessibleInterface* element = number ? QAccessible::accessibleInterface(id) : nullptr;
  return element && element->isValid() ? element : nullptr;
}

QString path_of(QAccessibleInterface& element) {
  return QString(element_prefix) + QString::number(QAccessible::uniqueId(&element));
}

ScreenedCall screen_bus_call(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.type() != QDBusMessage::MethodCallMessage) return {std::nullopt, message};
  const Method* method = method_of(message);
  if (!method)
    return {message.createErrorReply(QDBusError::UnknownMethod,
                                      QStringLiteral("no method %1 in %2").arg(message.member(), message.interface())),
            message};
  if (message.signature() != method->signature)
    return {message.createErrorReply(QDBusError::InvalidArgs,
                                      QStringLiteral("%1 takes (%2)").arg(message.member(), method->signature)),
            message};
  if (method->interface == properties) {
    if (std::optional<QDBusMessage> misfit = property_misfit(message)) return {misfit, message};
    if (message.member() == "GetAll"_L1) return {all_properties(message, connection), message};
  }
  if (std::optional<QDBusMessage> misfit = cell_misfit(message)) return {misfit, message};
  return {std::nullopt, within_text(message)};
}

}  // namespace vantorel::ui
