#pragma once

// What the win layer's sources share of the window system: Qt's own X11
// connection and the conversion between physical and logical pixels.

#include <QPoint>
#include <optional>
#include <string>
#include <string_view>

class QWindow;
struct _XDisplay;

namespace win {

// The X11 connection of Qt's xcb platform; null on any other platform.
_XDisplay* x11_display();

// Physical pixels per logical pixel of the window.
qreal pixel_ratio(const QWindow& window);

QPoint to_logical(const QWindow& window, QPoint physical);

// Asks the X server at the display for a connection without authorization:
// nothing when no server answers there, else the reason it gives for
// refusing one (empty when it gives none or would accept).
std::optional<std::string> x_server_refusal(std::string_view display);

}  // namespace win
