// Offsets into a text as the accessibility bus (AT-SPI) counts them, in
// characters (code points), and as Qt counts them, in UTF-16 units: a
// character outside the Basic Multilingual Plane (an emoji) is one of the
// first and two of the second. Qt 6.4's elements and its bridge answer in
// UTF-16 units, and so do this program's elements inside; every Text and
// EditableText call on the bus that carries offsets, counts or lengths, and
// every text event sent, is translated here, at the bus, and nowhere else.
//
// Called by the object in front of the bridge (accessibility_bus_edits) and
// by the text events (accessibility_text_events), on the UI thread. Each
// translation walks the text once: its length bounds the work.
#pragma once

#include <QDBusMessage>
#include <QString>
#include <QStringView>

namespace vantorel::ui {

// The UTF-16 offset of the character offset, and back. An offset past the
// text stands for its end; a negative one stays as it is (AT-SPI's -1, "the
// end", means the same in both counts, and a lower one the start). A UTF-16
// offset inside a pair falls to the pair's character.
int utf16_offset(QStringView text, int characters);
int character_offset(QStringView text, int units);

// Whether the call carries offsets, counts or lengths of an element's text
// (its arguments' signature checked).
bool counts_characters(const QDBusMessage& call);
// The call's arguments with its offsets and the length of an inserted text
// in UTF-16 units of the element's text (and of the inserted text).
QVariantList arguments_in_utf16(const QDBusMessage& call, const QString& text);
// The answer to the call, from the answer to its arguments in UTF-16 units:
// its offsets and count in characters of the element's text as it was
// before the call, and the character at an offset whole.
QDBusMessage answer_in_characters(const QDBusMessage& call, const QDBusMessage& answer, const QString& text);

}  // namespace vantorel::ui
