/*
 * Converts between character offsets, where each code point counts as one, and UTF-16 unit
 * offsets, and applies that to accessibility bus messages: arguments_in_utf16 rewrites the offsets
 * in an incoming call into units of the text, and answer_in_characters rewrites a reply's offsets
 * and counts back into characters. Both look at the call's interface and member to know which
 * values are offsets; the combining accent counts as a character of its own, so characters here
 * are not grapheme clusters.
 */
#include "accessibility_text_offsets.h"

#include <QDBusVariant>

#include <gtest/gtest.h>

namespace {

using vantorel::ui::character_offset;
using vantorel::ui::utf16_offset;

// "K😀é": K, an emoji of two UTF-16 units, e and a combining accent (two
// characters of one unit each): 4 characters, 5 units.
const QString text = QStringLiteral("K\U0001F600e\u0301");

TEST(TextOffsets, CharactersAndUtf16UnitsBothWays) {
  const struct {
    int characters, units;
  } both_ways[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {-1, -1}};
  for (const auto& c : both_ways) {
    SCOPED_TRACE(testing::Message() << c.characters << " characters, " << c.units << " units");
    EXPECT_EQ(utf16_offset(text, c.characters), c.units);
    EXPECT_EQ(character_offset(text, c.units), c.characters);
  }
  // Past the end stands for the end; inside the pair falls to its character.
  EXPECT_EQ(utf16_offset(text, 9), 5);
  EXPECT_EQ(character_offset(text, 9), 4);
  // Unit 2 is the second half of the emoji's pair, so it falls to the emoji's character, 1.
  EXPECT_EQ(character_offset(text, 2), 1);
}

// Builds a method call with a fixed destination and path; the conversions look only at interface,
// member and arguments.
QDBusMessage call(const char* interface, const char* member, const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral(":1.1"), QStringLiteral("/a"),
                                                        QString::fromLatin1(interface), QString::fromLatin1(member));
  message.setArguments(args);
  return message;
}

// The calls in, and their answers back, as the bus's client meets them.
TEST(TextOffsets, CallsAndAnswersOnTheBus) {
  const QDBusMessage insert = call("org.a11y.atspi.EditableText", "InsertText",
                                   {2, QStringLiteral("\U0001F600\U0001F600x"), 2});
  // Position 2 becomes unit 3 in the document text, while the length 2 is measured in the inserted
  // text: two emoji are 4 units.
  EXPECT_EQ(vantorel::ui::arguments_in_utf16(insert, text),
            (QVariantList{3, QStringLiteral("\U0001F600\U0001F600x"), 4}));

  const QDBusMessage at = call("org.a11y.atspi.Text", "GetTextAtOffset", {1, 0u});
  // Offset 1 lies before the emoji and stays 1; the unsigned boundary kind is left alone.
  EXPECT_EQ(vantorel::ui::arguments_in_utf16(at, text), (QVariantList{1, 0u}));
  const QDBusMessage piece = vantorel::ui::answer_in_characters(
      at, at.createReply(QVariantList{QStringLiteral("\U0001F600"), 1, 3}), text);
  // The reply's unit offsets 1 and 3 become characters 1 and 2.
  EXPECT_EQ(piece.arguments(), (QVariantList{QStringLiteral("\U0001F600"), 1, 2}));

  const QDBusMessage character = call("org.a11y.atspi.Text", "GetCharacterAtOffset", {1});
  // A reply holding only the emoji's first UTF-16 unit is answered with the whole code point.
  EXPECT_EQ(vantorel::ui::answer_in_characters(character, character.createReply(QVariantList{0xD83D}), text)
                .arguments(),
            QVariantList{0x1F600});

  const QDBusMessage count = call("org.freedesktop.DBus.Properties", "Get",
                                  {QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("CharacterCount")});
  const QDBusMessage counted = vantorel::ui::answer_in_characters(
      count, count.createReply(QVariant::fromValue(QDBusVariant(5))), text);
  // The count of 5 units becomes 4 characters.
  EXPECT_EQ(counted.arguments()[0].value<QDBusVariant>().variant().toInt(), 4);
}

}  // namespace
