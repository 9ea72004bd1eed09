/*
 * Translates AT-SPI Text and EditableText calls between offsets in characters (code points) and
 * Qt's UTF-16 units. A table names each call with offsets and marks, bit by bit, which of its
 * arguments and answer values are offsets. counts_characters picks out these calls,
 * arguments_in_utf16 turns their arguments into units before Qt answers, and answer_in_characters
 * turns Qt's answer back into characters. Both need the element's text as it was before the call,
 * so an edit's answer is measured against the old text.
 */
#include "accessibility_text_offsets.h"

#include <QDBusVariant>
#include <QLatin1StringView>

#include <algorithm>
#include <optional>

namespace vantorel::ui {

namespace {

using namespace Qt::Literals::StringLiterals;

constexpr QLatin1StringView text_interface = "org.a11y.atspi.Text"_L1;
constexpr QLatin1StringView editable_text = "org.a11y.atspi.EditableText"_L1;

// How an answer carries the text's characters besides its offsets.
enum class Extra { none, inserted_length, character };

// A call with offsets: which of its arguments (bit i for argument i), and
// which of its answer's, are offsets into the element's text.
struct OffsetCall {
  QLatin1StringView interface;
  QLatin1StringView member;
  unsigned in;
  unsigned out;
  Extra extra;
};

// For example, GetTextAtOffset's in 0b1 translates argument 0, the offset, and its out 0b110
// translates answer values 1 and 2, the range's ends, leaving value 0, the text. SetSelection's
// 0b110 leaves argument 0, the selection's index, as it is.
constexpr OffsetCall offset_calls[] = {
    {text_interface, "GetText"_L1, 0b11, 0, Extra::none},
    {text_interface, "SetCaretOffset"_L1, 0b1, 0, Extra::none},
    {text_interface, "GetTextBeforeOffset"_L1, 0b1, 0b110, Extra::none},
    {text_interface, "GetTextAtOffset"_L1, 0b1, 0b110, Extra::none},
    {text_interface, "GetTextAfterOffset"_L1, 0b1, 0b110, Extra::none},
    {text_interface, "GetStringAtOffset"_L1, 0b1, 0b110, Extra::none},
    {text_interface, "GetCharacterAtOffset"_L1, 0b1, 0, Extra::character},
    {text_interface, "GetAttributeValue"_L1, 0b1, 0, Extra::none},
    {text_interface, "GetAttributes"_L1, 0b1, 0b110, Extra::none},
    {text_interface, "GetAttributeRun"_L1, 0b1, 0b110, Extra::none},
    {text_interface, "GetCharacterExtents"_L1, 0b1, 0, Extra::none},
    {text_interface, "GetOffsetAtPoint"_L1, 0, 0b1, Extra::none},
    {text_interface, "GetSelection"_L1, 0, 0b11, Extra::none},
    {text_interface, "AddSelection"_L1, 0b11, 0, Extra::none},
    {text_interface, "SetSelection"_L1, 0b110, 0, Extra::none},
    {text_interface, "GetRangeExtents"_L1, 0b11, 0, Extra::none},
    {editable_text, "InsertText"_L1, 0b1, 0, Extra::inserted_length},
    {editable_text, "CopyText"_L1, 0b11, 0, Extra::none},
    {editable_text, "CutText"_L1, 0b11, 0, Extra::none},
    {editable_text, "DeleteText"_L1, 0b11, 0, Extra::none},
    {editable_text, "PasteText"_L1, 0b1, 0, Extra::none},
};

// A linear search matched on interface and member alone; nullptr for any call not in the table.
const OffsetCall* offset_call_of(const QDBusMessage& call) {
  const auto found = std::find_if(std::begin(offset_calls), std::end(offset_calls), [&](const OffsetCall& known) {
    return call.interface() == known.interface && call.member() == known.member;
  });
  return found == std::end(offset_calls) ? nullptr : found;
}

// Properties.Get of the Text interface's CharacterCount or CaretOffset.
bool is_offset_property(const QDBusMessage& call) {
  // Only a Get with exactly two arguments, naming the Text interface, qualifies.
  if (call.interface() != "org.freedesktop.DBus.Properties"_L1 || call.member() != "Get"_L1) return false;
  const QVariantList args = call.arguments();
  return args.size() == 2 && args[0].toString() == text_interface &&
         (args[1].toString() == "CharacterCount"_L1 || args[1].toString() == "CaretOffset"_L1);
}

// Values whose bit is clear are left untouched, and bits at or past the list's size are never
// looked at.
QVariantList with_offsets(QVariantList args, unsigned which, int (*translate)(QStringView, int), QStringView text) {
  for (int at = 0; at < args.size(); ++at)
    if (which & (1u << at)) args[at] = translate(text, args[at].toInt());
  return args;
}

// The whole character at a UTF-16 offset, as its code point; none past the end.
std::optional<uint> character_at(QStringView text, int units) {
  // In "a😀b" (units a, high, low, b), unit 1 gives the emoji's code point; unit 2, a lone low
  // half, gives that unit's own value.
  if (units < 0 || units >= text.size()) return std::nullopt;
  const QChar first = text[units];
  if (first.isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate())
    return QChar::surrogateToUcs4(first, text[units + 1]);
  return first.unicode();
}

// Whether a UTF-16 unit is the second of a pair.
bool second_of_pair(QStringView text, qsizetype at) {
  return at > 0 && text[at].isLowSurrogate() && text[at - 1].isHighSurrogate();
}

}  // namespace

// Each counted character steps one unit, and one more when the next unit is a pair's low half.
// "a😀b" with 2 characters: 0 to 1, then 1 to 3, which is where b is. A count past the text stops
// at its size.
int utf16_offset(QStringView text, int characters) {
  if (characters < 0) return characters;
  qsizetype at = 0;
  for (int counted = 0; counted < characters && at < text.size(); ++counted) {
    ++at;
    if (at < text.size() && second_of_pair(text, at)) ++at;
  }
  return int(at);
}

// Counts the units before the end that are not a pair's low half. "a😀b" at unit 3 counts a and the
// high half: 2. At unit 2, inside the pair, the count of 2 drops to 1, the emoji's own offset.
int character_offset(QStringView text, int units) {
  if (units < 0) return units;
  const qsizetype end = std::min<qsizetype>(units, text.size());
  int characters = 0;
  for (qsizetype at = 0; at < end; ++at)
    if (!second_of_pair(text, at)) ++characters;
  // Inside a pair: its character begins before it.
  return end < text.size() && second_of_pair(text, end) ? characters - 1 : characters;
}

bool counts_characters(const QDBusMessage& call) {
  // Only method calls; replies and signals pass untranslated.
  return call.type() == QDBusMessage::MethodCallMessage && (offset_call_of(call) || is_offset_property(call));
}

QVariantList arguments_in_utf16(const QDBusMessage& call, const QString& text) {
  const OffsetCall* known = offset_call_of(call);
  if (!known) return call.arguments();
  QVariantList args = with_offsets(call.arguments(), known->in, utf16_offset, text);
  // The length counts the characters of the text sent.
  if (known->extra == Extra::inserted_length) args[2] = utf16_offset(args[1].toString(), args[2].toInt());
  return args;
}

QDBusMessage answer_in_characters(const QDBusMessage& call, const QDBusMessage& answer, const QString& text) {
  // Qt's error goes back unchanged, as the reply to the caller's call.
  if (answer.type() == QDBusMessage::ErrorMessage) return call.createErrorReply(answer.errorName(), answer.errorMessage());
  QVariantList args = answer.arguments();
  if (args.isEmpty()) return call.createReply(args);
  if (is_offset_property(call)) {
    const QVariant value = args[0];
    // Properties.Get answers arrive either wrapped in a D-Bus variant or bare; both are read, and
    // the reply always wraps the count.
    const bool wrapped = value.metaType() == QMetaType::fromType<QDBusVariant>();
    const int units = (wrapped ? value.value<QDBusVariant>().variant() : value).toInt();
    args[0] = QVariant::fromValue(QDBusVariant(character_offset(text, units)));
  } else if (const OffsetCall* known = offset_call_of(call)) {
    args = with_offsets(args, known->out, character_offset, text);
    // GetCharacterAtOffset: the whole code point at the call's own character offset replaces Qt's
    // answer, which stands only when that offset is past the text.
    if (known->extra == Extra::character)
      if (const std::optional<uint> whole = character_at(text, utf16_offset(text, call.arguments()[0].toInt())))
        args[0] = int(*whole);
  }
  return call.createReply(args);
}

}  // namespace vantorel::ui
