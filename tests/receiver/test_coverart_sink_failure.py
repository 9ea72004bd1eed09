"""Cover art ("-ca") in a music session to a receiver under Xvfb, when the
video sink cannot show: its window closed (the window manager's "delete"
message), or covers whose decoder keeps failing. A closed window dropped the
sender as if the mirror window had been closed, and every error of the cover
pipeline restarted it, without a bound; each restart opens the sink's output
anew. Now the sink's failure turns the cover display off for the session
with one warning naming it, the pipeline restarts a few times in a row at
most, and the music session goes on."""

import ctypes
import ctypes.util
import time

from sender.music import cover_picture, flat_picture, track
from support.receiver_process import cover_art_session

DECODER_FAILED = "cover art not shown: the decoder failed on it; the next cover is shown"
TURNED_OFF = "covers are not shown for the rest of this session"
# Three components whose second one is sampled more often than the first
# vertically: jpegdec fails on it.
BAD_LAYOUT = flat_picture(64, 64, 3, sampling=[0x11, 0x12, 0x11])


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def xlib():
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def close_window(display_name, title, timeout=20):
    """Sends the window manager's "delete" message to the top-level window
    of that title once it is there."""
    x = xlib()
    display = x.XOpenDisplay(display_name.encode())
    assert display
    try:
        root = x.XDefaultRootWindow(display)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            parent, root_back, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
            children = ctypes.POINTER(ctypes.c_ulong)()
            x.XQueryTree(display, root, ctypes.byref(root_back), ctypes.byref(parent), ctypes.byref(children),
                         ctypes.byref(count))
            for window in (children[i] for i in range(count.value)):
                name = ctypes.c_char_p()
                if x.XFetchName(display, window, ctypes.byref(name)) and name.value == title.encode():
                    event = XClientMessageEvent(type=33, send_event=1, display=display, window=window,
                                                message_type=x.XInternAtom(display, b"WM_PROTOCOLS", 0), format=32)
                    event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
                    x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
                    x.XFlush(display)
                    return
            time.sleep(0.2)
        raise AssertionError(f"no window {title!r}")
    finally:
        x.XCloseDisplay(display)


def session_goes_on(receiver, music, title):
    mark = len(receiver.lines)
    music.metadata(track(title, "Artist A"))
    assert receiver.wait_for(f"Title: {title}", since=mark)


def test_a_closed_cover_window_turns_covers_off_with_one_warning(netns_pair, tmp_path):
    normal = cover_picture(tmp_path / "red.jpg", 64, 48, pattern="red")
    with cover_art_session(netns_pair, embedded=False) as (receiver, music):
        mark = len(receiver.lines)
        music.coverart(normal)
        close_window(receiver.env["DISPLAY"], "Testbox")
        assert receiver.wait_for(TURNED_OFF, since=mark)
        for i, picture in enumerate([normal, BAD_LAYOUT, normal]):
            music.coverart(picture)
            session_goes_on(receiver, music, f"song {i}")
        lines = receiver.lines[mark:]
    turned_off = [line for line in lines if TURNED_OFF in line]
    assert len(turned_off) == 1 and "Output window was closed" in turned_off[0], turned_off
    assert not any(DECODER_FAILED in line for line in lines)
    assert not any("lost connection" in line for line in receiver.lines)


def test_covers_the_decoder_keeps_failing_on_restart_it_a_few_times_in_a_row(netns_pair, tmp_path):
    normal = cover_picture(tmp_path / "red.jpg", 64, 48, pattern="red")
    with cover_art_session(netns_pair) as (receiver, music):
        mark = len(receiver.lines)
        for i in range(3):
            failure = len(receiver.lines)
            music.coverart(BAD_LAYOUT)
            assert receiver.wait_for(DECODER_FAILED, since=failure)
        music.coverart(BAD_LAYOUT)
        assert receiver.wait_for("the decoder failed on 4 covers in a row", since=mark)
        for i, picture in enumerate([BAD_LAYOUT, normal]):
            music.coverart(picture)
            session_goes_on(receiver, music, f"song {i}")
        lines = receiver.lines[mark:]
    assert sum(DECODER_FAILED in line for line in lines) == 3
    assert sum(TURNED_OFF in line for line in lines) == 1
    assert not any("VANTOREL|FRAME" in line for line in lines)
    assert not any("lost connection" in line for line in receiver.lines)
