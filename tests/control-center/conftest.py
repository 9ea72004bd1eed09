"""Shared fixtures of the control center's process tests: an Xvfb display,
private data, config and runtime folders, and a driver for the program."""
import configparser
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from receiver.conftest import netns_pair  # noqa: F401 (a fixture)
from real_receiver import SLOW, RunningCenter
from support import update_packages
from support.x11 import stop_x_server

BIN_DIR = os.environ.get("VANTOREL_BIN_DIR", "")
PROGRAM = os.path.join(BIN_DIR, "vantorel")
# Full stacks, so that the suppressions of Qt's own leaks (compiled into the
# sanitizer build's programs, see cmake/sanitizer_options.cpp) match; a real
# receiver beside the program is too slow for its sessions with them.
LSAN_FULL_STACKS = "fast_unwind_on_malloc=0"
LSAN_SHORT_STACKS = "fast_unwind_on_malloc=1"
FAKE_RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_receiver.py")
RECEIVER_START = "AirPlay-Empfänger startet: "


@pytest.fixture(scope="module")
def display():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    assert number, "Xvfb did not start"
    x11 = X11(f":{number}")
    x11.map_keys(GERMAN_LETTERS)
    x11.disconnect()
    yield f":{number}"
    stop_x_server(server)


# What the tests type beyond the ASCII letters of the bare server's keyboard
# map, lower and upper case on one key.
GERMAN_LETTERS = [("adiaeresis", "Adiaeresis"), ("odiaeresis", "Odiaeresis"), ("udiaeresis", "Udiaeresis"),
                  ("ssharp", "ssharp")]


