/*
 * Creates the embedded video child inside the host window and keeps it placed. It covers the whole
 * host, or for iPad fill it covers the host at the picture's ratio, centred and overhanging on one
 * side. Creation sets the parent and child globals that each fit step reads. A fit moves the child
 * only when its place differs and reports a vanished window as gone.
 */
#include "vantorel_window.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

compat_window vantorel_parent = 0;
compat_window vantorel_child = 0;
std::atomic<int> vantorel_is_ipad{0};

namespace {

constexpr unsigned long bad_window = 3;  // the X error for "no such window"
constexpr int64_t max_ratio_term = 1000000000;
constexpr int64_t max_cover_size = 32767;  // window sizes and positions are 16-bit on the wire

// The host's window id in signed decimal, the whole text; 0 when it is not one
// (junk, a sign without digits, negative, zero or beyond 32 bits).
compat_window parse_window_id(const char *text) {
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    // For example "12x", "-5", "0" and "4294967296" all give 0.
    if (end == text || *end != '\0' || errno == ERANGE || value <= 0 || value > 0xFFFFFFFFLL) return 0;
    return static_cast<compat_window>(value);
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

} // namespace

compat_window vantorel_create_video_window() {
    const char *hwnd = getenv("VANTOREL_HWND");
    if (!hwnd) return 0;
    vantorel_parent = parse_window_id(hwnd);
    // This value is printed when the id does not parse and no window call sets the error.
    unsigned long error = bad_window;
    if (vantorel_parent) {
        vantorel_child = compat_create_child_window(vantorel_parent, "Vantorel video", "VantorelVideoChild", &error);
    }
    if (!vantorel_child) {
        fprintf(stderr, "Vantorel could not create native video child, Windows error %lu\n", error);
    }
    return vantorel_child;
}

std::optional<compat_rect> vantorel_fit_rect(int host_width, int host_height, bool ipad_fill, int n, int d) {
    if (host_width <= 0 || host_height <= 0) return std::nullopt;
    const compat_rect whole{0, 0, host_width, host_height};
    // Capping the ratio terms keeps the 64-bit products below from overflowing.
    if (!ipad_fill || n <= 0 || d <= 0 || n > max_ratio_term || d > max_ratio_term) return whole;
    const int64_t w = host_width;
    const int64_t h = host_height;
    // Example: a 1000x800 host at 4:3 gives cover_width 1067 and cover_height 750. The child
    // becomes 1067 wide and 800 high at x = -33, since only the width exceeds the host.
    const int64_t cover_width = ceil_div(h * n, d);
    const int64_t cover_height = ceil_div(w * d, n);
    if (cover_width > max_cover_size || cover_height > max_cover_size) return whole;
    compat_rect rect = whole;
    if (cover_width > w) {
        rect.width = static_cast<int>(cover_width);
        rect.x = static_cast<int>((w - cover_width) / 2);
    }
    if (cover_height > h) {
        rect.height = static_cast<int>(cover_height);
        rect.y = static_cast<int>((h - cover_height) / 2);
    }
    return rect;
}

vantorel_fit_result vantorel_fit_window(bool ipad_fill, int n, int d) {
    if (!vantorel_child) return vantorel_fit_result::fitted;
    int width = 0;
    int height = 0;
    compat_rect current{};
    unsigned long error = 0;
    if (!compat_get_client_size(vantorel_parent, &width, &height, &error) ||
        !compat_get_child_rect(vantorel_child, &current, &error)) {
        // A failed query that is not a vanished window counts as fitted, so the next tick tries
        // again.
        return compat_window_gone(error) ? vantorel_fit_result::gone : vantorel_fit_result::fitted;
    }
    auto target = vantorel_fit_rect(width, height, ipad_fill, n, d);
    if (!target || (target->x == current.x && target->y == current.y && target->width == current.width &&
                    target->height == current.height)) {
        return vantorel_fit_result::fitted;
    }
    if (!compat_set_child_rect(vantorel_child, *target, &error)) {
        if (compat_window_gone(error)) return vantorel_fit_result::gone;
        // A failed resize is only logged; the place still differs, so the next tick retries it.
        fprintf(stderr, "Vantorel could not resize native video child, Windows error %lu\n", error);
    }
    return vantorel_fit_result::fitted;
}
