#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <utility>

#include "win.h"
#include "win_x11.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace win {
namespace {

constexpr char kHostClass[] = "VantorelVideoHost";
constexpr char kHostTitle[] = "Vantorel video host";

struct KeyCode {
  KeySym keysym;
  std::uint32_t virtual_key;
};

// Keys outside the letter, digit and function-key ranges; the main keys of a
// US layout, as Windows names them in a key-down message.
constexpr KeyCode kKeyCodes[] = {
    {XK_BackSpace, 8},    {XK_Tab, 9},          {XK_ISO_Left_Tab, 9}, {XK_Return, 13},     {XK_KP_Enter, 13},
    {XK_Shift_L, 16},     {XK_Shift_R, 16},     {XK_Control_L, 17},   {XK_Control_R, 17},  {XK_Alt_L, 18},
    {XK_Alt_R, 18},       {XK_Pause, 19},       {XK_Caps_Lock, 20},   {XK_Escape, 27},     {XK_space, 32},
    {XK_Prior, 33},       {XK_Next, 34},        {XK_End, 35},         {XK_Home, 36},       {XK_Left, 37},
    {XK_Up, 38},          {XK_Right, 39},       {XK_Down, 40},        {XK_Print, 44},      {XK_Insert, 45},
    {XK_Delete, 46},      {XK_Super_L, 91},     {XK_Super_R, 92},     {XK_Menu, 93},       {XK_KP_Multiply, 106},
    {XK_KP_Add, 107},     {XK_KP_Subtract, 109}, {XK_KP_Decimal, 110}, {XK_KP_Divide, 111}, {XK_Num_Lock, 144},
    {XK_Scroll_Lock, 145}, {XK_semicolon, 186}, {XK_equal, 187},      {XK_comma, 188},     {XK_minus, 189},
    {XK_period, 190},     {XK_slash, 191},      {XK_grave, 192},      {XK_bracketleft, 219}, {XK_backslash, 220},
    {XK_bracketright, 221}, {XK_apostrophe, 222},
};

// The Windows virtual-key code of a key symbol; 0 for keys without one.
std::uint32_t virtual_key(KeySym keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return 'A' + static_cast<std::uint32_t>(keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return 'A' + static_cast<std::uint32_t>(keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return '0' + static_cast<std::uint32_t>(keysym - XK_0);
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return 96 + static_cast<std::uint32_t>(keysym - XK_KP_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return 112 + static_cast<std::uint32_t>(keysym - XK_F1);
  for (const KeyCode& code : kKeyCodes)
    if (code.keysym == keysym) return code.virtual_key;
  return 0;
}

// The native child window. Pointer events that the receiver's window inside
// it leaves unselected propagate to it and reach it through Qt, which also
// recognises double-clicks.
class HostWindow final : public QWindow {
 public:
  HostWindow(QWindow& parent, const VideoHost::Procedure& procedure) : QWindow(&parent), procedure_(procedure) {}

  // Input for the procedure; dropped while a modal window holds the window
  // that the host sits in, whose own event filter never sees the host's input.
  void deliver(const VideoHostMessage& message) const {
    if (const QWindow* owner = parent(); owner && !is_window_enabled(*owner)) return;
    procedure_(message);
  }

 protected:
  void mouseMoveEvent(QMouseEvent* event) override {
    deliver({VideoHostMessage::Kind::MouseMove});
    QWindow::mouseMoveEvent(event);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) deliver({VideoHostMessage::Kind::LeftDoubleClick});
    QWindow::mouseDoubleClickEvent(event);
  }

 private:
  const VideoHost::Procedure& procedure_;
};

// Qt hands every key to its focus window, the main window, whatever window
// X delivered it to. Keys that X aimed at the host (the pointer rests over
// the picture while the main window has the focus, or another client sent
// them to the host) are taken out of Qt's stream here, so that they reach
// the procedure and not also the main window's own key handling.
class X11VideoHost final : public VideoHost, public QAbstractNativeEventFilter {
 public:
  X11VideoHost(Display* display, Procedure procedure) : display_(display), procedure_(std::move(procedure)) {}
  ~X11VideoHost() override {
    if (auto* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
    // The parent window destroys its children with itself.
    delete window_.data();
  }

  bool open(QWindow& parent) {
    window_ = new HostWindow(parent, procedure_);
    // A click on the picture leaves the keyboard focus with the main window.
    window_->setFlag(Qt::WindowDoesNotAcceptFocus);
    window_->setTitle(QString::fromLatin1(kHostTitle));
    // The arrow over the picture too: the receiver's window inside shows
    // the host's cursor.
    window_->setCursor(Qt::ArrowCursor);
    window_->setGeometry(0, 0, 1, 1);
    window_->create();
    if (!window_->handle()) return false;
    handle_ = static_cast<NativeHandle>(window_->winId());
    XClassHint hint{const_cast<char*>(kHostClass), const_cast<char*>(kHostClass)};
    XSetClassHint(display_, handle_, &hint);
    XSetWindowBackground(display_, handle_, BlackPixel(display_, DefaultScreen(display_)));
    XFlush(display_);
    QCoreApplication::instance()->installNativeEventFilter(this);
    return true;
  }

  NativeHandle handle() const override { return handle_; }

  void place(int x, int y, int width, int height, bool shown) override {
    if (!window_) return;
    const QPoint position = to_logical(*window_, QPoint(x, y));
    const QPoint size = to_logical(*window_, QPoint(width, height));
    window_->setGeometry(position.x(), position.y(), std::max(size.x(), 1), std::max(size.y(), 1));
    // A child window is mapped in place: no activation, no restacking.
    window_->setVisible(shown);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    // Press and release share one layout.
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    if (key->event != handle_) return false;
    if (kind == XCB_KEY_PRESS && window_)
      window_->deliver({VideoHostMessage::Kind::KeyDown, virtual_key(unshifted_keysym(key->detail))});
    return true;
  }

 private:
  // Asked of the server each time: Xlib's cached key map on Qt's connection
  // never learns of a changed mapping, because Qt reads the events.
  KeySym unshifted_keysym(xcb_keycode_t code) const {
    int per_code = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, code, 1, &per_code);
    if (!symbols) return NoSymbol;
    const KeySym first = per_code > 0 ? symbols[0] : NoSymbol;
    XFree(symbols);
    return first;
  }

  Display* display_;
  Procedure procedure_;
  QPointer<HostWindow> window_;
  NativeHandle handle_ = 0;
};

}  // namespace

std::unique_ptr<VideoHost> VideoHost::create(QWindow& parent, Procedure procedure) {
  Display* display = x11_display();
  if (!display || !parent.handle()) return nullptr;
  auto host = std::make_unique<X11VideoHost>(display, std::move(procedure));
  if (!host->open(parent)) return nullptr;
  return host;
}

}  // namespace win
