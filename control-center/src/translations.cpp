/*
 * Translates German interface texts into English on request: tr returns the text unchanged while
 * ui_english is false, and otherwise looks it up in a table parsed once from the Qt resource
 * translations.json, keeping the German text when there is no entry. tr_args, translate_message
 * and the Qt translate callback all go through tr.
 */
#include "translations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <unordered_map>

std::atomic<bool> ui_english{false};

namespace {

using Table = std::unordered_map<std::string, std::string>;

// A table that cannot be read leaves the interface German, without a message.
Table load_translations() {
  QFile file(QStringLiteral(":/translations.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // A document that does not parse, or is not an object, yields an empty object and so an empty
  // table.
  QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  Table table;
  const QJsonObject members = document.object();
  for (auto member = members.begin(); member != members.end(); ++member) {
    // One value that is not a string discards the whole table.
    if (!member.value().isString()) return {};
    table.insert_or_assign(member.key().toStdString(), member.value().toString().toStdString());
  }
  return table;
}

// Built on the first lookup with English on, so a German run never parses it.
const Table& translations() {
  // A function-local static is initialised only once, even when tr runs on several threads at the
  // same time.
  static const Table table = load_translations();
  return table;
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view replacement) {
  // The search resumes after the inserted replacement, so a replacement that contains the
  // placeholder is not replaced again: "%1 und %1" with "x" gives "x und x".
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + replacement.size())) {
    text.replace(at, placeholder.size(), replacement);
  }
}

}  // namespace

std::string tr(std::string_view text) {
  if (!ui_english.load(std::memory_order_relaxed)) return std::string(text);
  const Table& table = translations();
  auto found = table.find(std::string(text));
  return found != table.end() ? found->second : std::string(text);
}

std::string tr_args(std::string_view text, const std::vector<std::string>& args) {
  std::string result = tr(text);
  for (size_t i = 0; i < args.size(); ++i) replace_all(result, "%" + std::to_string(i + 1), args[i]);
  return result;
}

std::string translate_message(const UiMessage& message) {
  if (message.text.empty()) return {};
  return message.args.empty() ? tr(message.text) : tr_args(message.text, message.args);
}

QString on_translate(const QString& text, const QString& /*language*/) {
  return QString::fromStdString(tr(text.toStdString()));
}
