#pragma once

#include <QString>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

// The user interface is written in German; with English chosen, each text is
// looked up in the German-to-English table built into the program. Texts
// without an entry stay German.

// True while English is the interface language. Written on the UI thread,
// read by tr on any thread.
extern std::atomic<bool> ui_english;

// The text in the current language.
std::string tr(std::string_view text);

// tr, then "%1", "%2", ... replaced by the arguments in that order; each step
// works on the result of the one before.
std::string tr_args(std::string_view text, const std::vector<std::string>& args);

// A user-visible message kept in its German source form, so that it is
// translated anew whenever the interface is refreshed.
struct UiMessage {
  std::string text;
  std::vector<std::string> args;

  bool operator==(const UiMessage&) const = default;
};

// The display text: empty for an empty message.
std::string translate_message(const UiMessage& message);

// Handler of every window's translate callback. The language argument only
// makes each text binding depend on the window's language property.
QString on_translate(const QString& text, const QString& language);
