/*
 * Tests the shared state of one window. UiGlobals holds icons, language, theme, palette, font and
 * owner window; init_ui_globals fills them. UiLanguage calls the translate handler and emits
 * language_changed on changes. The translation tests use the gallery fixture to check that bound
 * texts follow each change and that two windows keep separate globals. The last test covers
 * get_or_create_owner_window's success and failure paths.
 */
#include "ui_test_support.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>

namespace vantorel::ui::test {
namespace {

// new_ui_globals yields empty icons, no language and an invalid accent until init_ui_globals runs.
TEST(UiGlobals, InitFillsIconsLanguageThemeAndDarkPalette) {
  std::shared_ptr<UiGlobals> g = new_ui_globals();
  EXPECT_TRUE(g->icons()->property("close").toString().isEmpty());
  EXPECT_TRUE(g->language()->language().isEmpty());
  EXPECT_FALSE(g->theme()->accent.isValid());
  init_ui_globals(*g);

  EXPECT_EQ(g->icons()->property("close").toString(), "M6 6l12 12 M18 6L6 18");
  // The other icons are checked only for starting with a move command.
  for (const char* name : {"stop", "fullscreen", "info", "screen_mirroring", "sound_off", "camera", "gear", "sound_on"})
    EXPECT_TRUE(g->icons()->property(name).toString().startsWith('M')) << name;
  EXPECT_EQ(g->language()->language(), "de");
  EXPECT_FALSE(g->language()->has_translate_handler());
  const struct {
    const char* name;
    const char* colour;
  } colours[] = {{"accent", "#2F7BFF"},     {"background", "#1C1C1C"}, {"danger", "#C87878"},
                 {"border", "#333333"},     {"foreground_muted", "#A0A0A0"}, {"success", "#6FA77B"},
                 {"surface", "#262626"},    {"foreground", "#FFFFFF"}, {"warning", "#C1A55B"}};
  for (const auto& c : colours) EXPECT_TRUE(same_colour(g->theme()->property(c.name).value<QColor>(), c.colour)) << c.name;
  EXPECT_TRUE(g->palette()->dark);
  EXPECT_TRUE(same_colour(g->palette()->foreground, "#FFFFFF"));
  // Icons and language point back to the globals that own them.
  EXPECT_EQ(g->icons()->globals, g.get());
  EXPECT_EQ(g->language()->globals, g.get());
}

// The requested family stays Segoe UI. QFontInfo reports what is actually used: Segoe UI when
// installed, otherwise DejaVu Sans, at 14 px either way.
TEST(UiGlobals, DefaultFontFallsBackToTheInstalledFontAt14Pixels) {
  std::shared_ptr<UiGlobals> g = new_ui_globals();
  init_ui_globals(*g);
  const QFontInfo info(g->font());
  EXPECT_EQ(g->font().family(), "Segoe UI");
  EXPECT_EQ(info.pixelSize(), 14);
  EXPECT_EQ(info.family(), QFontDatabase::hasFamily("Segoe UI") ? "Segoe UI" : "DejaVu Sans");
}

// Setting the current language again emits nothing. Each install, replacement or removal of a
// handler emits language_changed once, and with no handler translate returns an empty string.
TEST(UiLanguage, SameLanguageChangesNothingAndHandlersAreReplacedWhole) {
  std::shared_ptr<UiGlobals> g = new_ui_globals();
  init_ui_globals(*g);
  UiLanguage& language = *g->language();
  QSignalSpy changed(g.get(), &UiGlobals::language_changed);

  EXPECT_EQ(language.translate("Abbrechen"), "") << "no handler: empty text";
  language.set_language("de");
  EXPECT_EQ(changed.count(), 0);

  auto first_owned = std::make_shared<int>(1);
  std::weak_ptr<int> first_alive = first_owned;
  language.set_translate_handler([owned = std::move(first_owned)](const QString& g, const QString&) { return g; });
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(language.translate("Abbrechen"), "Abbrechen");

  // The replaced lambda is destroyed here, which frees its captured pointer; english then still
  // returns the German text while the language is de.
  language.set_translate_handler(english);
  EXPECT_TRUE(first_alive.expired()) << "the replaced handler is destroyed";
  EXPECT_EQ(changed.count(), 2);
  language.set_language("en");
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(language.translate("Abbrechen"), "Cancel");

  language.set_translate_handler(nullptr);
  EXPECT_EQ(changed.count(), 4);
  EXPECT_EQ(language.translate("Abbrechen"), "");
}

using TranslateHookTest = GalleryTest;

// Reads the text property of a label-bearing item.
QString shown(QQuickItem* item) { return item->property("text").toString(); }

// Without a handler every bound text is empty. Installing one, and then changing the language,
// updates the button, header and icon label texts. Setting "en" a second time must not call the
// handler at all.
TEST_F(TranslateHookTest, TextsAreEmptyWithoutHandlerAndAllFollowEachChange) {
  UiLanguage& language = *gallery->globals().language();
  QQuickItem* primary = item("primary");
  QQuickItem* header = item("header");
  QQuickItem* icon = item("icon_checked");

  language.set_translate_handler(nullptr);
  EXPECT_EQ(shown(primary), "");
  EXPECT_EQ(shown(header), "");
  EXPECT_EQ(icon->property("label").toString(), "");

  int calls = 0;
  language.set_translate_handler([&calls](const QString& german, const QString& lang) {
    ++calls;
    return english(german, lang);
  });
  EXPECT_EQ(shown(primary), "Speichern");
  EXPECT_EQ(shown(header), "Allgemein");
  EXPECT_EQ(icon->property("label").toString(), "Ton aus");

  language.set_language("en");
  EXPECT_EQ(shown(primary), "Save");
  EXPECT_EQ(shown(item("normal")), "Cancel");
  EXPECT_EQ(shown(header), "General");
  EXPECT_EQ(icon->property("label").toString(), "Sound off");
  settle();
  save_screenshot(QStringLiteral("english"));

  calls = 0;
  language.set_language("en");
  EXPECT_EQ(calls, 0) << "the same language evaluates nothing again";
  // The handler captures a local, so it is removed before the test returns.
  language.set_translate_handler(nullptr);
}

// Switching language changes only the text. Font, muted colour and a height equal to the font's
// line height stay the same.
TEST_F(TranslateHookTest, SectionHeaderKeepsItsLookAcrossLanguages) {
  QQuickItem* header = item("header");
  for (const char* lang : {"de", "en"}) {
    SCOPED_TRACE(lang);
    gallery->globals().language()->set_language(lang);
    const QFont font = header->property("font").value<QFont>();
    EXPECT_EQ(font.pixelSize(), 12);
    EXPECT_EQ(font.weight(), QFont::DemiBold);
    EXPECT_EQ(font.family(), "Segoe UI");
    EXPECT_TRUE(near_colour(lightest(header, QRectF(0, 0, header->width(), header->height())), "#A0A0A0"));
    EXPECT_NEAR(header->height(), QFontMetricsF(font).height(), 1) << "its natural size";
  }
  EXPECT_EQ(shown(header), "General");
}

// A second Gallery built on the same engine gets its own globals, starting at de with no handler.
// A language change in the fixture's window leaves its texts alone.
TEST_F(TranslateHookTest, EachWindowFollowsOnlyItsOwnLanguage) {
  std::unique_ptr<UiComponent> other = build(*engine, QStringLiteral("Gallery"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->globals().language()->language(), "de");
  EXPECT_EQ(shown(other->root()->findChild<QQuickItem*>("primary")), "") << "no handler of its own yet";
  other->globals().language()->set_translate_handler(english);
  EXPECT_NE(&other->globals(), &gallery->globals());

  gallery->globals().language()->set_language("en");
  EXPECT_EQ(shown(item("primary")), "Save");
  EXPECT_EQ(shown(other->root()->findChild<QQuickItem*>("primary")), "Speichern");
}

// Without a root, the call fails and stores nothing. With a root, the first call creates the
// platform window and stores the root, and later calls return the same root.
TEST(OwnerWindow, CreatedOnceAndRetriedAfterAFailure) {
  QQmlEngine engine;
  std::shared_ptr<UiGlobals> g = new_ui_globals();
  init_ui_globals(*g);
  const Result<QQuickWindow*> missing = get_or_create_owner_window(*g);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(g->window(), nullptr) << "a failure stores nothing";

  QQuickWindow root;
  g->set_root(&root);
  EXPECT_EQ(root.handle(), nullptr);
  const Result<QQuickWindow*> first = get_or_create_owner_window(*g);
  ASSERT_TRUE(first.ok()) << first.error().toStdString();
  EXPECT_EQ(first.value(), &root);
  EXPECT_NE(root.handle(), nullptr) << "the platform window exists now";
  EXPECT_EQ(get_or_create_owner_window(*g).value(), &root);
  EXPECT_EQ(g->window(), &root);
}

}  // namespace
}  // namespace vantorel::ui::test
