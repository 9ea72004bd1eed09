#pragma once

// The thin platform layer of the control center: each function stands for
// the Windows service that the rest of the program was written against and
// does that job with the Linux facilities of this machine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

class QWindow;

namespace win {

// The data folder: "Vantorel" under $LOCALAPPDATA when that is set, else
// under $XDG_DATA_HOME (default ~/.local/share). Never under a shared
// temporary folder.
std::filesystem::path data_folder();

// Creates a folder and every missing parent, each new one private to the
// user (mode 0700).
ErrorText create_folders(const std::filesystem::path& folder);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the contents to `temporary`, flushes them to disk and renames the
// file over `target`, so that `target` holds either its old or its new text.
// A failed write leaves `target` untouched; the temporary file is not removed.
ErrorText replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                       std::string_view contents);

// Renames a file. Without `replace_existing` an existing `to` is kept and
// the rename fails ("File exists").
ErrorText rename_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace_existing);

// LockFileEx with LOCKFILE_FAIL_IMMEDIATELY over a whole file: an exclusive
// lock that every process of this program honours, taken on an open file and
// held while the object lives. Never waits: another process may hold it for
// as long as its disk takes, so the caller decides what to do meanwhile. A
// file system without such locks is written unlocked, as before.
class FileLock {
 public:
  explicit FileLock(int fd);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // True when another process holds the lock; this object then holds none.
  bool held_elsewhere() const { return held_elsewhere_; }

 private:
  int fd_;
  bool held_elsewhere_ = false;
};

// Whether the path names the open file: false once the file was moved or
// removed and when the path cannot be read.
bool names_open_file(const std::filesystem::path& path, int fd);

// The user's temporary folder: $XDG_RUNTIME_DIR when set, else a folder of
// the user's own, "vantorel-<uid>" with mode 0700, under $TMPDIR (default
// /tmp). Refused when that folder is not a real folder or another user owns
// it: others could then read or plant its files.
Result<std::filesystem::path> temp_folder();

// Text of an operating-system error number.
std::string os_error_text(int error_number);

// Data protection bound to the current user: AES-256-GCM under a random
// per-user key kept in a 0600 file outside the data folder, with `entropy` as
// additional authenticated data. The sealed blob is nonce, cipher text and tag.
// Sealing creates the key on first use; unsealing fails cleanly when the key
// is missing, the entropy differs or the blob was changed.
Result<std::string> protect_data(std::string_view plain, std::string_view entropy);
Result<std::string> unprotect_data(std::string_view sealed, std::string_view entropy);

// Path of the running program.
Result<std::filesystem::path> current_executable_path();

// One IPv4 address of a network adapter that is up: the kernel's interface
// name and the address in dotted decimal.
struct AdapterAddress {
  std::string friendly_name;
  std::string address;
};

// The IPv4 addresses of the adapters that are up and running, loopback left
// out; an adapter's addresses stay together, in the kernel's order. Empty when
// nothing qualifies or the list cannot be read.
std::vector<AdapterAddress> ipv4_adapters();

// Processes.

// Owns a file descriptor (a pipe end) and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the error that close found.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, continuing after partial writes and interrupted calls;
// a write that takes no bytes counts as a failure. Blocks until the pipe or
// file has taken everything.
ErrorText write_all(int fd, std::string_view data);

// Waits until the pipe or file has bytes and reads at most the buffer's size,
// retrying after interrupted calls. 0 bytes mean end of file.
Result<std::size_t> read_some(int fd, std::span<char> buffer);

// Reads an open file from where it stands to its end.
Result<std::string> read_to_end(int fd);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> current_environment();

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;    // after the program itself; never through a shell
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
  std::filesystem::path working_folder;
};

struct ChildProcess {
  int pid = -1;
  UniqueFd stdin_write;  // the child's standard input
  UniqueFd stdout_read;  // its standard output
  UniqueFd stderr_read;  // its standard error
};

// Starts a hidden child with its three standard streams on new pipes. The
// child leads a process group of its own (the job, below) and is killed when
// the thread that created it ends. Fails with the system's error text, also
// when the program cannot be executed.
Result<ChildProcess> create_process(const ProcessSpec& spec);

// Waits until the process has ended without reaping it, so that its id and
// its process group stay reserved until its job is closed. The exit code,
// 128 plus the signal's number when a signal ended it; nothing when waiting
// failed.
std::optional<std::int32_t> wait_process_exit(int pid);

