#include "win.h"
#include "win_x11.h"
#include "window_hold.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QQuickItem>
#include <QScreen>
#include <QUrl>
#include <QWindow>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace win {
namespace fs = std::filesystem;

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxRunValue = 4096;

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_dir;
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default below the home folder.
fs::path xdg_folder(const char* variable, const char* default_below_home) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  return home_folder() / default_below_home;
}

fs::path seal_key_path() { return xdg_folder("XDG_CONFIG_HOME", ".config") / "Vantorel" / "seal.key"; }

fs::path autostart_entry(const fs::path& folder, std::string_view name) {
  return folder / (std::string(name) + ".desktop");
}

// Creates a new file that no one else can read, writes it and flushes it.
ErrorText write_new_private_file(const fs::path& path, std::string_view data, int extra_flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0600));
  if (fd.get() < 0) return os_error_text(errno);
  if (auto error = write_all(fd.get(), data)) return error;
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return os_error_text(errno);
  return std::nullopt;
}

Result<std::string> read_seal_key() {
  auto key = read_file(seal_key_path());
  if (!key) return Result<std::string>::fail("seal key " + seal_key_path().string() + ": " + key.error());
  if (key.value().size() != kKeySize)
    return Result<std::string>::fail("seal key " + seal_key_path().string() + " is damaged");
  return key;
}

// The key is written under a private name and linked into place, so that
// two instances starting at once agree on one key and no reader ever sees a
// half-written file.
Result<std::string> read_or_create_seal_key() {
  auto existing = read_seal_key();
  if (existing || fs::exists(seal_key_path())) return existing;
  fs::path path = seal_key_path();
  if (auto error = create_folders(path.parent_path())) return Result<std::string>::fail(*error);
  std::array<unsigned char, kKeySize> key{};
  if (RAND_bytes(key.data(), key.size()) != 1) return Result<std::string>::fail("no random key available");
  fs::path temporary = path;
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  auto error = write_new_private_file(temporary, {reinterpret_cast<const char*>(key.data()), key.size()}, O_TRUNC);
  if (!error && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) error = os_error_text(errno);
  ::unlink(temporary.c_str());
  if (error) return Result<std::string>::fail("seal key " + path.string() + ": " + *error);
  return read_seal_key();
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Desktop-entry quoting of one argument: inside double quotes, `"`, "`", "$"
// and "\" take a backslash and "%" is doubled (field codes); then the string
// escapes of the key file apply on top.
std::string exec_quoted(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string os_error_text(int error_number) { return std::generic_category().message(error_number); }

fs::path data_folder() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) return fs::path(local) / "Vantorel";
  return xdg_folder("XDG_DATA_HOME", ".local/share") / "Vantorel";
}

ErrorText create_folders(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return os_error_text(errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return os_error_text(errno);
  if (!S_ISDIR(info.st_mode)) return os_error_text(ENOTDIR);
  return std::nullopt;
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Result<std::string>::fail(os_error_text(errno));
  return read_to_end(fd.get());
}

Result<std::string> read_to_end(int fd) {
  std::string contents;
  std::array<char, 65536> buffer{};
  for (;;) {
    const Result<size_t> got = read_some(fd, buffer);
    if (!got) return Result<std::string>::fail(got.error());
    if (got.value() == 0) return Result<std::string>::ok(std::move(contents));
    contents.append(buffer.data(), got.value());
  }
}

ErrorText replace_file(const fs::path& target, const fs::path& temporary, std::string_view contents) {
  if (auto error = write_new_private_file(temporary, contents, O_TRUNC)) return error;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error_text(errno);
  return std::nullopt;
}

Result<std::string> protect_data(std::string_view plain, std::string_view entropy) {
  using R = Result<std::string>;
  auto key = read_or_create_seal_key();
  if (!key) return key;
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  if (RAND_bytes(bytes(sealed), kNonceSize) != 1) return R::fail("no random nonce available");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key.value()), bytes(sealed)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(sealed) + kNonceSize, &length, bytes(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + kNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(sealed) + kNonceSize + plain.size()) != 1)
    return R::fail("the data could not be sealed");
  return R::ok(std::move(sealed));
}

