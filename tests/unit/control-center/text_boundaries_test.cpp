/*
 * Table-driven check of text_piece, which returns a piece of text with its start and end offsets
 * for an offset, a boundary kind and a side (at, before or after). The cases pin where pieces end:
 * a word-start piece keeps its trailing space and punctuation, a word-end piece runs from one
 * word's end to the next word's end, a line-start piece keeps its line break and a line-end piece
 * begins with it. Paragraph and line separators end lines as a line feed does.
 */
#include "accessibility_text_boundaries.h"

#include <gtest/gtest.h>

namespace {

using vantorel::ui::TextBoundary;
using vantorel::ui::TextSide;

// Sentences and lines across several of each, line and paragraph separators
// (a text document's), a character of two UTF-16 units and an empty text;
// the bus tests cover each kind at the ends of the program's own texts.
TEST(TextBoundaries, PiecesAtBeforeAndAfterAnOffset) {
  // Offsets run 0..20; the line feed sits at 15, so the second line is 16..20.
  const QString text = QStringLiteral("Eins zwei. Drei\nVier");  // 20 characters
  const struct {
    QString text;
    int offset;
    TextBoundary boundary;
    TextSide side;
    const char* piece;
    int start, end;
  } cases[] = {
      {text, 5, TextBoundary::word_start, TextSide::at, "zwei. ", 5, 11},
      {text, 9, TextBoundary::word_end, TextSide::at, ". Drei", 9, 15},
      {text, 12, TextBoundary::sentence_start, TextSide::at, "Drei\n", 11, 16},
      {text, 12, TextBoundary::sentence_start, TextSide::before, "Eins zwei. ", 0, 11},
      {text, 12, TextBoundary::sentence_start, TextSide::after, "Vier", 16, 20},
      {text, 20, TextBoundary::sentence_end, TextSide::at, "", 20, 20},
      {text, 20, TextBoundary::sentence_end, TextSide::before, "Vier", 16, 20},
      {text, 3, TextBoundary::line_start, TextSide::at, "Eins zwei. Drei\n", 0, 16},
      {text, 3, TextBoundary::line_end, TextSide::at, "Eins zwei. Drei", 0, 15},
      {text, 17, TextBoundary::line_end, TextSide::at, "\nVier", 15, 20},
      {text, 3, TextBoundary::line_start, TextSide::after, "Vier", 16, 20},
      {text, -1, TextBoundary::line_start, TextSide::at, "Vier", 16, 20},
      {text, -7, TextBoundary::word_start, TextSide::at, "Eins ", 0, 5},
      {QStringLiteral("b\u2029a\u2028c"), 0, TextBoundary::line_start, TextSide::at, "b\u2029", 0, 2},
      {QStringLiteral("b\u2029a\u2028c"), 2, TextBoundary::line_start, TextSide::after, "c", 4, 5},
      {QStringLiteral("a\U0001F600b"), 2, TextBoundary::character, TextSide::at, "\U0001F600", 1, 3},
      {QStringLiteral("a\U0001F600b"), 0, TextBoundary::character, TextSide::after, "\U0001F600", 1, 3},
      {QString(), -1, TextBoundary::word_start, TextSide::at, "", 0, 0},
      {QString(), 0, TextBoundary::sentence_end, TextSide::before, "", 0, 0},
  };
  // Offset -1 stands for the end of the text, and -7 acts like 0 in the case shown; in "a😀b"
  // offsets count UTF-16 units, so offset 2, inside the pair, returns the whole pair 1..3; an
  // empty text yields an empty piece at 0..0 for any offset.
  for (const auto& c : cases) {
    // The enums are cast to int so the trace can print them.
    SCOPED_TRACE(testing::Message() << c.text.toStdString() << " at " << c.offset << ", kind "
                                    << int(c.boundary) << ", side " << int(c.side));
    const vantorel::ui::TextPiece piece = vantorel::ui::text_piece(c.text, c.offset, c.boundary, c.side);
    EXPECT_EQ(piece.text.toStdString(), c.piece);
    EXPECT_EQ(piece.start, c.start);
    EXPECT_EQ(piece.end, c.end);
  }
}

}  // namespace
