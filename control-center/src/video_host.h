#pragma once

// The video host window over the main window's video area, into which the
// receiver draws, and the tool bar that floats over the picture. The
// window-ready step creates the host; the tick places both.

#include <cstdint>

#include "app.h"

// The host's window procedure: its input becomes events for the pump. It
// never touches App, because it can run in the middle of an App operation
// (a window move, a destruction).
void video_host_wnd_proc(const win::VideoHostMessage& message);

// Creates the hidden 1 x 1 host inside the main window, destroying one made
// before; without a native main window there is no host.
void create_video_host(App& app);

// Keeps the host over the video area, shown while connected. It is moved
// only when its geometry or the connected state changed.
void place_video_host(App& app);

// Shows the tool bar at the bottom of the main window while a session shows
// a picture and the pointer moved lately or rests on the bar; otherwise it
// is parked off screen.
void place_toolbar(App& app);

// The video area in the main window's client area, logical pixels.
struct VideoArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Logical pixels times the scale factor, rounded half away from zero and
// saturated to 32 bits; not-a-number gives 0.
std::int32_t physical_pixels(double logical, double scale);

// Where the host goes, in physical pixels; width and height at least 1.
HostPlacement video_host_placement(const VideoArea& area, double scale, bool connected);

// Screen position of the shown tool bar: centred at the bottom of the main
// window's client area, 24 logical pixels above its edge. Sizes in physical
// pixels.
win::Point toolbar_position(win::Point client_origin, int main_width, int main_height, int toolbar_width,
                            int toolbar_height, double scale);
