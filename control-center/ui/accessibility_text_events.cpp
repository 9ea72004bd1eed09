#include "accessibility_text_events.h"

#include "accessibility_bus_calls.h"
#include "accessibility_text_offsets.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QQuickItem>

#include <algorithm>
#include <optional>
#include <utility>

namespace vantorel::ui {

namespace {

// An event as AT-SPI defines it: kind, two numbers, a value, and no
// properties of the element sent along.
void send_event(QAccessibleInterface& element, const QString& member, const QString& kind, int first, int second,
                const QVariant& value) {
  QDBusConnection connection = bridge_connection();
  if (!connection.isConnected()) return;
  QDBusMessage event = QDBusMessage::createSignal(path_of(element), QStringLiteral("org.a11y.atspi.Event.Object"),
                                                  member);
  event << kind << first << second << QVariant::fromValue(QDBusVariant(value)) << QVariantMap();
  connection.send(event);
}

int characters_in(const QString& text) { return character_offset(text, int(text.size())); }

// Qt Quick's text items tell each move of their caret twice; it is
// announced once, as GTK's entry does. A change of text in between forgets it.
std::optional<std::pair<QAccessible::Id, int>> last_caret;

// A change of text at the character offset: what went, then what came.
void send_change(QAccessibleInterface& element, int at, const QString& removed, const QString& inserted) {
  last_caret.reset();
  if (!removed.isEmpty())
    send_event(element, QStringLiteral("TextChanged"), QStringLiteral("delete"), at, characters_in(removed), removed);
  if (!inserted.isEmpty())
    send_event(element, QStringLiteral("TextChanged"), QStringLiteral("insert"), at, characters_in(inserted),
               inserted);
}

// The run that a change of text replaced: from the first unit that differs
// to the last, each end on a whole character (emoji alike in their first
// half differ in their second).
struct TextChange {
  qsizetype at;
  QString removed;
  QString inserted;
};

TextChange text_change(QStringView before, QStringView after) {
  const qsizetype shorter = std::min(before.size(), after.size());
  qsizetype prefix = 0;
  while (prefix < shorter && before[prefix] == after[prefix]) ++prefix;
  if (prefix > 0 && before[prefix - 1].isHighSurrogate()) --prefix;
  qsizetype suffix = 0;
  while (suffix < shorter - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  if (suffix > 0 && before[before.size() - suffix].isLowSurrogate()) --suffix;
  return {prefix, before.sliced(prefix, before.size() - prefix - suffix).toString(),
          after.sliced(prefix, after.size() - prefix - suffix).toString()};
}

}  // namespace

// Sends a selection change of its item whenever a selection appears, its
// ends move or it goes; a caret that moves with nothing selected changes
// none. Qt tells a new selection's start before it has set its end, so the
// selection is looked at once the change is done, on the next turn of the
// event loop. A child of the item, so it goes with it.
class SelectionWatch final : public QObject {
  Q_OBJECT

public:
  explicit SelectionWatch(QQuickItem& item) : QObject(&item), item_(item), selection_(current()) {
    for (const char* signal : {SIGNAL(selectionStartChanged()), SIGNAL(selectionEndChanged())})
      connect(&item, signal, this, SLOT(changed()));
  }

private slots:
  void changed() {
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(this, &SelectionWatch::settled, Qt::QueuedConnection);
  }

private:
  void settled() {
    pending_ = false;
    const std::optional<std::pair<int, int>> now = current();
    if (now == selection_) return;
    selection_ = now;
    if (!QAccessible::isActive()) return;
    const int caret = item_.property("cursorPosition").toInt();
    const auto [start, end] = now.value_or(std::pair{caret, caret});
    QAccessibleTextSelectionEvent event(&item_, start, end);
    QAccessible::updateAccessibility(&event);
  }

  // The selection's ends, none while nothing is selected.
  std::optional<std::pair<int, int>> current() const {
    const std::pair ends{item_.property("selectionStart").toInt(), item_.property("selectionEnd").toInt()};
    return ends.first == ends.second ? std::nullopt : std::optional(ends);
  }