Result<std::string> unprotect_data(std::string_view sealed, std::string_view entropy) {
  using R = Result<std::string>;
  if (sealed.size() < kNonceSize + kTagSize) return R::fail("the sealed data is too short");
  auto key = read_seal_key();
  if (!key) return key;
  std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(cipher.size(), '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key.value()), bytes(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &length, bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + length, &length) != 1)
    return R::fail("the data could not be unsealed (other key, other entropy or changed data)");
  return R::ok(std::move(plain));
}

Result<fs::path> current_executable_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return Result<fs::path>::fail(error.message());
  return Result<fs::path>::ok(std::move(path));
}

Result<RunKey> open_run_key() {
  fs::path folder = xdg_folder("XDG_CONFIG_HOME", ".config") / "autostart";
  if (auto error = create_folders(folder)) return Result<RunKey>::fail(*error);
  return Result<RunKey>::ok(RunKey{folder});
}

ErrorText set_run_value(const RunKey& key, std::string_view name, const fs::path& program) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                      "\nExec=" + exec_quoted(program.string()) + "\nX-GNOME-Autostart-enabled=true\n";
  fs::path target = autostart_entry(key.folder, name);
  fs::path temporary = target;
  temporary += ".tmp";
  return replace_file(target, temporary, entry);
}

ErrorText delete_run_value(const RunKey& key, std::string_view name) {
  if (::unlink(autostart_entry(key.folder, name).c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return os_error_text(errno);
}

Result<std::string> query_run_value(std::string_view name) {
  using R = Result<std::string>;
  auto entry = read_file(autostart_entry(xdg_folder("XDG_CONFIG_HOME", ".config") / "autostart", name));
  if (!entry) return entry;
  std::string_view text = entry.value();
  constexpr std::string_view kExec = "Exec=";
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with(kExec)) {
      line.remove_prefix(kExec.size());
      if (line.size() > kMaxRunValue) return R::fail("the autostart command is too long");
      return R::ok(std::string(line));
    }
    start = end + 1;
  }
  return R::fail("the autostart entry has no command");
}

namespace {

bool on_x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

void show_box(QMessageBox::Icon icon, std::string_view text) {
  // Without the window system there is nothing to show the box on: the
  // text goes to standard error, where a user who started the program from
  // a terminal or over SSH reads it.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    return;
  }
  QMessageBox box(icon, QStringLiteral("Vantorel"), QString::fromUtf8(text.data(), static_cast<int>(text.size())),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace

Display* x11_display() {
  if (!on_x11()) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->display() : nullptr;
}

qreal pixel_ratio(const QWindow& window) { return window.devicePixelRatio() > 0 ? window.devicePixelRatio() : 1.0; }

QPoint to_logical(const QWindow& window, QPoint physical) {
  const qreal ratio = pixel_ratio(window);
  return QPoint(qRound(physical.x() / ratio), qRound(physical.y() / ratio));
}

std::optional<NativeHandle> native_window_handle(const QWindow& window) {
  // winId() would create the native window; the handle only counts once the
  // toolkit made it.
  if (!window.handle() || !on_x11()) return std::nullopt;
  return static_cast<NativeHandle>(window.winId());
}

void apply_dark_title_bar(NativeHandle handle) {
  Display* display = x11_display();
  if (!display) return;
  static constexpr char kDark[] = "dark";
  XChangeProperty(display, handle, XInternAtom(display, "_GTK_THEME_VARIANT", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kDark), sizeof kDark - 1);
  XFlush(display);
}

void set_window_position(QWindow& window, int x, int y) { window.setPosition(to_logical(window, QPoint(x, y))); }

void move_window(QWindow& window, int x, int y) {
  set_window_position(window, x, y);
  if (!window.isVisible()) window.setVisible(true);
}

Placement window_placement(const QWindow& window) {
  const qreal ratio = pixel_ratio(window);
  return {qRound(window.x() * ratio), qRound(window.y() * ratio), qRound(window.width() * ratio),
          qRound(window.height() * ratio)};
}

void set_window_placement(QWindow& window, const Placement& placement) {
  window.setPosition(to_logical(window, QPoint(placement.x, placement.y)));
  const QPoint size = to_logical(window, QPoint(placement.width, placement.height));
  window.resize(size.x(), size.y());
}

std::optional<Point> cursor_position() {
  Display* display = x11_display();
  if (!display) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned int buttons = 0;
  // False when the pointer is on another screen than the default one.
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x, &window_y, &buttons))
    return std::nullopt;
  return Point{x, y};
}

