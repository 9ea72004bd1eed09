// The answers to the text changes that assistive technology asks of the
// program's text fields over the desktop's accessibility bus (AT-SPI).
// Qt 6.4's bridge answers every EditableText call with true whatever the
// field did, since Qt's editable-text interface returns nothing, and its
// CutText puts the text on the clipboard even when the field refuses to
// delete it. So these calls, and SetCaretOffset, are answered here for the
// elements that implement RefusableTextEdits: true when the field changed,
// false when it refused, and a refused cut copies nothing. So is their
// GetRangeExtents, for which the bridge walks every offset from start to end
// as the caller sent them: up to 2^32 calls on the UI thread, and past the
// largest int. Qt's own elements take no change of their text where they
// have no editable text (labels; the bridge changes the text through the
// element's value, the diagnostics window's read-only log too), or a
// read-only one, or where it shows a control's state (a combo box's choice,
// which only choosing changes): the EditableText changes answer false on
// them and leave them as they are. The boundary queries of every element's
// text are answered here (accessibility_text_boundaries.h), and its
// attribute runs (accessibility_text_attributes.h), and so is the
// registry's Set of the application's id, which the bridge takes and never
// answers. Every other call, and every call on another element, stays the
// bridge's, screened first (accessibility_bus_calls.h). Every call that
// carries offsets of an element's text whose characters and UTF-16 units
// differ is asked of this object again in UTF-16 units, and its answer
// translated back into characters (accessibility_text_offsets.h).
//
// Installed by install_accessibility(), once; the answers step in front of
// the bridge's own D-Bus object when the bridge has put it on the bus (when
// accessibility becomes active) and leave it in charge of the rest. Where the
// bridge's connection or object is not found (another Qt, no accessibility
// bus), nothing changes. UI thread only: the bridge's object, and so this
// one, is called on it.
//
// Limits: InsertText inserts the first `length` characters of those sent,
// never more, on every element (the bridge resizes the sent text to the
// length given, which pads it with characters that nothing initialised, and
// 2^31 - 2 of them end the program); a negative length inserts nothing, as
// the bridge's does. A call whose arguments are not those of the method is
// answered with an InvalidArgs error, where the bridge would read arguments
// that are not there.
#pragma once

#include <QString>

#include <optional>

class QAccessibleInterface;

namespace vantorel::ui {

// A text field's changes that may be refused, with the answer.
class RefusableTextEdits {
public:
  virtual ~RefusableTextEdits() = default;
  // Replaces the characters from start to end (as text_range() takes them)
  // with text. False when the field refuses: it cannot act, or it is read-only.
  virtual bool change_text(int start, int end, const QString& text) = 0;
  // Inserts text at the position, as text_position() takes it; never removes
  // any. False when the field refuses, as change_text.
  virtual bool insert_text(int position, const QString& text) = 0;
  // Removes the characters from start to end, as change_text does; the text
  // removed, none when the field refuses.
  virtual std::optional<QString> take_text(int start, int end) = 0;
  // Moves the cursor to the position, taken into the text; false when the
  // field refuses.
  virtual bool move_cursor(int position) = 0;
};

// A position in a text of the size: one outside it stands for its nearest
// end, any negative one for the start. Positions that are no range's end
// (where to insert, where the cursor goes) take no "to the end" for -1.
int text_position(int size, int position);

// The characters from start to end of a text of the size: the start as
// text_position() takes it, an end before the start for the start, and an
// end of -1 (AT-SPI's "to the end") for the text's end.
struct TextRange {
  int start;
  int end;
};
TextRange text_range(int size, int start, int end);

// Whether an element of Qt's own shows a text that no client may change.
using FixedText = bool (*)(const QAccessibleInterface& element);

void answer_text_edits_on_bus(FixedText fixed_text);

}  // namespace vantorel::ui