class X11:
    """Sends a window manager's close request, which xdotool cannot."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        pass

    Event._fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    def __init__(self, name):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(name.encode())
        assert self.dpy, f"cannot open {name}"

    def map_keys(self, keys):
        """Puts each (lower, upper) pair of key symbols on a free key of the
        keyboard map. xdotool types a symbol that the map lacks on a key that
        it maps only for that moment; a busy program reads the key after the
        map was put back and loses the character."""
        lib, dpy = self.lib, self.dpy
        lib.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        lib.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        lib.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        lib.XStringToKeysym.restype = ctypes.c_ulong
        lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lowest, highest, per_key = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        lib.XDisplayKeycodes(dpy, ctypes.byref(lowest), ctypes.byref(highest))
        count = highest.value - lowest.value + 1
        table = lib.XGetKeyboardMapping(dpy, lowest.value, count, ctypes.byref(per_key))
        free = [lowest.value + i for i in range(count)
                if not any(table[i * per_key.value + j] for j in range(per_key.value))]
        lib.XFree(table)
        assert len(free) >= len(keys), "no free keys in the keyboard map"
        for code, pair in zip(reversed(free), keys):
            symbols = (ctypes.c_ulong * 2)(*(lib.XStringToKeysym(name.encode()) for name in pair))
            lib.XChangeKeyboardMapping(dpy, code, 2, symbols, 1)
        lib.XSync(dpy, 0)

    def close_window(self, window):
        event = X11.Event()
        message = event.xclient
        message.type = 33  # ClientMessage
        message.window = window
        message.message_type = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        message.format = 32
        message.data[0] = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        message.data[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.dpy)

    def disconnect(self):
        self.lib.XCloseDisplay(self.dpy)


class WindowStateKeeper:
    """The window-state part of a window manager, which the bare Xvfb lacks.
    A program asks for a state of its window (full screen, kept above the
    others, ...) by a _NET_WM_STATE client message to the root window; every
    such request is recorded, and one to add or remove the full-screen state
    is carried out by covering the screen with the window and putting its
    placement back."""

    def __init__(self, display, width=1280, height=800):
        self.x = X11(display)
        lib = self.x.lib
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_uint, ctypes.c_uint]
        lib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        lib.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        lib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.size = (width, height)
        self.state = lib.XInternAtom(self.x.dpy, b"_NET_WM_STATE", 0)
        # Looked up here: the display connection is the thread's once it runs.
        self.atoms = {name: lib.XInternAtom(self.x.dpy, name.encode(), 0)
                      for name in ("_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE")}
        self.full = self.atoms["_NET_WM_STATE_FULLSCREEN"]
        self.saved = {}
        self.requests = []  # full-screen requests: (window, True for full screen)
        self.state_requests = []  # every request: (window, action 0 remove 1 add 2 toggle, atom, atom)
        lib.XSelectInput(self.x.dpy, lib.XDefaultRootWindow(self.x.dpy), 1 << 17)  # StructureNotifyMask
        lib.XFlush(self.x.dpy)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        lib, dpy = self.x.lib, self.x.dpy
        event = X11.Event()
        while self.running:
            if not lib.XPending(dpy):
                time.sleep(0.02)
                continue
            lib.XNextEvent(dpy, ctypes.byref(event))
            message = event.xclient
            if message.type != 33 or message.message_type != self.state:
                continue
            self.state_requests.append((message.window, *message.data[0:3]))
            if self.full not in message.data[1:3]:
                continue
            window = message.window
            full = {0: False, 1: True}.get(message.data[0], window not in self.saved)
            self.requests.append((window, full))
            if full and window not in self.saved:
                self.saved[window] = self._geometry(window)
                lib.XMoveResizeWindow(dpy, window, 0, 0, *self.size)
                atoms = (ctypes.c_ulong * 1)(self.full)
                lib.XChangeProperty(dpy, window, self.state, 4, 32, 0, atoms, 1)  # XA_ATOM, replace
            elif not full and window in self.saved:
                lib.XMoveResizeWindow(dpy, window, *self.saved.pop(window))
                lib.XDeleteProperty(dpy, window, self.state)
            lib.XFlush(dpy)

    def asked_to_add(self, window, state):
        """Whether the program asked to add the state (e.g. "_NET_WM_STATE_ABOVE") to the window."""
        atom = self.atoms[state]
        return any(w == window and action == 1 and atom in atoms for w, action, *atoms in self.state_requests)

    def _geometry(self, window):
        root, x, y, width, height, border, depth = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint(),
                                                    ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint())
        self.x.lib.XGetGeometry(self.x.dpy, window, *(ctypes.byref(v) for v in
                                                      (root, x, y, width, height, border, depth)))
        return x.value, y.value, width.value, height.value

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.x.disconnect()


class ControlCenter:
    """Runs vantorel from a program folder of the test's own: a copy of the
    built program with the fake receiver beside it as "taviro" (so that no
    test starts a real receiver on the host's network), or, given
    `program_folder`, the programs in that folder."""

    def __init__(self, root, display, program_folder=None):
        self.root = root
        self.display = display
        self.env = dict(os.environ)
        for name in ("local", "config", "data", "run"):
            os.makedirs(os.path.join(root, name), mode=0o700, exist_ok=True)
        # An offscreen platform in the environment shows that the program
        # chooses X11 itself.
        self.env.update(LOCALAPPDATA=os.path.join(root, "local"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                        XDG_DATA_HOME=os.path.join(root, "data"), XDG_RUNTIME_DIR=os.path.join(root, "run"),
                        DISPLAY=display, QT_QPA_PLATFORM="offscreen",
                        LSAN_OPTIONS=LSAN_FULL_STACKS)
        for name in ("VANTOREL_PIN", "FAKE_RECEIVER_SCENARIO", "FAKE_RECEIVER_SNAPSHOT"):
            self.env.pop(name, None)
        self.record_path = os.path.join(root, "receiver-record.jsonl")
        self.env["FAKE_RECEIVER_RECORD"] = self.record_path
        self.started = []
        self.program_folder = program_folder or os.path.join(root, "program")
        self.program = os.path.join(self.program_folder, "vantorel")
        if program_folder is None:
            os.makedirs(self.program_folder)
            shutil.copy2(PROGRAM, self.program)
            self.install_receiver("taviro")
        self.x11 = X11(display)
        # Without the flag a start would show the first-run wizard.
        self.write_settings("")

    def finish(self):
        """Ends every program this driver started and every receiver they started."""
        for process in self.started:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.kill_receivers()
        self.x11.disconnect()

    # The fake receiver.

    def install_receiver(self, name):
        shutil.copy(FAKE_RECEIVER, os.path.join(self.program_folder, name))

    def remove_receiver(self, name):
        os.remove(os.path.join(self.program_folder, name))

    def scenario(self, *names):
        """The fake's scenario for its first, second, ... start."""
        self.env["FAKE_RECEIVER_SCENARIO"] = ",".join(names)

    def records(self, event=None):
        try:
            with open(self.record_path, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [e for e in entries if event is None or e["event"] == event]

    def starts(self):
        return self.records("start")

    def commands(self, pid):
        """The lines the receiver with this pid got on its standard input."""
        return [e["line"] for e in self.records("stdin") if e["pid"] == pid]

    def wait_for_start(self, count=1, timeout=20):
        return self.wait_for(lambda: len(self.starts()) >= count and self.starts()[count - 1],
                             f"receiver start {count}", timeout)

    def receiver_pids(self):
        return [e["pid"] for e in self.records() if e["event"] in ("start", "child")]

    # True when the process has ended (a zombie that nobody reaps has ended too).
    gone = staticmethod(update_packages.gone)

    @staticmethod
    def children(pid):
        """The ids of the processes whose parent is pid."""
        return ControlCenter._processes(lambda fields: int(fields[1]) == pid)

    @staticmethod
    def group(pgid):
        """The ids of the processes in the process group."""
        return ControlCenter._processes(lambda fields: int(fields[2]) == pgid)

    @staticmethod
    def _processes(condition):
        """The ids of the live processes whose /proc stat fields after the name meet the condition."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except (FileNotFoundError, ProcessLookupError):
                    continue
                if fields[0] not in ("Z", "X") and condition(fields):
                    found.append(int(entry))
        return found

    def kill_receivers(self):
        for pid in self.receiver_pids():
            if not self.gone(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    # The log.

    def log_entries(self):
        """The log's entries without their time stamps (an entry may span lines)."""
        if not os.path.exists(self.log_path):
            return []
        entries = re.split(r"(?:^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}  ", self.log())[1:]
        return [entry.rstrip("\n") for entry in entries]

    def wait_for_log(self, text, timeout=20, count=1):
        """Waits for `count` log entries that start with text; returns them."""
        def found():
            entries = [e for e in self.log_entries() if e.startswith(text)]
            return entries if len(entries) >= count else None
        try:
            return self.wait_for(found, f"the log entry {text!r}", timeout)
        except AssertionError as missing:
            raise AssertionError(f"{missing}; the log ends with {self.log_entries()[-12:]}") from None

    def log_time(self, text):
        """The time stamp of the first log entry that starts with text, in seconds."""
        match = re.search(r"^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d{3})  " + re.escape(text), self.log(), re.M)
        assert match, f"no log entry {text!r}"
        hours, minutes, seconds = match.groups()
        return int(hours) * 3600 + int(minutes) * 60 + float(seconds)

    @property
    def data(self):
        return os.path.join(self.root, "local", "Vantorel")

    @property
    def log_path(self):
        return os.path.join(self.data, "logs", "vantorel.log")

    @property
    def settings_path(self):
        return os.path.join(self.data, "settings.ini")

    def log(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()

    def settings(self):
        """settings.ini as it is now."""
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.settings_path, encoding="utf-8")
        return parser

    def write_settings(self, text, wizard_done=True):
        """Writes settings.ini; `wizard_done` adds the flag that keeps the first-run wizard away."""
        os.makedirs(self.data, exist_ok=True)
        with open(self.settings_path, "w", encoding="utf-8") as f:
            f.write(("[ui]\nonboardingDone=true\n" if wizard_done else "") + text)

    def start(self, *args, env=None, prefix=()):
        """Starts the program; `prefix` runs it through another command (e.g. into a namespace)."""
        # The session's signals act as a desktop session leaves them, even
        # where the test runner was started with some of them ignored.
        process = subprocess.Popen([*prefix, "/usr/bin/env", "--default-signal=HUP,INT,TERM", self.program, *args],
                                   env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.started.append(process)
        return process

    def start_with_receiver(self, netns_pair):
        """Starts the program in namespace "a" of the pair, where the real
        receiver's mDNS finds a multicast-capable interface, and waits until
        the receiver is ready."""
        process = self.start(prefix=netns_pair.command("a", []), env=dict(self.env, LSAN_OPTIONS=LSAN_SHORT_STACKS))
        self.main_window(process)
        self.wait_for_receiver()
        return process

    def wait_for_receiver(self, count=1):
        """Waits for the count-th receiver start and its READY, after which
        the stored mute state is sent and answered."""
        self.wait_for_log(RECEIVER_START, timeout=SLOW, count=count)
        self.wait_for_log("Ton an", timeout=SLOW, count=count)

    def windows(self, process):
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(process.pid), "--name", "."],
                               env=self.env, capture_output=True, text=True)
        return [int(w) for w in found.stdout.split()]

    def geometry(self, window):
        info = subprocess.run(["xwininfo", "-id", str(window)], env=self.env, capture_output=True, text=True).stdout
        value = {key: int(re.search(rf"{label}:\s+(-?\d+)", info).group(1))
                 for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                                    ("width", "Width"), ("height", "Height"))}
        return value

    def xprop(self, window, name):
        return subprocess.run(["xprop", "-id", str(window), name], env=self.env, capture_output=True,
                              text=True).stdout.strip()

    def move(self, window, x, y):
        subprocess.run(["xdotool", "windowmove", str(window), str(x), str(y)], env=self.env, check=True)

    def wait_for(self, condition, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")

    def main_window(self, process):
        """The main window: the program's visible window that is on screen
        and neither the 200 x 56 tool bar nor the video host inside it."""
        def find():
            for window in self.windows(process):
                g = self.geometry(window)
                if ((g["width"], g["height"]) != (200, 56) and g["x"] > -1000
                        and "VantorelVideoHost" not in self.xprop(window, "WM_CLASS")):
                    return window
            return None
        return self.wait_for(find, "the main window")

    def toolbar(self, process):
        """The 200 x 56 tool bar window, on screen or parked."""
        def find():
            return next((w for w in self.windows(process)
                         if (self.geometry(w)["width"], self.geometry(w)["height"]) == (200, 56)), None)
        return self.wait_for(find, "the tool bar")

    def box(self, process):
        """The message box, the process's only window, as it waits for the user."""
        return self.wait_for(lambda: self.windows(process), "the message box")[0]

    def answer_box(self, process):
        """Presses Return in the box until the program ends, as the box may
        take the keyboard only a moment after it appeared."""
        window = self.box(process)
        deadline = time.monotonic() + 20
        while process.poll() is None and time.monotonic() < deadline:
            subprocess.run(["xdotool", "windowfocus", str(window)], env=self.env)
            subprocess.run(["xdotool", "key", "Return"], env=self.env)
            time.sleep(0.3)
        return process.wait(5)

    def close(self, process):
        self.x11.close_window(self.main_window(process))
        return process.wait(20)

    def colour_pixels(self, rgb, tolerance=12):
        """How many pixels of the screen have about this colour (0xRRGGBB)."""
        screen = self.screenshot_rgb()
        r, g, b = rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF
        return sum(1 for i in range(0, len(screen), 3)
                   if abs(screen[i] - r) < tolerance and abs(screen[i + 1] - g) < tolerance
                   and abs(screen[i + 2] - b) < tolerance)

    def grab(self, x=0, y=0, width=1280, height=800, output=("-f", "rawvideo", "-pix_fmt", "rgb24", "-")):
        """A part of the screen, as rows of RGB bytes unless another output is given."""
        return subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                               f"{width}x{height}", "-i", f"{self.display}+{x},{y}", "-frames:v", "1", *output],
                              capture_output=True, check=True).stdout

    def screenshot_rgb(self):
        """The whole screen as rows of RGB bytes (1280 x 800)."""
        raw = self.grab()
        assert len(raw) == 1280 * 800 * 3
        return raw