std::optional<Point> client_origin(const QWindow& window) {
  Display* display = x11_display();
  const auto handle = native_window_handle(window);
  if (!display || !handle) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, *handle, DefaultRootWindow(display), 0, 0, &x, &y, &child)) return std::nullopt;
  return Point{x, y};
}

std::optional<Placement> window_screen_rect(const QWindow& window) {
  const auto origin = client_origin(window);
  if (!origin) return std::nullopt;
  // The frame belongs to the window manager; Qt knows its extents.
  const qreal ratio = pixel_ratio(window);
  const QMargins frame = window.frameMargins();
  const Placement client = window_placement(window);
  const int left = qRound(frame.left() * ratio), top = qRound(frame.top() * ratio);
  return Placement{origin->x - left, origin->y - top, client.width + left + qRound(frame.right() * ratio),
                   client.height + top + qRound(frame.bottom() * ratio)};
}

void set_topmost(QWindow& window, bool topmost) { window.setFlag(Qt::WindowStaysOnTopHint, topmost); }

void make_tool_window(QWindow& window) {
  window.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                  (window.flags() & Qt::WindowStaysOnTopHint));
}

void set_window_owner(QWindow& window, QWindow* owner) {
  window.setTransientParent(owner);
  // Qt writes WM_TRANSIENT_FOR only when it maps a window; owned windows get
  // their owner once they are on screen, so it is written here as well.
  Display* display = x11_display();
  const auto handle = native_window_handle(window);
  if (!display || !handle) return;
  const auto owner_handle = owner ? native_window_handle(*owner) : std::nullopt;
  if (owner_handle)
    XSetTransientForHint(display, *handle, *owner_handle);
  else
    XDeleteProperty(display, *handle, XA_WM_TRANSIENT_FOR);
  XFlush(display);
}

namespace {

// An event filter owned by the object it filters, found again by its name.
class NamedFilter : public QObject {
 protected:
  NamedFilter(QObject& target, const char* name) : QObject(&target) {
    setObjectName(QLatin1String(name));
    target.installEventFilter(this);
  }
};

QObject* named_filter(const QObject& target, const char* name) {
  return target.findChild<QObject*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
}

constexpr const char* kInputBlockerName = "vantorel_input_blocker";

// Stands in for a disabled window: it drops every pointer, wheel, touch and
// key event before the window sees it. The window's items keep their enabled
// state, so the window looks as before; it only ignores input.
class InputBlocker final : public NamedFilter {
 public:
  explicit InputBlocker(QWindow& window) : NamedFilter(window, kInputBlockerName) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override { return event->isInputEvent(); }
};

// The window that holds a disabled window: the first enabled one among the
// shown windows owned, directly or through other disabled windows, by the
// same top owner. So the tool bar and the main window lead to the modal
// window over the main window, or to the one over that.
QWindow* holding_window(QWindow& held) {
  QWindow* top = &held;
  while (QWindow* owner = top->transientParent()) top = owner;
  const QWindowList windows = QGuiApplication::topLevelWindows();
  std::function<QWindow*(const QWindow&)> enabled_below = [&](const QWindow& owner) -> QWindow* {
    for (QWindow* window : windows) {
      if (window->transientParent() != &owner || !window->isVisible()) continue;
      if (is_window_enabled(*window)) return window;
      if (QWindow* found = enabled_below(*window)) return found;
    }
    return nullptr;
  };
  return enabled_below(*top);
}

constexpr const char* kHeldWindowGuardName = "vantorel_held_window_guard";

// What a disabled window takes besides input, seen before any window's own
// filter: a close request (the window manager's close button, Alt+F4) does
// nothing but bring the holding window to the front, and composed text,
// which an input method sends straight to the focused item, is dropped.
class HeldWindowGuard final : public NamedFilter {
 public:
  explicit HeldWindowGuard(QCoreApplication& application) : NamedFilter(application, kHeldWindowGuardName) {}

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::InputMethod) return is_held(receiver);
    if (event->type() != QEvent::Close || !is_held(receiver)) return false;
    event->ignore();
    if (QWindow* holder = holding_window(*static_cast<QWindow*>(receiver))) bring_to_foreground(*holder);
    return true;
  }

 private:
  static bool is_held(QObject* receiver) {
    if (auto* window = qobject_cast<QWindow*>(receiver)) return !is_window_enabled(*window);
    return vantorel::ui::is_item_held(qobject_cast<QQuickItem*>(receiver));
  }
};

