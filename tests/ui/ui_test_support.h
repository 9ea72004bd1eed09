// Shared fixture of the UI tests: one QGuiApplication on the offscreen
// platform with the software renderer, the Gallery window built through the
// real window glue, and small helpers to find items, read pixels and wait for
// animations.
#pragma once

#include "ui_component.h"

#include <QColor>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace vantorel::ui::test {

// Builds a window root of the test module, e.g. "Gallery".
std::unique_ptr<UiComponent> build(QQmlEngine& engine, const QString& name);

// A translate handler that answers from a small German-English table while
// the language argument is "en", as the application's does.
QString english(const QString& german, const QString& language);

class GalleryTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  QQuickItem* item(const char* object_name) const;
  // Window coordinates of a point given relative to an item's top left.
  QPoint at(QQuickItem* item, qreal x, qreal y) const;
  QPoint center(QQuickItem* item) const;
  QImage grab() const;
  QColor pixel(QQuickItem* item, qreal x, qreal y) const;
  // The lightest pixel inside a rectangle of an item (its drawn text or icon).
  QColor lightest(QQuickItem* item, const QRectF& area) const;
  void hover(QQuickItem* item) const;
  void click(QQuickItem* item) const;
  void key(Qt::Key key) const;
  // Lets every colour and position animation run to its end.
  static void settle();
  void save_screenshot(const QString& name) const;

  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<UiComponent> gallery;
  QQuickWindow* window = nullptr;
};

// Exact colour comparison that prints #RRGGBB on failure.
::testing::AssertionResult same_colour(const QColor& actual, const char* expected);
// For drawn text and strokes, whose fully covered pixels may be off by the
// blending's rounding.
::testing::AssertionResult near_colour(const QColor& actual, const char* expected, int tolerance = 2);

}  // namespace vantorel::ui::test