@pytest.fixture
def centers(tmp_path, display):
    """Makes control centers, each with folders of its own under the test's
    folder; whatever they started is ended with the test."""
    made = []

    def make(name="", program_folder=None):
        made.append(ControlCenter(str(tmp_path / name), display, program_folder))
        return made[-1]
    yield make
    for cc in made:
        cc.finish()


@pytest.fixture
def center(centers):
    return centers()


@pytest.fixture(scope="session")
def gstreamer_registry(tmp_path_factory):
    """A GStreamer registry of this machine's plugins, scanned once."""
    path = tmp_path_factory.mktemp("gstreamer") / "registry.bin"
    subprocess.run(["gst-inspect-1.0"], env=dict(os.environ, GST_REGISTRY_1_0=str(path)), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return path


@pytest.fixture
def real_center(centers, gstreamer_registry):
    """A control center that runs the build's own programs, the real receiver
    among them, past the first-run wizard. Its data folder holds the registry
    that an earlier run would have left, so that the receiver does not scan
    every plugin again within its start limit while other tests load the
    machine."""
    cc = centers("center", program_folder=BIN_DIR)
    cc.write_settings("", wizard_done=True)
    shutil.copy(gstreamer_registry, os.path.join(cc.data, "gstreamer-registry.bin"))
    # The GL sink's driver is unloaded before the receiver exits, so what it
    # keeps would show as leaks without a module to suppress them by.
    cc.env["ASAN_OPTIONS"] = "detect_leaks=0"
    return cc


@pytest.fixture
def window_states(display):
    """Records the window-state requests on the test's display and carries
    out the full-screen ones."""
    keeper = WindowStateKeeper(display)
    yield keeper
    keeper.stop()


@pytest.fixture
def full_screen(window_states):
    """Carries out full-screen requests on the test's display."""
    return window_states


@pytest.fixture
def running_center(real_center, netns_pair):  # noqa: F811 (the imported fixture)
    """vantorel with the real receiver in namespace "a", showing "Bereit"."""
    return RunningCenter(real_center, netns_pair)
