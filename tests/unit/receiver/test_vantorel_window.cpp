// The place of the embedded video window in its host: the whole host, or with
// iPad fill the picture's ratio scaled to cover the host, centred.
#include "vantorel_window.h"

#include <gtest/gtest.h>

namespace {

// One table row: host size, whether iPad fill is on, picture ratio n:d, and the expected
// rectangle, or nullopt when no rectangle should result.
struct fit_case {
    const char *name;
    int host_width, host_height;
    bool ipad_fill;
    int n, d;
    std::optional<compat_rect> expected;
};

// Compares all four fields, so a row fails on a mismatch in any of x, y, width or height.
bool same(const compat_rect &a, const compat_rect &b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Worked case: a 1000x500 host with a 9:16 picture covers at 1000*16/9 ≈ 1778 high, centred by y =
// -(1778-500)/2 = -639. Bad ratios fall back to the whole host, while a zero-sized host yields
// nullopt even with fill off.
const fit_case cases[] = {
    {"portrait picture in a wide host", 1000, 500, true, 9, 16, compat_rect{0, -639, 1000, 1778}},
    {"portrait picture in a tall host", 300, 600, true, 9, 16, compat_rect{-19, 0, 338, 600}},
    {"same ratio as the host", 1600, 900, true, 16, 9, compat_rect{0, 0, 1600, 900}},
    {"fill off", 1000, 500, false, 9, 16, compat_rect{0, 0, 1000, 500}},
    {"no picture ratio yet", 1000, 500, true, 0, 0, compat_rect{0, 0, 1000, 500}},
    {"negative ratio", 1000, 500, true, -9, 16, compat_rect{0, 0, 1000, 500}},
    {"ratio term beyond 10^9", 1000, 500, true, 1000000001, 1, compat_rect{0, 0, 1000, 500}},
    {"cover beyond 32,767", 1000, 500, true, 1, 100, compat_rect{0, 0, 1000, 500}},
    {"cover of exactly 32,767", 1, 1, true, 1, 32767, compat_rect{0, -16383, 1, 32767}},
    {"odd overhang rounds toward zero", 101, 100, true, 1, 2, compat_rect{0, -51, 101, 202}},
    {"empty host", 0, 500, true, 9, 16, std::nullopt},
    {"minimised host", 0, 0, false, 0, 0, std::nullopt},
};

} // namespace

TEST(VantorelWindow, FitRect) {
    for (const auto &c : cases) {
        // Tags any failure with the row's name.
        SCOPED_TRACE(c.name);
        auto rect = vantorel_fit_rect(c.host_width, c.host_height, c.ipad_fill, c.n, c.d);
        // Stops the test on a presence mismatch, so *c.expected below is never read when empty.
        ASSERT_EQ(rect.has_value(), c.expected.has_value());
        if (rect) {
            // Prints the actual rectangle so a failure shows what was produced.
            EXPECT_TRUE(same(*rect, *c.expected))
                << rect->x << "," << rect->y << " " << rect->width << "x" << rect->height;
        }
    }
}
