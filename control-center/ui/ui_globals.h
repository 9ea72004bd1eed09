// The per-window UI globals: icon paths, language with its translate hook,
// theme colours, the standard widgets' palette and the window's platform
// window. Every top-level window has its own; nothing here is shared between
// windows, so each window follows its own language.
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace vantorel::ui {

class UiGlobals;

// A value or the error text of the operation that could not make it.
template <class T>
class Result {
public:
  static Result success(T value) { return Result(std::move(value), {}); }
  static Result failure(QString error) { return Result({}, error.isNull() ? QStringLiteral("") : std::move(error)); }
  bool ok() const { return error_.isNull(); }
  const T& value() const { return value_; }
  T& value() { return value_; }
  const QString& error() const { return error_; }

private:
  Result(T value, QString error) : value_(std::move(value)), error_(std::move(error)) {}
  T value_;
  QString error_;
};

// The nine icon path strings, drawn in a 24 x 24 view box by PathIcon.
class IconSet : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("IconSet belongs to a window's UiGlobals")
  Q_PROPERTY(QString close MEMBER close_ CONSTANT)
  Q_PROPERTY(QString stop MEMBER stop_ CONSTANT)
  Q_PROPERTY(QString fullscreen MEMBER fullscreen_ CONSTANT)
  Q_PROPERTY(QString info MEMBER info_ CONSTANT)
  Q_PROPERTY(QString screen_mirroring MEMBER screen_mirroring_ CONSTANT)
  Q_PROPERTY(QString sound_off MEMBER sound_off_ CONSTANT)
  Q_PROPERTY(QString camera MEMBER camera_ CONSTANT)
  Q_PROPERTY(QString gear MEMBER gear_ CONSTANT)
  Q_PROPERTY(QString sound_on MEMBER sound_on_ CONSTANT)

public:
  QString close_, stop_, fullscreen_, info_, screen_mirroring_, sound_off_, camera_, gear_, sound_on_;
  QPointer<UiGlobals> globals;
};

// Receives the German text and the language, answers the text to show.
using TranslateHandler = std::function<QString(const QString& german, const QString& language)>;

// The window's language and translate hook. QML reads translated texts as
//   text: ui.language.translate("Abbrechen")
// which re-evaluates whenever the language or the handler changes, because
// the binding reads UiGlobals.language, whose change signal fires then.
class UiLanguage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("UiLanguage belongs to a window's UiGlobals")
  Q_PROPERTY(QString language READ language WRITE set_language NOTIFY changed)

public:
  const QString& language() const { return language_; }
  // Setting the value it already has changes nothing.
  void set_language(const QString& language);
  // Replaces (and destroys) any previous handler; an empty handler removes it.
  // Either way every text of the window is evaluated again.
  void set_translate_handler(TranslateHandler handler);
  bool has_translate_handler() const { return static_cast<bool>(handler_); }
  // The text to show for a German literal: empty while no handler is installed.
  Q_INVOKABLE QString translate(const QString& german) const;

  QPointer<UiGlobals> globals;

signals:
  // The change marker: the language or the handler changed.
  void changed();

private:
  QString language_;
  TranslateHandler handler_;
};

// The nine constant colours of the UI.
class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Theme belongs to a window's UiGlobals")
  Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
  Q_PROPERTY(QColor background MEMBER background CONSTANT)
  Q_PROPERTY(QColor danger MEMBER danger CONSTANT)
  Q_PROPERTY(QColor border MEMBER border CONSTANT)
  Q_PROPERTY(QColor foreground_muted MEMBER foreground_muted CONSTANT)
  Q_PROPERTY(QColor success MEMBER success CONSTANT)
  Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
  Q_PROPERTY(QColor foreground MEMBER foreground CONSTANT)
  Q_PROPERTY(QColor warning MEMBER warning CONSTANT)

public:
  QColor accent, background, danger, border, foreground_muted, success, surface, foreground, warning;
  QPointer<UiGlobals> globals;
};

// The palette of the toolkit's standard widgets, always the dark scheme.
// Qt Quick texts default to black, so every text element that sets no colour
// of its own takes `foreground` from here.
class StylePalette : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("StylePalette belongs to a window's UiGlobals")
  Q_PROPERTY(bool dark MEMBER dark CONSTANT)
  Q_PROPERTY(QColor background MEMBER background CONSTANT)
  Q_PROPERTY(QColor foreground MEMBER foreground CONSTANT)
  Q_PROPERTY(QColor alternate_background MEMBER alternate_background CONSTANT)
  Q_PROPERTY(QColor accent_background MEMBER accent_background CONSTANT)
  Q_PROPERTY(QColor accent_foreground MEMBER accent_foreground CONSTANT)

public:
  bool dark = false;
  QColor background, foreground, alternate_background, accent_background, accent_foreground;
  QPointer<UiGlobals> globals;
};

// One per top-level window, created before the window's root and kept by the
// window's holder (UiComponent) until the root and all its parts are gone.
class UiGlobals : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("UiGlobals are created by the window's opener")
  Q_PROPERTY(vantorel::ui::IconSet* icons READ icons CONSTANT)
  // Notifies on every language or handler change: see UiLanguage.
  Q_PROPERTY(vantorel::ui::UiLanguage* language READ language NOTIFY language_changed)
  Q_PROPERTY(vantorel::ui::Theme* theme READ theme CONSTANT)
  Q_PROPERTY(vantorel::ui::StylePalette* palette READ palette CONSTANT)
  // The window's default font: Qt Quick texts do not inherit a font from
  // their window, so each text that sets no font of its own takes this one.
  Q_PROPERTY(QFont font READ font CONSTANT)

public:
  ~UiGlobals() override;

  IconSet* icons() const { return icons_.get(); }
  UiLanguage* language() const { return language_.get(); }
  Theme* theme() const { return theme_.get(); }
  StylePalette* palette() const { return palette_.get(); }
  QFont font() const { return font_; }

  // The window's root, held weakly.
  QObject* root() const { return root_; }
  void set_root(QObject* root) { root_ = root; }
  // The window once get_or_create_owner_window has created it, else null.
  QQuickWindow* window() const { return window_; }

signals:
  void language_changed();

private:
  UiGlobals();
  friend std::shared_ptr<UiGlobals> new_ui_globals(QObject* root);
  friend void init_ui_globals(UiGlobals& globals);
  friend Result<QQuickWindow*> get_or_create_owner_window(UiGlobals& globals);

  std::unique_ptr<IconSet> icons_;
  std::unique_ptr<UiLanguage> language_;
  std::unique_ptr<Theme> theme_;
  std::unique_ptr<StylePalette> palette_;
  QFont font_;
  QPointer<QQuickWindow> window_;
  QPointer<QObject> root_;
};

// The default font family and size of every window. "Segoe UI" where the
// machine has it, else the Debian font the project installs, so that texts
// measure the same everywhere.
inline constexpr const char* default_font_family = "Segoe UI";
inline constexpr const char* fallback_font_family = "DejaVu Sans";
inline constexpr int default_font_pixel_size = 14;

// Creates globals for a window root (held weakly; may be set later with
// set_root when the root is built on them) with empty singletons.
std::shared_ptr<UiGlobals> new_ui_globals(QObject* root = nullptr);
// Fills the singletons: icon paths, language "de" without a handler, the
// theme colours and the dark palette.
void init_ui_globals(UiGlobals& globals);
// The window of these globals, its platform window created on first use.
// A failure stores nothing, so a later call tries again.
Result<QQuickWindow*> get_or_create_owner_window(UiGlobals& globals);

}  // namespace vantorel::ui
