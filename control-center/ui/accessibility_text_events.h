// The text events that assistive technology hears on the accessibility bus
// (AT-SPI): text changes and caret moves with their offsets and lengths in
// characters, and a selection change for every text that takes one.
// Qt 6.4's bridge sends the first two with Qt's UTF-16 offsets (its caret
// offset read from the element, its lengths those of the UTF-16 text), so
// they are sent here instead, translated (accessibility_text_offsets.h);
// a caret move that repeats the one before on the same element, with no
// text change between, is dropped. Every other event is handed on to the
// bridge as it came. Qt Quick's text
// items send no selection change at all: each one that assistive
// technology has met is watched, and a change of its selection (one
// appearing, moving or going; never a caret moving with nothing selected)
// is sent as GTK's entry sends it. Qt 6.4's text fields announce a change
// of their text only when code sets it, never a typed one: each text field
// that assistive technology has met is watched, and every change of its
// text is sent from there, the run removed and the run inserted, once.
//
// Installed by install_accessibility(), once, before the first window is
// built; UI thread only, as Qt's accessibility events are.
#pragma once

class QQuickItem;

namespace vantorel::ui {

// Puts the translating handler in front of the bridge's for every event.
void install_text_events();

// Announces each later change of the text item's selection (a TextInput's
// or TextEdit's, and so a field's or a text area's); once per item.
void watch_selection(QQuickItem& item);

// Announces each later change of the text field's text, in place of Qt's
// own announcements; once per item.
void watch_text_changes(QQuickItem& item);

}  // namespace vantorel::ui
