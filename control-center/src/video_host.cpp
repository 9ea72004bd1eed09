/*
 * Places a native video host window and a floating toolbar over the main Qt window.
 * create_video_host replaces the host and clears the cached placement. place_video_host reads the
 * video area from the main window's properties in logical units, scales it to physical pixels, and
 * moves the host only when the placement changed. place_toolbar watches cursor movement over the
 * main window. It shows the toolbar centred near the bottom during recent activity or while
 * hovered, and otherwise parks it off screen. video_host_wnd_proc turns host messages into app
 * events.
 */
#include "video_host.h"

#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

constexpr auto kToolbarActivityWindow = std::chrono::milliseconds(2600);
// Logical pixels, scaled by the device pixel ratio in toolbar_position.
constexpr int kToolbarBottomGap = 24;
constexpr int kParkedPosition = -32000;

// Right and bottom edges are excluded. Example: x 100 and width 50 contain 149 but not 150.
bool contains(const win::Placement& rect, win::Point point) {
  return point.x >= rect.x && point.y >= rect.y && point.x - rect.x < rect.width && point.y - rect.y < rect.height;
}

// An absent property converts to 0.
double main_window_number(const App& app, const char* name) { return app.main_window->property(name).toDouble(); }

}  // namespace

void video_host_wnd_proc(const win::VideoHostMessage& message) {
  switch (message.kind) {
    case win::VideoHostMessage::Kind::KeyDown:
      post_app_event(VideoHostKey{message.key});
      break;
    case win::VideoHostMessage::Kind::MouseMove:
      post_app_event(VideoHostMouseMove{});
      break;
    case win::VideoHostMessage::Kind::LeftDoubleClick:
      post_app_event(VideoHostDoubleClick{});
      break;
  }
}

void create_video_host(App& app) {
  app.video_host.reset();
  // A new host is placed on the next tick, whatever its predecessor showed.
  app.host_placement.reset();
  if (QWindow* main = main_window_get_window(app)) app.video_host = win::VideoHost::create(*main, video_host_wnd_proc);
}

// NaN gives 0, and infinite or huge values are clamped to the int32 range before the cast.
// Example: 100.4 at scale 1.5 rounds 150.6 to 151.
std::int32_t physical_pixels(double logical, double scale) {
  const double scaled = std::round(logical * scale);
  if (std::isnan(scaled)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(scaled, kMin, kMax));
}

// Width and height are at least 1. Example: width 0.2 at scale 1 rounds to 0 and becomes 1.
HostPlacement video_host_placement(const VideoArea& area, double scale, bool connected) {
  return {physical_pixels(area.x, scale), physical_pixels(area.y, scale),
          std::max<std::int32_t>(physical_pixels(area.width, scale), 1),
          std::max<std::int32_t>(physical_pixels(area.height, scale), 1), connected};
}

win::Point toolbar_position(win::Point client_origin, int main_width, int main_height, int toolbar_width,
                            int toolbar_height, double scale) {
  return {client_origin.x + main_width / 2 - toolbar_width / 2,
          client_origin.y + main_height - toolbar_height - static_cast<int>(kToolbarBottomGap * scale)};
}

void place_video_host(App& app) {
  QWindow* main = main_window_get_window(app);
  if (!app.video_host || !main) return;
  const VideoArea area{main_window_number(app, "video_x"), main_window_number(app, "video_y"),
                       main_window_number(app, "video_width"), main_window_number(app, "video_height")};
  const HostPlacement placement = video_host_placement(area, main->devicePixelRatio(), app.connected);
  // The comparison includes `shown`, so a change of connection state alone also re-places the
  // host.
  if (app.host_placement == placement) return;
  app.host_placement = placement;
  app.video_host->place(placement.x, placement.y, placement.width, placement.height, placement.shown);
}

void place_toolbar(App& app) {
  QWindow* main = main_window_get_window(app);
  QQuickWindow* toolbar = app.toolbar ? app.toolbar->root() : nullptr;
  if (!app.main_hwnd || !app.toolbar_hwnd || !main || !toolbar) return;
  const Instant now = Clock::now();

  bool over_toolbar = false;
  if (const auto cursor = win::cursor_position()) {
    // Only movement over the main window counts as activity.
    const auto main_rect = win::window_screen_rect(*main);
    // Activity needs both a position inside the main window and a change since the last call.
    // last_cursor_pos is updated every time, so leaving and returning also counts.
    if (main_rect && contains(*main_rect, *cursor) && *cursor != app.last_cursor_pos) app.last_pointer_activity = now;
    app.last_cursor_pos = *cursor;
    // Checked only while shown, because a parked toolbar lies outside any screen.
    if (app.toolbar_shown) {
      const auto toolbar_rect = win::window_screen_rect(*toolbar);
      over_toolbar = toolbar_rect && contains(*toolbar_rect, *cursor);
    }
  }

  const bool show = app.connected && app.modal_stack.empty() && !app.quitting && main->isVisible() &&
                    !win::is_minimized(*main) && (now - app.last_pointer_activity < kToolbarActivityWindow || over_toolbar);
  if (show) {
    const auto origin = win::client_origin(*main);
    // Without a client origin the toolbar and toolbar_shown are left as they are.
    if (!origin) return;
    const win::Placement main_size = win::window_placement(*main);
    const win::Placement bar = win::window_placement(*toolbar);
    const win::Point at =
        toolbar_position(*origin, main_size.width, main_size.height, bar.width, bar.height, main->devicePixelRatio());
    // Moved on every call while shown, so it follows the main window's moves and resizes.
    win::move_window(*toolbar, at.x, at.y);
    if (!app.toolbar_shown) {
      // Repainted at its new place, since it was drawn while parked.
      app.toolbar->set_property("redraw_toggle", !app.toolbar->property("redraw_toggle").toBool());
      toolbar->update();
    }
    app.toolbar_shown = true;
  } else if (app.toolbar_shown) {
    // It stays mapped, off screen, so that showing it again is a plain move.
    win::set_window_position(*toolbar, kParkedPosition, kParkedPosition);
    app.toolbar_shown = false;
  }
}
