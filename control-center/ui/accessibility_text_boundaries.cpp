/*
 * Answers the Text boundary queries from the element's whole text. The boundary kind or
 * granularity sent is mapped to a TextBoundary, and every boundary of that kind is listed in
 * ascending order: from line breaks for lines, and from QTextBoundaryFinder for characters, words
 * and sentences. The answer is the piece holding the offset, or the piece before or after it, with
 * its start and end. Positions are indexes into the QString, in UTF-16 units.
 */
#include "accessibility_text_boundaries.h"

#include <QAccessible>
#include <QLatin1StringView>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace vantorel::ui {

namespace {

using namespace Qt::Literals::StringLiterals;

struct Query {
  QLatin1StringView member;
  TextSide side;
  // GetStringAtOffset takes a granularity (CHAR, WORD, SENTENCE, LINE,
  // PARAGRAPH), the others a boundary kind.
  bool granularity;
};

constexpr Query queries[] = {
    {"GetTextBeforeOffset"_L1, TextSide::before, false},
    {"GetTextAtOffset"_L1, TextSide::at, false},
    {"GetTextAfterOffset"_L1, TextSide::after, false},
    {"GetStringAtOffset"_L1, TextSide::at, true},
};

// Null for any call that is not a method call on Text naming one of these members.
const Query* query_of(const QDBusMessage& message) {
  if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != "org.a11y.atspi.Text"_L1)
    return nullptr;
  const auto found = std::find_if(std::begin(queries), std::end(queries),
                                  [&](const Query& query) { return message.member() == query.member; });
  return found == std::end(queries) ? nullptr : found;
}

// AT-SPI's boundary kinds in their order (ATSPI_TEXT_BOUNDARY_CHAR ... LINE_END).
constexpr TextBoundary kinds[] = {TextBoundary::character,      TextBoundary::word_start,   TextBoundary::word_end,
                                  TextBoundary::sentence_start, TextBoundary::sentence_end, TextBoundary::line_start,
                                  TextBoundary::line_end};
// A granularity's pieces as a kind's (a line runs from one line break to
// the next, as a paragraph does).
constexpr TextBoundary granularities[] = {TextBoundary::character, TextBoundary::word_start,
                                          TextBoundary::sentence_start, TextBoundary::line_start,
                                          TextBoundary::line_start};

// The number sent indexes the table in AT-SPI's order; past the table there is none, which
// boundary_answer turns into InvalidArgs. GetStringAtOffset with 4 (PARAGRAPH) takes line starts;
// GetTextAtOffset with 7 gets the error.
std::optional<TextBoundary> boundary_of(const Query& query, uint sent) {
  if (query.granularity) {
    if (sent < std::size(granularities)) return granularities[sent];
  } else if (sent < std::size(kinds)) {
    return kinds[sent];
  }
  return std::nullopt;
}

// A text document (the log's) ends its lines with paragraph separators.
bool is_line_break(QChar c) {
  return c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// The kind's boundaries in the text, ascending, the start first.
std::vector<int> boundaries(const QString& text, TextBoundary boundary) {
  // The list starts with 0, and add keeps it strictly ascending, so repeated boundaries and a
  // boundary at 0 are dropped.
  std::vector<int> found{0};
  const auto add = [&](qsizetype at) {
    if (at > found.back()) found.push_back(int(at));
  };
  if (boundary == TextBoundary::line_start || boundary == TextBoundary::line_end) {
    // A line start lies past its break, a line end at it: in "ab\ncd" the starts give {0, 3} and
    // the ends {0, 2}.
    const qsizetype past = boundary == TextBoundary::line_start ? 1 : 0;
    for (qsizetype at = 0; at < text.size(); ++at)
      if (is_line_break(text[at])) add(at + past);
    return found;
  }
  const bool character = boundary == TextBoundary::character;
  const bool words = boundary == TextBoundary::word_start || boundary == TextBoundary::word_end;
  // Words and sentences keep only the boundaries whose reasons match the kind's start or end;
  // graphemes keep every boundary.
  const auto reason = boundary == TextBoundary::word_start || boundary == TextBoundary::sentence_start
                          ? QTextBoundaryFinder::StartOfItem
                          : QTextBoundaryFinder::EndOfItem;
  QTextBoundaryFinder finder(character ? QTextBoundaryFinder::Grapheme
                                       : words ? QTextBoundaryFinder::Word : QTextBoundaryFinder::Sentence,
                             text);
  // Each step moves forward and the last one answers -1: at most one step a character.
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
    if (character || finder.boundaryReasons().testFlag(reason)) add(at);
  return found;
}

// The piece at a position within the text.
TextPiece piece_at(const QString& text, const std::vector<int>& bounds, int position) {
  // bounds holds 0 and the position is never negative, so a boundary at or before it always
  // exists. The end is the next boundary, or the text's end past the last one: bounds {0, 3} in
  // five characters, at 3, give 3 to 5.
  const auto next = std::upper_bound(bounds.begin(), bounds.end(), position);
  const int start = *std::prev(next);
  const int end = next == bounds.end() ? int(text.size()) : *next;
  return {text.mid(start, end - start), start, end};
}

}  // namespace

TextPiece text_piece(const QString& text, int offset, TextBoundary boundary, TextSide side) {
  const int size = int(text.size());
  // -1 and offsets past the end stand for the end; negative offsets stand for the start.
  const int position = offset == -1 || offset > size ? size : std::max(offset, 0);
  const std::vector<int> bounds = boundaries(text, boundary);
  const TextPiece at = piece_at(text, bounds, position);
  // In "ab\ncd" by line starts, offset 1 lies in the piece 0 to 3; the piece before it is the
  // empty piece at 0, and the piece after it is 3 to 5, "cd".
  switch (side) {
    case TextSide::at: return at;
    // Before the first piece, and after the last, comes an empty piece at that end.
    case TextSide::before: return at.start == 0 ? TextPiece{{}, 0, 0} : piece_at(text, bounds, at.start - 1);
    case TextSide::after: return at.end == size ? TextPiece{{}, size, size} : piece_at(text, bounds, at.end);
  }
  return at;
}

bool is_boundary_query(const QDBusMessage& message) { return query_of(message) != nullptr; }

QDBusMessage boundary_answer(const QDBusMessage& message, QAccessibleInterface& element) {
  const Query& query = *query_of(message);
  const QVariantList args = message.arguments();
  // The second argument is the kind or granularity; the first is the offset.
  const std::optional<TextBoundary> boundary = boundary_of(query, args[1].toUInt());
  if (!boundary)
    return message.createErrorReply(QDBusError::InvalidArgs,
                                    QStringLiteral("no boundary kind %1").arg(args[1].toUInt()));
  QAccessibleTextInterface& text = *element.textInterface();
  const TextPiece piece = text_piece(text.text(0, text.characterCount()), args[0].toInt(), *boundary, query.side);
  return message.createReply(QVariantList{piece.text, piece.start, piece.end});
}

}  // namespace vantorel::ui
