// The calls that reach the elements' object on the accessibility bus
// (AT-SPI), screened before Qt 6.4's bridge answers them. Any process on the
// user's session bus can call it, and the bridge trusts what it is sent:
// - it reads each method's arguments without looking at what came: a call
//   with fewer arguments, or others, reads past the end of the list and
//   ends the program;
// - it takes Properties.Get and Set as a call of "Get"/"Set" and the property
//   name on the interface named, with the property call's arguments:
//   GetAll has one argument fewer than it reads, Get("...Text",
//   "RangeExtents") reads three where two came, and
//   Set("...EditableText", "TextContents", v) set a field's text to the
//   interface's name, past the refusals of a held window;
// - its Text.GetRangeExtents walks every offset from start to end as sent,
//   on the UI thread: (0, 2147483647) does not come back;
// - its EditableText.InsertText resizes the text sent to the length sent
//   (2^31 - 2 characters end the program);
// - its Table calls that name a cell (by row and column, or by index) read
//   the table's cell without looking whether it is there: a cell out of
//   range, any cell of an empty table, ends the program.
// So every call must name a method of the bridge's interfaces (the AT-SPI
// interfaces it introspects, with GetInterfaces, which it answers without
// introspecting it) with arguments of the method's signature; Properties
// calls must name a property of them, with a value of its type for Set.
// Others are answered here with an error, and so are Table calls for a cell
// that the table does not have. GetAll is answered here, with what the
// bridge answers to Get for each property of the interface. The ranges and
// positions of GetText, GetRangeExtents and the EditableText calls are taken
// into the element's text (a range that ends before it starts, other than
// at -1, "the end", is empty, as for a text field of GTK's), and an inserted
// text's length into the text sent, before anything answers them.
// Interfaces the bridge does not answer (Selection, Image, Hypertext,
// Document, Collection, ...) are refused whole, as the bridge refuses them;
// so are Value.SetCurrentValue(d), which it reads as the property's Set, and
// Text.GetBoundedRanges, which it takes and never answers.
//
// Called by the object in front of the bridge (accessibility_bus_edits), on
// the UI thread, for every call that reaches it.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>

#include <optional>

class QAccessibleInterface;

namespace vantorel::ui {

// The bridge's connection to the accessibility bus, by the name Qt 6.4 gives it.
QDBusConnection bridge_connection();
// The element at a path of the bridge's (its QAccessible id under
// /org/a11y/atspi/accessible/), when it is there and valid; an element's path.
QAccessibleInterface* element_at(const QString& path);
QString path_of(QAccessibleInterface& element);

// A call after screening: the answer sent in its place (an error, or
// GetAll's properties), or else the call to hand on, with any text range,
// position and length in it taken into the text.
struct ScreenedCall {
  std::optional<QDBusMessage> answer;
  QDBusMessage call;
};
ScreenedCall screen_bus_call(const QDBusMessage& message, const QDBusConnection& connection);

}  // namespace vantorel::ui
