#include "ui_test_support.h"

#include <QSignalSpy>
#include <QTest>

namespace vantorel::ui::test {
namespace {

using ActionButtonTest = GalleryTest;

TEST_F(ActionButtonTest, Smoke) {
  save_screenshot("smoke");
  EXPECT_TRUE(same_colour(pixel(item("normal"), 4, 18), "#262626"));
}

}  // namespace
}  // namespace vantorel::ui::test
