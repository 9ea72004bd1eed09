/*
 * Shared test support: a gtest environment creates one QGuiApplication on the offscreen platform
 * with the software renderer for the whole program. GalleryTest builds Gallery.qml on a fresh
 * engine for each test, installs the english handler and shows the window. Its helpers find items
 * by object name, map item points to window pixels, read pixels from a fresh window grab, send
 * pointer and key input, wait for animations and save screenshots. same_colour and near_colour are
 * gtest assertions that print the actual colour on failure.
 */
#include "ui_test_support.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

namespace vantorel::ui::test {

namespace {

// One application for the whole test program; the platform and renderer are
// chosen before it exists.
class QtEnvironment : public ::testing::Environment {
public:
  // QT_QPA_PLATFORM keeps any value already set; otherwise offscreen needs no display. The
  // graphics API must be chosen before any window exists, so it is set before the application is
  // created.
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // QGuiApplication keeps references to argc and argv, which is why they are members that live
    // as long as the application.
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  // The application goes after every test has run.
  void TearDown() override { app_.reset(); }

private:
  int argc_ = 1;
  // Eight characters plus the terminating zero.
  char name_[9] = "ui_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};

// Registered during static initialisation; gtest takes ownership of the environment.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// Records a non-fatal failure with the engine's error and returns null, so callers assert on the
// pointer.
std::unique_ptr<UiComponent> build(QQmlEngine& engine, const QString& name) {
  auto built = UiComponent::create(engine, QUrl(QStringLiteral("qrc:/Vantorel/UiTest/%1.qml").arg(name)));
  EXPECT_TRUE(built.ok()) << built.error().toStdString();
  return built.ok() ? std::move(built.value()) : nullptr;
}

// Translates only for "en", and German text missing from the table comes back unchanged. For
// example, ("Speichern", "en") gives "Save", ("Speichern", "de") gives "Speichern" and ("Ok",
// "en") gives "Ok".
QString english(const QString& german, const QString& language) {
  static const QHash<QString, QString> table = {
      {QStringLiteral("Abbrechen"), QStringLiteral("Cancel")},
      {QStringLiteral("Speichern"), QStringLiteral("Save")},
      {QStringLiteral("Später"), QStringLiteral("Later")},
      {QStringLiteral("Jetzt installieren"), QStringLiteral("Install now")},
      {QStringLiteral("Allgemein"), QStringLiteral("General")},
      {QStringLiteral("Ton aus"), QStringLiteral("Sound off")},
  };
  return language == QLatin1String("en") ? table.value(german, german) : german;
}

// A new engine per test keeps no component state between tests. The english handler makes texts
// show German under the default de. Waiting for exposure ensures grabs contain a rendered frame.
void GalleryTest::SetUp() {
  engine = std::make_unique<QQmlEngine>();
  gallery = build(*engine, QStringLiteral("Gallery"));
  ASSERT_TRUE(gallery);
  gallery->globals().language()->set_translate_handler(english);
  window = gallery->root();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
}

void GalleryTest::TearDown() {
  // The component is released before the engine it was built with.
  gallery.reset();
  engine.reset();
}

// Depth-first over child items, returning the first match in pre-order. A missing name records a
// failure and returns null.
QQuickItem* GalleryTest::item(const char* object_name) const {
  // Walks the visual tree: items of a Repeater are not QObject children.
  std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* parent) -> QQuickItem* {
    if (parent->objectName() == QLatin1String(object_name)) return parent;
    for (QQuickItem* child : parent->childItems())
      if (QQuickItem* hit = find(child)) return hit;
    return nullptr;
  };
  QQuickItem* found = find(window->contentItem());
  EXPECT_NE(found, nullptr) << object_name;
  return found;
}

// Converts an item-local point to window coordinates, rounded to whole pixels.
QPoint GalleryTest::at(QQuickItem* item, qreal x, qreal y) const {
  return item->mapToScene(QPointF(x, y)).toPoint();
}

QPoint GalleryTest::center(QQuickItem* item) const { return at(item, item->width() / 2, item->height() / 2); }

QImage GalleryTest::grab() const { return window->grabWindow(); }

// Each call grabs the whole window, so it reflects the state at the moment of the call.
QColor GalleryTest::pixel(QQuickItem* item, qreal x, qreal y) const { return grab().pixelColor(at(item, x, y)); }

QColor GalleryTest::lightest(QQuickItem* item, const QRectF& area) const {
  const QImage image = grab();
  // Only the top-left corner is mapped and the size is kept. The rectangle is widened to whole
  // pixels and clipped to the image.
  const QRect pixels = QRectF(item->mapToScene(area.topLeft()), area.size()).toAlignedRect() & image.rect();
  // Starting from black means an area fully outside the image yields black; on equal lightness,
  // the first pixel found is kept.
  QColor best(Qt::black);
  for (int y = pixels.top(); y <= pixels.bottom(); ++y)
    for (int x = pixels.left(); x <= pixels.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.lightness() > best.lightness()) best = c;
    }
  return best;
}

void GalleryTest::hover(QQuickItem* item) const { QTest::mouseMove(window, center(item)); }

void GalleryTest::click(QQuickItem* item) const { QTest::mouseClick(window, Qt::LeftButton, {}, center(item)); }

void GalleryTest::key(Qt::Key key) const { QTest::keyClick(window, key); }

// 250 ms is longer than the 100 ms colour animation the button tests wait for.
void GalleryTest::settle() { QTest::qWait(250); }

void GalleryTest::save_screenshot(const QString& name) const {
  // Beside the test program's working folder (the build's tests/ui) unless
  // VANTOREL_SCREENSHOT_DIR names another.
  const QString dir = qEnvironmentVariable("VANTOREL_SCREENSHOT_DIR", QStringLiteral("screenshots"));
  // Creates the folder on first use; save fails the test if the file cannot be written.
  QDir().mkpath(dir);
  EXPECT_TRUE(grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

::testing::AssertionResult same_colour(const QColor& actual, const char* expected) {
  // Exact match against the parsed expected colour; the failure message shows the actual colour in
  // upper-case hex.
  if (actual == QColor(QString::fromLatin1(expected))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "colour " << actual.name().toUpper().toStdString() << ", expected " << expected;
}

}  // namespace vantorel::ui::test

namespace vantorel::ui::test {

::testing::AssertionResult near_colour(const QColor& actual, const char* expected, int tolerance) {
  const QColor want(QString::fromLatin1(expected));
  // Red, green and blue may each differ by up to tolerance; alpha is not compared.
  if (std::abs(actual.red() - want.red()) <= tolerance && std::abs(actual.green() - want.green()) <= tolerance &&
      std::abs(actual.blue() - want.blue()) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "colour " << actual.name().toUpper().toStdString() << ", expected about "
                                       << expected;
}

}  // namespace vantorel::ui::test
