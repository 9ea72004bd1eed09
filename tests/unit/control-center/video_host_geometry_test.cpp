// The geometry of the video host and of the tool bar over the picture.
#include "video_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(VideoHostGeometry, LogicalAreaBecomesPhysicalPlacement) {
  struct Case {
    VideoArea area;
    double scale;
    HostPlacement expected;
  };
  // Each value is multiplied by the scale and rounded half away from zero: 640.5 * 1.5 = 960.75
  // gives 961, and 360.2 * 1.5 = 540.3 gives 540. Width and height are at least 1 and NaN counts
  // as 0, so a NaN scale gives 0, 0, 1 x 1. Values beyond the int32 range, infinities included,
  // saturate at its ends.
  const Case cases[] = {
      {{0, 0, 640.5, 360.2}, 1.5, {0, 0, 961, 540, true}},
      {{12, 40.4, 1008, 600}, 1.0, {12, 40, 1008, 600, true}},
      {{0.5, -0.5, 2.5, 1.5}, 1.0, {1, -1, 3, 2, true}},        // halves away from zero
      {{-1.25, 1.25, 10, 10}, 2.0, {-3, 3, 20, 20, true}},      // -2.5 and 2.5 after scaling
      {{0, 0, 0, 0}, 1.0, {0, 0, 1, 1, true}},                  // at least 1 x 1
      {{0, 0, -30, 0.4}, 1.0, {0, 0, 1, 1, true}},
      {{kNaN, kNaN, kNaN, 100}, 1.0, {0, 0, 1, 100, true}},     // not a number gives 0
      {{10, 10, 100, 100}, kNaN, {0, 0, 1, 1, true}},
      {{3e9, -3e9, 3e9, 50}, 1.0, {kMax, kMin, kMax, 50, true}},  // saturated
      {{kInfinity, -kInfinity, kInfinity, 1}, 1.0, {kMax, kMin, kMax, 1, true}},
  };
  for (const Case& c : cases) {
    const HostPlacement placement = video_host_placement(c.area, c.scale, true);
    EXPECT_EQ(placement, c.expected) << c.area.x << "," << c.area.y << " " << c.area.width << "x" << c.area.height
                                     << " at " << c.scale << " gave " << placement.x << "," << placement.y << " "
                                     << placement.width << "x" << placement.height;
  }
  // With shown false the placement comes back hidden, whatever the area.
  EXPECT_FALSE(video_host_placement({0, 0, 10, 10}, 1.0, false).shown);
}

TEST(VideoHostGeometry, ToolbarSitsCentredAboveTheBottomEdge) {
  struct Case {
    win::Point origin;
    int main_width, main_height, bar_width, bar_height;
    double scale;
    win::Point expected;
  };
  // The bar is centred across the main window, with a gap of 24 units scaled and truncated between
  // its bottom and the window's bottom. In the first case x = 100 + (1008 - 200) / 2 = 504 and y =
  // 50 + 672 - 56 - 24 = 642. At scale 1.25 the last case gives x = -500 + 501 / 2 = -250, with
  // the half dropped, and a gap of 30.
  const Case cases[] = {
      {{100, 50}, 1008, 672, 200, 56, 1.0, {504, 642}},
      {{100, 50}, 1513, 1009, 301, 85, 1.5, {706, 938}},  // halves truncate; gap 36
      {{0, 0}, 1000, 700, 200, 56, 1.1, {400, 618}},      // gap 26.4 truncates to 26
      {{-500, -20}, 801, 600, 300, 84, 1.25, {-250, 466}},
  };
  for (const Case& c : cases) {
    const win::Point at = toolbar_position(c.origin, c.main_width, c.main_height, c.bar_width, c.bar_height, c.scale);
    EXPECT_EQ(at, c.expected) << c.main_width << "x" << c.main_height << " at " << c.scale << " gave " << at.x << ","
                              << at.y;
  }
}

}  // namespace
