// The attribute run at an offset of an element's text, and the answers to
// the Text calls that ask for it (GetAttributeRun, GetAttributes) on the
// accessibility bus. Qt 6.4's Qt Quick elements answer every offset with an
// empty run at it, and its bridge hands that on: a screen reader that joins
// the runs around the caret into what it reads (Orca, on focus) leaves out
// the last character. So every element's answer is made here, whatever
// element it is.
//
// A run is the stretch of characters with the same attributes around the
// offset, the whole text where they are uniform, as the AT-SPI text
// interface defines it: Qt's own run where Qt answers one that holds the
// offset; else the characters on both sides for which Qt answers the same
// attributes, its runs among them taken whole. An offset of -1, or one at or
// past the end, stands for the last character (its run, as GTK answers), a
// lower one for the first; an empty text has the empty run at 0. The
// attributes stay the bridge's, which translates Qt's into AT-SPI's names:
// its answer to the same call at the run's start. Each answer asks Qt about
// each character at most once: the text's length bounds the work.
//
// Called by the object in front of the bridge (accessibility_bus_edits), on
// the UI thread.
#pragma once

#include <QDBusMessage>

#include <functional>

class QAccessibleInterface;
class QAccessibleTextInterface;

namespace vantorel::ui {

// The characters from start to end.
struct AttributeRun {
  int start;
  int end;
};
AttributeRun attribute_run(const QAccessibleTextInterface& text, int offset);

// Whether the call is one of the attribute queries answered here.
bool is_attribute_query(const QDBusMessage& message);

// Asks the bridge itself the query with these arguments; its answer.
using AskBridge = std::function<QDBusMessage(const QVariantList& arguments)>;
// The answer to an attribute query (its arguments' signature checked) on an
// element with a text: the bridge's attributes at the run, and the run; the
// bridge's error where it answers one.
QDBusMessage attribute_answer(const QDBusMessage& message, QAccessibleInterface& element,
                              const AskBridge& ask_bridge);

}  // namespace vantorel::ui
