/*
 * Finds the attribute run around an offset by asking Qt's text interface for the attributes
 * character by character, and widening the run outward while they match Qt's answer at the offset.
 * Then it answers GetAttributeRun and GetAttributes with that run. The offset sent is moved to the
 * run's start and the bridge is asked through the given callback, so the attributes keep the
 * bridge's names while the bounds come from here.
 */
#include "accessibility_text_attributes.h"

#include <QAccessible>
#include <QLatin1StringView>

#include <algorithm>

namespace vantorel::ui {

namespace {

using namespace Qt::Literals::StringLiterals;

// Qt's attributes at the position, and the run it answers there when that
// holds the position, else the position's character alone.
struct Answered {
  QString attributes;
  AttributeRun run;
};
Answered answered_at(const QAccessibleTextInterface& text, int position) {
  // Seeded with the position: where Qt leaves them as they are, or answers an empty run such as
  // (5, 5), the run becomes the character alone, (5, 6).
  int start = position;
  int end = position;
  QString attributes = text.attributes(position, &start, &end);
  const bool holds = start <= position && position < end;
  return {std::move(attributes), holds ? AttributeRun{start, end} : AttributeRun{position, position + 1}};
}

}  // namespace

AttributeRun attribute_run(const QAccessibleTextInterface& text, int offset) {
  const int size = text.characterCount();
  if (size <= 0) return {0, 0};
  // With 10 characters, -1 or 12 becomes 9 and -3 becomes 0.
  const int at = offset == -1 || offset >= size ? size - 1 : std::max(offset, 0);
  const Answered here = answered_at(text, at);
  AttributeRun run{std::max(here.run.start, 0), std::min(here.run.end, size)};
  // Each step takes at least one character more.
  while (run.start > 0) {
    const Answered before = answered_at(text, run.start - 1);
    if (before.attributes != here.attributes) break;
    // Qt's run is taken whole, but each step still moves at least one character: an empty answer
    // at 3, with the run starting at 4, moves the start to 3.
    run.start = std::max(std::min(before.run.start, run.start - 1), 0);
  }
  while (run.end < size) {
    const Answered after = answered_at(text, run.end);
    if (after.attributes != here.attributes) break;
    run.end = std::min(std::max(after.run.end, run.end + 1), size);
  }
  return run;
}

bool is_attribute_query(const QDBusMessage& message) {
  return message.type() == QDBusMessage::MethodCallMessage && message.interface() == "org.a11y.atspi.Text"_L1 &&
         (message.member() == "GetAttributeRun"_L1 || message.member() == "GetAttributes"_L1);
}

QDBusMessage attribute_answer(const QDBusMessage& message, QAccessibleInterface& element,
                              const AskBridge& ask_bridge) {
  QVariantList args = message.arguments();
  const AttributeRun run = attribute_run(*element.textInterface(), args[0].toInt());
  // The bridge is asked at the run's start; the other arguments go on as sent.
  args[0] = run.start;
  const QDBusMessage bridge = ask_bridge(args);
  if (bridge.type() == QDBusMessage::ErrorMessage)
    return message.createErrorReply(bridge.errorName(), bridge.errorMessage());
  // An answer that carries no arguments becomes a Failed error that names the run's start.
  if (bridge.arguments().isEmpty())
    return message.createErrorReply(QDBusError::Failed, QStringLiteral("no attributes at %1").arg(run.start));
  return message.createReply(QVariantList{bridge.arguments()[0], run.start, run.end});
}

}  // namespace vantorel::ui