void guard_held_windows() {
  QCoreApplication* application = QCoreApplication::instance();
  if (!named_filter(*application, kHeldWindowGuardName)) new HeldWindowGuard(*application);
}

}  // namespace

void enable_window(QWindow& window, bool enabled) {
  if (is_window_enabled(window) == enabled) return;
  if (enabled) {
    delete named_filter(window, kInputBlockerName);
  } else {
    // The pointer counts as gone: a control under it drops its hover look
    // instead of keeping it while the window takes no pointer events.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&window, &leave);
    new InputBlocker(window);
    guard_held_windows();
  }
  // Input that the filter never sees (assistive technology, the video host)
  // asks the window's hold.
  vantorel::ui::set_window_held(window, !enabled);
}

bool is_window_enabled(const QWindow& window) { return !vantorel::ui::is_window_held(&window); }

void bring_to_foreground(QWindow& window) {
  window.raise();
  window.requestActivate();
}

bool is_minimized(const QWindow& window) { return window.windowStates().testFlag(Qt::WindowMinimized); }

bool rect_on_monitor(int x, int y, int width, int height) {
  const QRect rect(x, y, width, height);
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect logical = screen->geometry();
    const qreal ratio = screen->devicePixelRatio();
    const QRect physical(QPoint(qRound(logical.x() * ratio), qRound(logical.y() * ratio)),
                         QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
    if (physical.intersects(rect)) return true;
  }
  return false;
}

ErrorText ui_platform_error() {
  if (qgetenv("QT_QPA_PLATFORM") != "xcb") return std::nullopt;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::string("could not connect to display: DISPLAY is not set");
  Display* display = XOpenDisplay(name);
  if (!display) {
    const std::string failed = std::string("could not connect to display \"") + name + "\": ";
    // Xlib tells no cause: a server that answers refused this program,
    // mostly for want of its authorization cookie.
    const std::optional<std::string> refusal = x_server_refusal(name);
    if (!refusal) return failed + "no X server answers there";
    return failed + "the X server refused the connection" + (refusal->empty() ? "" : ": " + *refusal);
  }
  XCloseDisplay(display);
  return std::nullopt;
}

namespace {

// $XDG_RUNTIME_DIR where it names a folder, else null.
const char* session_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime == '/' ? runtime : nullptr;
}

}  // namespace

void show_error_box(std::string_view text) { show_box(QMessageBox::Critical, text); }

void show_information_box(std::string_view text) { show_box(QMessageBox::Information, text); }

bool shell_open(const std::filesystem::path& path) {
  if (path.empty()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

InstanceLock::InstanceLock(Outcome outcome, int fd, fs::path path)
    : outcome_(outcome), fd_(fd), path_(std::move(path)) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The file goes with its holder, as a named mutex does; removed while still
// held, so that no later instance takes a lock on a file that is gone.
InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

void provide_runtime_folder() {
  if (session_runtime_folder()) return;
  const fs::path folder = data_folder() / "runtime";
  // Without it Qt falls back to a folder of its own and says so.
  if (create_folders(folder)) return;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

InstanceLock InstanceLock::acquire(std::string_view name) {
  fs::path folder;
  if (const char* runtime = session_runtime_folder()) {
    folder = runtime;
  } else {
    folder = data_folder();
    if (create_folders(folder)) return InstanceLock(Outcome::Failed, -1, {});
  }
  fs::path path = folder / ("Vantorel-" + std::string(name) + ".lock");
  while (true) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceLock(Outcome::Failed, -1, std::move(path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const Outcome outcome = errno == EWOULDBLOCK ? Outcome::AlreadyRunning : Outcome::Failed;
      ::close(fd);
      return InstanceLock(outcome, -1, std::move(path));
    }
    // A holder that ended in between removed the file this lock is on.
    if (names_open_file(path, fd)) return InstanceLock(Outcome::Acquired, fd, std::move(path));
    ::close(fd);
  }
}

}  // namespace win