// The job object that holds a child: its process group. Terminating it kills
// every process in the group; closing it (dropping the object) does the same
// and then reaps the child.
class Job {
 public:
  static Result<Job> create();
  Job(Job&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();
  // Takes the child into the job; fails when it does not lead its own group.
  ErrorText assign(int pid);
  ErrorText terminate();

 private:
  Job() = default;
  void close();
  int pid_ = -1;
};

// The per-user autostart ("Run" key): an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop whose Exec line holds the quoted
// program path; an entry that exists means on.
struct RunKey {
  std::filesystem::path folder;
};
Result<RunKey> open_run_key();
ErrorText set_run_value(const RunKey& key, std::string_view name, const std::filesystem::path& program);
// A value that does not exist counts as deleted.
ErrorText delete_run_value(const RunKey& key, std::string_view name);
// The stored command (the Exec line's value, at most 4,096 bytes).
Result<std::string> query_run_value(std::string_view name);

// Windows and boxes. Every operation here runs on the UI thread and ignores
// what the window system refuses.

// A native window handle: the X11 window id, which is what the receiver gets
// in VANTOREL_HWND.
using NativeHandle = unsigned long;

// The window's handle once it has a native X11 window; nothing before that or
// on a window system without X11 ids (for example Qt's offscreen platform).
std::optional<NativeHandle> native_window_handle(const QWindow& window);

// Asks the desktop for the dark title bar (_GTK_THEME_VARIANT "dark").
void apply_dark_title_bar(NativeHandle handle);

// Moves a window to (x, y) in physical pixels and shows it, without sizing
// or activating it.
void move_window(QWindow& window, int x, int y);
// The same without showing it.
void set_window_position(QWindow& window, int x, int y);

// A window's client position and size in physical pixels.
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
Placement window_placement(const QWindow& window);
void set_window_placement(QWindow& window, const Placement& placement);

// Keeps the window above all others, or stops doing so.
void set_topmost(QWindow& window, bool topmost);

// Makes a window an owned tool window: no frame, no taskbar entry, never
// takes the keyboard focus.
void make_tool_window(QWindow& window);

// The owner keeps its owned window in front of itself (transient parent) and
// treats it as its modal window.
void set_window_owner(QWindow& window, QWindow* owner);

// A disabled window takes no pointer or key input and no composed text but
// looks as before (its controls are not greyed); none of its controls acts on
// an accessibility action either, and a video host inside it passes on no
// input. It takes no close request either: the window that holds it (the
// enabled window that its top owner owns, directly or through disabled
// windows) comes to the front instead. Re-enabling brings it all back.
void enable_window(QWindow& window, bool enabled);
bool is_window_enabled(const QWindow& window);

// A point in screen coordinates, physical pixels.
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// The screen position of the pointer; nothing when it cannot be read.
std::optional<Point> cursor_position();

// A window's outer rectangle on the screen (frame included), physical
// pixels; nothing before it has a native window.
std::optional<Placement> window_screen_rect(const QWindow& window);

// Screen position of a window's client area top-left corner, physical pixels.
std::optional<Point> client_origin(const QWindow& window);

// What the video host's window procedure is told about its input.
struct VideoHostMessage {
  enum class Kind { KeyDown, MouseMove, LeftDoubleClick };
  Kind kind;
  std::uint32_t key = 0;  // virtual-key code of KeyDown: 27 Escape, 122 F11, ...
};

// The video host: a native child window of the main window with the class
// "VantorelVideoHost" and the title "Vantorel video host", black, created
// hidden at 1 x 1. Its X11 id is the handle the receiver draws into. Every
// key press, pointer move and left double-click over it (also arriving from
// the receiver's window inside it) is handed to the procedure, except while
// its parent window is disabled.
class VideoHost {
 public:
  using Procedure = std::function<void(const VideoHostMessage&)>;
  // Nothing when the window system gives no native child window.
  static std::unique_ptr<VideoHost> create(QWindow& parent, Procedure procedure);
  virtual ~VideoHost() = default;
  virtual NativeHandle handle() const = 0;
  // Moves and sizes it in the parent's client coordinates (physical pixels),
  // shows or hides it, without activating it or changing its stacking.
  virtual void place(int x, int y, int width, int height, bool shown) = 0;
};

// Raises and activates a window.
void bring_to_foreground(QWindow& window);

bool is_minimized(const QWindow& window);

// Whether any screen meets the rectangle (physical pixels).
bool rect_on_monitor(int x, int y, int width, int height);

// The window system cannot be reached: its error text naming the display
// and the cause (DISPLAY unset, no X server answers there, or the server
// refused the connection, with its reason), else nothing.
ErrorText ui_platform_error();

// Modal message boxes without owner, caption "Vantorel"; without the window
// system the text goes to standard error instead.
void show_error_box(std::string_view text);
void show_information_box(std::string_view text);

// The session-end message as Linux sends it: SIGTERM (logout, a service
// manager's stop), SIGINT (Ctrl+C) and SIGHUP (the terminal or session went
// away). The signal handler only writes a byte to a pipe; the callback runs
// on the UI thread's event loop with the signal's name. The first signal is
// the request to end in order: from then on the signals have their former
// action again, so that a second one ends the program at once, even while
// the UI thread is busy ending. A signal ignored at creation (nohup) stays
// ignored. One watch per process, created and dropped on the UI thread;
// dropping it gives the signals their former action back.
class SessionEndWatch {
 public:
  using Callback = std::function<void(std::string_view signal_name)>;
  static Result<std::unique_ptr<SessionEndWatch>> create(Callback callback);
  virtual ~SessionEndWatch() = default;
};

// The shell's "open" verb on a folder or file: the desktop's opener shows it.
// False when no opener could be started.
bool shell_open(const std::filesystem::path& path);

// A session without a runtime folder ($XDG_RUNTIME_DIR unset, as in a root
// shell or under sudo) gets a private one, "runtime" in the data folder, so
// that neither Qt nor the receiver's libraries warn at start-up. Called
// before the application exists; the receiver inherits it.
void provide_runtime_folder();

// The single-instance guard: an exclusive lock on
// $XDG_RUNTIME_DIR/Vantorel-<name>.lock (the data folder without a runtime
// folder), held while the object lives; the file goes with it.
class InstanceLock {
 public:
  enum class Outcome { Acquired, AlreadyRunning, Failed };
  static InstanceLock acquire(std::string_view name);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  Outcome outcome() const { return outcome_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceLock(Outcome outcome, int fd, std::filesystem::path path);
  Outcome outcome_;
  int fd_;
  std::filesystem::path path_;
};

}  // namespace win
