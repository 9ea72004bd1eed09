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
  // Qt Quick's text items tell each move of their caret twice; it is
  // announced once, as GTK's entry does.
  static std::optional<std::pair<QAccessible::Id, int>> last_caret;
  if (type == QAccessible::TextCaretMoved) {
    const std::pair caret{QAccessible::uniqueId(element), in_characters(text.cursorPosition())};
    if (caret != last_caret)
      send_event(*element, QStringLiteral("TextCaretMoved"), {}, caret.second, 0, caret.second);
    last_caret = caret;
    return true;
  }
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
  const int at = in_characters(position);
  if (!removed.isEmpty())
    send_event(*element, QStringLiteral("TextChanged"), QStringLiteral("delete"), at, characters_in(removed), removed);
  if (!inserted.isEmpty())
    send_event(*element, QStringLiteral("TextChanged"), QStringLiteral("insert"), at, characters_in(inserted),
               inserted);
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

// Sends a selection change of its item whenever the selection's ends differ
// from those it last saw. A child of the item, so it goes with it.
class SelectionWatch final : public QObject {
  Q_OBJECT

public:
  explicit SelectionWatch(QQuickItem& item) : QObject(&item), item_(item), selection_(current()) {
    for (const char* signal : {SIGNAL(selectionStartChanged()), SIGNAL(selectionEndChanged())})
      connect(&item, signal, this, SLOT(changed()));
  }

private slots:
  void changed() {
    const std::pair<int, int> now = current();
    if (now == selection_) return;
    selection_ = now;
    if (!QAccessible::isActive()) return;
    QAccessibleTextSelectionEvent event(&item_, now.first, now.second);
    QAccessible::updateAccessibility(&event);
  }

private:
  std::pair<int, int> current() const {
    return {item_.property("selectionStart").toInt(), item_.property("selectionEnd").toInt()};
  }

  QQuickItem& item_;
  std::pair<int, int> selection_;
};

void install_text_events() { QAccessible::installUpdateHandler(on_event); }

void watch_selection(QQuickItem& item) {
  if (!item.findChild<SelectionWatch*>(QString(), Qt::FindDirectChildrenOnly)) new SelectionWatch(item);
}

}  // namespace vantorel::ui

#include "accessibility_text_events.moc"