  QQuickItem& item_;
  std::optional<std::pair<int, int>> selection_;
  bool pending_ = false;
};

// Announces each change of its text field's text, whatever made it (keys,
// cut, paste, undo, code, the bus), as the run it removed and the run it
// inserted, as GTK's entry does; Qt's own announcement of a text set from
// code is then left out (watches_text). A child of the item, so it goes with it.
class TextChangeWatch final : public QObject {
  Q_OBJECT

public:
  explicit TextChangeWatch(QQuickItem& item) : QObject(&item), item_(item), text_(contents()) {
    connect(&item, SIGNAL(textChanged()), this, SLOT(changed()));
  }

private slots:
  void changed() {
    const QString now = contents();
    const QString before = std::exchange(text_, now);
    if (before == now || !QAccessible::isActive()) return;
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&item_);
    if (!element) return;
    const TextChange change = text_change(before, now);
    // The text before the change is the same in both.
    send_change(*element, character_offset(before, int(change.at)), change.removed, change.inserted);
  }

private:
  QString contents() const { return item_.property("text").toString(); }

  QQuickItem& item_;
  QString text_;
};

namespace {

bool watches_text(const QObject* object) {
  return object && object->findChild<TextChangeWatch*>(QString(), Qt::FindDirectChildrenOnly);
}

// Sends a caret move or text change in characters; false for other events.
bool sent_in_characters(QAccessibleEvent& event) {
  const QAccessible::Event type = event.type();
  if (type != QAccessible::TextCaretMoved && type != QAccessible::TextInserted &&
      type != QAccessible::TextRemoved && type != QAccessible::TextUpdated)
    return false;
  QAccessibleInterface* element = event.accessibleInterface();
  if (!element || !element->textInterface()) return false;
  QAccessibleTextInterface& text = *element->textInterface();
  // The character offset of a UTF-16 one, from the text up to it and the
  // unit after it (a log's text is long).
  const auto in_characters = [&text](int units) {
    return character_offset(text.text(0, std::min(units + 1, text.characterCount())), units);
  };
  if (type == QAccessible::TextCaretMoved) {
    const std::pair caret{QAccessible::uniqueId(element), in_characters(text.cursorPosition())};
    if (caret != last_caret)
      send_event(*element, QStringLiteral("TextCaretMoved"), {}, caret.second, 0, caret.second);
    last_caret = caret;
    return true;
  }
  // A watched field's every change is announced by its watch.
  if (watches_text(element->object())) return true;
  last_caret.reset();
  QString removed;
  QString inserted;
  int position = 0;
  if (type == QAccessible::TextInserted) {
    const auto& change = static_cast<const QAccessibleTextInsertEvent&>(event);
    inserted = change.textInserted();
    position = change.changePosition();
  } else if (type == QAccessible::TextRemoved) {
    const auto& change = static_cast<const QAccessibleTextRemoveEvent&>(event);
    removed = change.textRemoved();
    position = change.changePosition();
  } else {
    const auto& change = static_cast<const QAccessibleTextUpdateEvent&>(event);
    removed = change.textRemoved();
    inserted = change.textInserted();
    position = change.changePosition();
  }
  // The text before the change's position is the same before and after it.
  send_change(*element, in_characters(position), removed, inserted);
  return true;
}

void on_event(QAccessibleEvent* event);

// The bridge takes an event when no handler stands in front of it. A Qt
// Quick program sends no table model change, which Qt would apply to its
// table again on the way.
void hand_to_bridge(QAccessibleEvent* event) {
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(on_event);
}

void on_event(QAccessibleEvent* event) {
  if (!sent_in_characters(*event)) hand_to_bridge(event);
}

}  // namespace

void install_text_events() { QAccessible::installUpdateHandler(on_event); }

void watch_selection(QQuickItem& item) {
  if (!item.findChild<SelectionWatch*>(QString(), Qt::FindDirectChildrenOnly)) new SelectionWatch(item);
}

void watch_text_changes(QQuickItem& item) {
  if (!watches_text(&item)) new TextChangeWatch(item);
}

}  // namespace vantorel::ui

#include "accessibility_text_events.moc"
