#include "ui_globals.h"

#include <QFontDatabase>

namespace vantorel::ui {

void UiLanguage::set_language(const QString& language) {
  if (language == language_) return;
  language_ = language;
  emit changed();
}

void UiLanguage::set_translate_handler(TranslateHandler handler) {
  // Move the old handler out first: whatever it owns is destroyed before the
  // texts are evaluated with the new one.
  TranslateHandler previous = std::exchange(handler_, std::move(handler));
  previous = nullptr;
  emit changed();
}

QString UiLanguage::translate(const QString& german) const {
  return handler_ ? handler_(german, language_) : QString();
}

UiGlobals::UiGlobals()
    : icons_(std::make_unique<IconSet>()),
      language_(std::make_unique<UiLanguage>()),
      theme_(std::make_unique<Theme>()),
      palette_(std::make_unique<StylePalette>()) {
  connect(language_.get(), &UiLanguage::changed, this, &UiGlobals::language_changed);
}

UiGlobals::~UiGlobals() {
  // Release order: icons, language (with its handler), theme, palette, then
  // the window slot and the root reference.
  icons_.reset();
  language_.reset();
  theme_.reset();
  palette_.reset();
  window_.clear();
  root_.clear();
}

std::shared_ptr<UiGlobals> new_ui_globals(QObject* root) {
  std::shared_ptr<UiGlobals> globals(new UiGlobals());
  globals->root_ = root;
  return globals;
}

namespace {

// Asks for "Segoe UI" and, where the machine lacks it, substitutes the font
// that the project installs, so that every window measures text alike.
QFont default_font() {
  if (!QFontDatabase::hasFamily(default_font_family) &&
      !QFont::substitutes(default_font_family).contains(fallback_font_family)) {
    QFont::insertSubstitution(default_font_family, fallback_font_family);
  }
  QFont font(default_font_family);
  font.setPixelSize(default_font_pixel_size);
  return font;
}

}  // namespace

void init_ui_globals(UiGlobals& g) {
  IconSet& icons = *g.icons_;
  icons.globals = &g;
  icons.close_ = QStringLiteral("M6 6l12 12 M18 6L6 18");
  icons.stop_ = QStringLiteral("M8 6h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2z");
  icons.fullscreen_ = QStringLiteral("M4 9V4h5 M15 4h5v5 M20 15v5h-5 M9 20H4v-5");
  icons.info_ = QStringLiteral("M21 12a9 9 0 1 1-18 0a9 9 0 1 1 18 0z M12 11v6 M12 7v0.01");
  icons.screen_mirroring_ = QStringLiteral(
      "M5 4h9a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z "
      "M10 9h9a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2h-9a2 2 0 0 1-2-2v-7a2 2 0 0 1 2-2z");
  icons.sound_off_ = QStringLiteral("M3 9h4l5-4v14l-5-4H3z M16 9l5 6 M21 9l-5 6");
  icons.camera_ = QStringLiteral(
      "M5 7h14a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V9a2 2 0 0 1 2-2z M8 7l1-3h6l1 3 "
      "M15.5 13.5a3.5 3.5 0 1 1-7 0a3.5 3.5 0 1 1 7 0z");
  icons.gear_ = QStringLiteral(
      "M18.5 12a6.5 6.5 0 1 1-13 0a6.5 6.5 0 1 1 13 0z M14.5 12a2.5 2.5 0 1 1-5 0a2.5 2.5 0 1 1 5 0z "
      "M12 5.5V3 M12 21v-2.5 M5.5 12H3 M21 12h-2.5 M7.4 7.4L5.6 5.6 M18.4 18.4l-1.8-1.8 "
      "M16.6 7.4l1.8-1.8 M5.6 18.4l1.8-1.8");
  icons.sound_on_ = QStringLiteral("M3 9h4l5-4v14l-5-4H3z M15 9.5a3.5 3.5 0 0 1 0 5 M17.5 6.5a7.5 7.5 0 0 1 0 11");

  g.language_->globals = &g;
  g.language_->set_language(QStringLiteral("de"));

  Theme& theme = *g.theme_;
  theme.globals = &g;
  theme.accent = QColor(0x2F, 0x7B, 0xFF);
  theme.background = QColor(0x1C, 0x1C, 0x1C);
  theme.danger = QColor(0xC8, 0x78, 0x78);
  theme.border = QColor(0x33, 0x33, 0x33);
  theme.foreground_muted = QColor(0xA0, 0xA0, 0xA0);
  theme.success = QColor(0x6F, 0xA7, 0x7B);
  theme.surface = QColor(0x26, 0x26, 0x26);
  theme.foreground = QColor(0xFF, 0xFF, 0xFF);
  theme.warning = QColor(0xC1, 0xA5, 0x5B);

  // The dark scheme; this desktop reports no accent colour, so the accent
  // brushes take the theme's.
  StylePalette& palette = *g.palette_;
  palette.globals = &g;
  palette.background = theme.background;
  palette.foreground = theme.foreground;
  palette.alternate_background = theme.surface;
  palette.accent_background = theme.accent;
  palette.accent_foreground = theme.foreground;
  palette.dark = true;

  g.font_ = default_font();
}

Result<QQuickWindow*> get_or_create_owner_window(UiGlobals& g) {
  if (g.window_) return Result<QQuickWindow*>::success(g.window_);
  // A window root is itself the window; creating it means giving it its
  // platform window.
  auto* window = qobject_cast<QQuickWindow*>(g.root_.data());
  if (!window) return Result<QQuickWindow*>::failure(QStringLiteral("the window's root is not a window"));
  window->create();
  if (!window->handle()) return Result<QQuickWindow*>::failure(QStringLiteral("the platform could not create the window"));
  g.window_ = window;
  return Result<QQuickWindow*>::success(window);
}

}  // namespace vantorel::ui
