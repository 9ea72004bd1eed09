#include "accessibility_bus_calls.h"

#include "accessibility_bus_edits.h"

#include <QAccessible>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QLatin1StringView>

#include <algorithm>
#include <span>

namespace vantorel::ui {

namespace {

constexpr QLatin1StringView accessible{"org.a11y.atspi.Accessible"};
constexpr QLatin1StringView action{"org.a11y.atspi.Action"};
constexpr QLatin1StringView application{"org.a11y.atspi.Application"};
constexpr QLatin1StringView component{"org.a11y.atspi.Component"};
constexpr QLatin1StringView editable_text{"org.a11y.atspi.EditableText"};
constexpr QLatin1StringView table{"org.a11y.atspi.Table"};
constexpr QLatin1StringView text{"org.a11y.atspi.Text"};
constexpr QLatin1StringView value{"org.a11y.atspi.Value"};
constexpr QLatin1StringView properties{"org.freedesktop.DBus.Properties"};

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
    {accessible, QLatin1StringView("GetChildAtIndex"), QLatin1StringView("i")},
    {accessible, QLatin1StringView("GetChildren"), {}},
    {accessible, QLatin1StringView("GetIndexInParent"), {}},
    {accessible, QLatin1StringView("GetRelationSet"), {}},
    {accessible, QLatin1StringView("GetRole"), {}},
    {accessible, QLatin1StringView("GetRoleName"), {}},
    {accessible, QLatin1StringView("GetLocalizedRoleName"), {}},
    {accessible, QLatin1StringView("GetState"), {}},
    {accessible, QLatin1StringView("GetAttributes"), {}},
    {accessible, QLatin1StringView("GetApplication"), {}},
    {accessible, QLatin1StringView("GetInterfaces"), {}},
    {action, QLatin1StringView("GetDescription"), QLatin1StringView("i")},
    {action, QLatin1StringView("GetName"), QLatin1StringView("i")},
    {action, QLatin1StringView("GetKeyBinding"), QLatin1StringView("i")},
    {action, QLatin1StringView("GetActions"), {}},
    {action, QLatin1StringView("DoAction"), QLatin1StringView("i")},
    {application, QLatin1StringView("GetLocale"), QLatin1StringView("u")},
    {application, QLatin1StringView("GetApplicationBusAddress"), {}},
    {component, QLatin1StringView("Contains"), QLatin1StringView("iiu")},
    {component, QLatin1StringView("GetAccessibleAtPoint"), QLatin1StringView("iiu")},
    {component, QLatin1StringView("GetExtents"), QLatin1StringView("u")},
    {component, QLatin1StringView("GetPosition"), QLatin1StringView("u")},
    {component, QLatin1StringView("GetSize"), {}},
    {component, QLatin1StringView("GetLayer"), {}},
    {component, QLatin1StringView("GetMDIZOrder"), {}},
    {component, QLatin1StringView("GrabFocus"), {}},
    {component, QLatin1StringView("GetAlpha"), {}},
    {component, QLatin1StringView("SetExtents"), QLatin1StringView("iiiiu")},
    {component, QLatin1StringView("SetPosition"), QLatin1StringView("iiu")},
    {component, QLatin1StringView("SetSize"), QLatin1StringView("ii")},
    {editable_text, QLatin1StringView("SetTextContents"), QLatin1StringView("s")},
    {editable_text, QLatin1StringView("InsertText"), QLatin1StringView("isi")},
    {editable_text, QLatin1StringView("CopyText"), QLatin1StringView("ii")},
    {editable_text, QLatin1StringView("CutText"), QLatin1StringView("ii")},
    {editable_text, QLatin1StringView("DeleteText"), QLatin1StringView("ii")},
    {editable_text, QLatin1StringView("PasteText"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetAccessibleAt"), QLatin1StringView("ii")},
    {table, QLatin1StringView("GetIndexAt"), QLatin1StringView("ii")},
    {table, QLatin1StringView("GetRowAtIndex"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetColumnAtIndex"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetRowDescription"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetColumnDescription"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetRowExtentAt"), QLatin1StringView("ii")},
    {table, QLatin1StringView("GetColumnExtentAt"), QLatin1StringView("ii")},
    {table, QLatin1StringView("GetRowHeader"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetColumnHeader"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetSelectedRows"), {}},
    {table, QLatin1StringView("GetSelectedColumns"), {}},
    {table, QLatin1StringView("IsRowSelected"), QLatin1StringView("i")},
    {table, QLatin1StringView("IsColumnSelected"), QLatin1StringView("i")},
    {table, QLatin1StringView("IsSelected"), QLatin1StringView("ii")},
    {table, QLatin1StringView("AddRowSelection"), QLatin1StringView("i")},
    {table, QLatin1StringView("AddColumnSelection"), QLatin1StringView("i")},
    {table, QLatin1StringView("RemoveRowSelection"), QLatin1StringView("i")},
    {table, QLatin1StringView("RemoveColumnSelection"), QLatin1StringView("i")},
    {table, QLatin1StringView("GetRowColumnExtentsAtIndex"), QLatin1StringView("i")},
    {text, QLatin1StringView("GetText"), QLatin1StringView("ii")},
    {text, QLatin1StringView("SetCaretOffset"), QLatin1StringView("i")},
    {text, QLatin1StringView("GetTextBeforeOffset"), QLatin1StringView("iu")},
    {text, QLatin1StringView("GetTextAtOffset"), QLatin1StringView("iu")},
    {text, QLatin1StringView("GetTextAfterOffset"), QLatin1StringView("iu")},
    {text, QLatin1StringView("GetCharacterAtOffset"), QLatin1StringView("i")},
    {text, QLatin1StringView("GetAttributeValue"), QLatin1StringView("is")},
    {text, QLatin1StringView("GetAttributes"), QLatin1StringView("i")},
    {text, QLatin1StringView("GetDefaultAttributes"), {}},
    {text, QLatin1StringView("GetCharacterExtents"), QLatin1StringView("iu")},
    {text, QLatin1StringView("GetOffsetAtPoint"), QLatin1StringView("iiu")},
    {text, QLatin1StringView("GetNSelections"), {}},
    {text, QLatin1StringView("GetSelection"), QLatin1StringView("i")},
    {text, QLatin1StringView("AddSelection"), QLatin1StringView("ii")},
    {text, QLatin1StringView("RemoveSelection"), QLatin1StringView("i")},
    {text, QLatin1StringView("SetSelection"), QLatin1StringView("iii")},
    {text, QLatin1StringView("GetRangeExtents"), QLatin1StringView("iiu")},
    {text, QLatin1StringView("GetAttributeRun"), QLatin1StringView("ib")},
    {text, QLatin1StringView("GetDefaultAttributeSet"), {}},
    {properties, QLatin1StringView("Get"), QLatin1StringView("ss")},
    {properties, QLatin1StringView("Set"), QLatin1StringView("ssv")},
    {properties, QLatin1StringView("GetAll"), QLatin1StringView("s")},
    {QLatin1StringView("org.freedesktop.DBus.Introspectable"), QLatin1StringView("Introspect"), {}},
    {QLatin1StringView("org.freedesktop.DBus.Peer"), QLatin1StringView("Ping"), {}},
    {QLatin1StringView("org.freedesktop.DBus.Peer"), QLatin1StringView("GetMachineId"), {}},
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
    {accessible, QLatin1StringView("Name"), QLatin1StringView("s"), false},
    {accessible, QLatin1StringView("Description"), QLatin1StringView("s"), false},
    {accessible, QLatin1StringView("Parent"), QLatin1StringView("(so)"), false},
    {accessible, QLatin1StringView("ChildCount"), QLatin1StringView("i"), false},
    {action, QLatin1StringView("NActions"), QLatin1StringView("i"), false},
    {application, QLatin1StringView("ToolkitName"), QLatin1StringView("s"), false},
    {application, QLatin1StringView("Version"), QLatin1StringView("s"), false},
    {application, QLatin1StringView("Id"), QLatin1StringView("i"), true},
    {table, QLatin1StringView("NRows"), QLatin1StringView("i"), false},
    {table, QLatin1StringView("NColumns"), QLatin1StringView("i"), false},
    {table, QLatin1StringView("Caption"), QLatin1StringView("(so)"), false},
    {table, QLatin1StringView("Summary"), QLatin1StringView("(so)"), false},
    {table, QLatin1StringView("NSelectedRows"), QLatin1StringView("i"), false},
    {table, QLatin1StringView("NSelectedColumns"), QLatin1StringView("i"), false},
    {text, QLatin1StringView("CharacterCount"), QLatin1StringView("i"), false},
    {text, QLatin1StringView("CaretOffset"), QLatin1StringView("i"), false},
    {value, QLatin1StringView("MinimumValue"), QLatin1StringView("d"), false},
    {value, QLatin1StringView("MaximumValue"), QLatin1StringView("d"), false},
    {value, QLatin1StringView("MinimumIncrement"), QLatin1StringView("d"), false},
    {value, QLatin1StringView("CurrentValue"), QLatin1StringView("d"), true},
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

QDBusMessage error(const QDBusMessage& message, QDBusError::ErrorType type, const QString& why) {
  return message.createErrorReply(type, why);
}

// Why a Properties call (its signature already checked) does not fit, if it does not.
std::optional<QDBusMessage> property_misfit(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (message.member() == QLatin1StringView("GetAll")) return std::nullopt;
  const Property* property = property_of(args[0].toString(), args[1].toString());
  if (!property)
    return error(message, QDBusError::UnknownProperty,
                 QStringLiteral("no property %1 in %2").arg(args[1].toString(), args[0].toString()));
  if (message.member() == QLatin1StringView("Get")) return std::nullopt;
  if (!property->writable)
    return error(message, QDBusError::PropertyReadOnly, QStringLiteral("%1 is read-only").arg(property->name));
  const QVariant value = args[2].value<QDBusVariant>().variant();
  if (QLatin1StringView(QDBusMetaType::typeToSignature(value.metaType())) != property->type)
    return error(message, QDBusError::InvalidArgs, QStringLiteral("%1 takes %2").arg(property->name, property->type));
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
    all.insert(property.name, answer.canConvert<QDBusVariant>() ? answer.value<QDBusVariant>().variant() : answer);
  }
  return message.createReply(QVariant(all));
}

// The call with the range of a GetRangeExtents taken into the element's text.
QDBusMessage range_within_text(const QDBusMessage& message) {
  if (message.interface() != text || message.member() != QLatin1StringView("GetRangeExtents")) return message;
  QAccessibleInterface* element = element_at(message.path());
  if (!element || !element->textInterface()) return message;
  QVariantList args = message.arguments();
  const TextRange range = text_range(element->textInterface()->characterCount(), args[0].toInt(), args[1].toInt());
  args[0] = range.start;
  args[1] = range.end;
  QDBusMessage within = message;
  within.setArguments(args);
  return within;
}

}  // namespace

QAccessibleInterface* element_at(const QString& path) {
  const QString prefix = QStringLiteral("/org/a11y/atspi/accessible/");
  if (!path.startsWith(prefix)) return nullptr;
  bool number = false;
  const uint id = QStringView(path).mid(prefix.size()).toUInt(&number);
  QAccessibleInterface* element = number ? QAccessible::accessibleInterface(id) : nullptr;
  return element && element->isValid() ? element : nullptr;
}

ScreenedCall screen_bus_call(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.type() != QDBusMessage::MethodCallMessage) return {std::nullopt, message};
  const Method* method = method_of(message);
  if (!method)
    return {error(message, QDBusError::UnknownMethod,
                  QStringLiteral("no method %1 in %2").arg(message.member(), message.interface())),
            message};
  if (message.signature() != method->signature)
    return {error(message, QDBusError::InvalidArgs, QStringLiteral("%1 takes (%2)").arg(message.member(), method->signature)),
            message};
  if (method->interface == properties) {
    if (std::optional<QDBusMessage> misfit = property_misfit(message)) return {misfit, message};
    if (message.member() == QLatin1StringView("GetAll")) return {all_properties(message, connection), message};
  }
  return {std::nullopt, range_within_text(message)};
}

}  // namespace vantorel::ui
