// The text before, at and after an offset of an element's text, by the
// boundary kinds of the AT-SPI text interface, and the answers to the Text
// calls that ask for them (GetTextBeforeOffset, GetTextAtOffset,
// GetTextAfterOffset, GetStringAtOffset) on the accessibility bus. Qt 6.4
// answers them with QAccessibleTextInterface::textAtOffset and its kin,
// whose word and sentence walk never ends at the text's end (offset -1 or
// the length): the UI thread hangs for good. Every element's answer is made
// here, from its whole text, whatever element it is.
//
// A kind's boundaries are the text's start and the places where its pieces
// begin (the ..._START kinds) or end (the ..._END kinds): characters
// (graphemes), words and sentences as QTextBoundaryFinder finds them, lines
// after (START) or at (END) each line feed or line or paragraph separator
// (the log's text ends its entries so); a line is the text between them,
// however the window wraps it. The piece at an offset runs from the last
// boundary at or before it to the next one after it, or to the text's end:
// at the end, the last word, sentence or line for the START kinds, an empty
// range for characters and where the text ends with a piece's end. The
// piece before (after) is the one that ends (begins) where the piece at the
// offset begins (ends), empty at the text's start (end). GetStringAtOffset's
// granularities take the pieces of the START kinds, a paragraph a line's. An
// offset of -1, or one past the text, stands for its end, a lower one for
// its start. Each answer walks the text once: its length bounds the work.
//
// Called by the object in front of the bridge (accessibility_bus_edits), on
// the UI thread.
#pragma once

#include <QDBusMessage>
#include <QString>

#include <optional>

class QAccessibleInterface;

namespace vantorel::ui {

enum class TextBoundary { character, word_start, word_end, sentence_start, sentence_end, line_start, line_end };
enum class TextSide { before, at, after };

// A piece of a text: its characters from start to end.
struct TextPiece {
  QString text;
  int start;
  int end;
};
// The piece at, before or after the offset, by the kind's boundaries.
TextPiece text_piece(const QString& text, int offset, TextBoundary boundary, TextSide side);

// Whether the call is one of the boundary queries answered here.
bool is_boundary_query(const QDBusMessage& message);
// The answer to a boundary query (its arguments' signature checked) on an
// element with a text: the piece, or InvalidArgs for a kind that AT-SPI does
// not define.
QDBusMessage boundary_answer(const QDBusMessage& message, QAccessibleInterface& element);

}  // namespace vantorel::ui
