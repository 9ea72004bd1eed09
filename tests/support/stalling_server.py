"""A sender's web server that stalls on purpose: the videos under "stall/"
are answered by the kind of server a test names, every other file at once
(from the folder). The kinds: "silent" accepts each request and never
answers it; "trickle" sends its status line and then one byte of a header
every 5 s, never ending its headers; "late" answers each request 14 s late.
"silent-segments" answers the playlists and the first segment, and then no
segment more, as a server that stops answering in the middle of a video.
A stalled request ends with the server's `release()` (the test's end)."""

import http.server
import threading
import time

from support.hls_video import QuietHandler, serve

KINDS = ("silent", "trickle", "late", "silent-segments")
TRICKLE_PAUSE = 5
LATE_BY = 14


def stalls(kind, path):
    """Whether a request of that path stalls on a server of that kind."""
    if not path.startswith("/stall/"):
        return False
    if kind == "silent-segments":
        return path.endswith(".ts") and not path.endswith("00000.ts")
    return True


class StallingServer:
    """The server of one kind for the folder, on the address (in the caller's
    namespace); `stalled` counts the requests it holds or held."""

    def __init__(self, folder, address, kind):
        assert kind in KINDS, kind
        self.released = threading.Event()
        self.stalled = 0
        owner = self

        class Handler(QuietHandler):
            def do_GET(self):
                stalled = stalls(kind, self.path)
                if self.path.startswith("/stall/"):
                    self.path = self.path[len("/stall"):]
                if not stalled:
                    return super().do_GET()
                owner.stalled += 1
                if kind == "late":
                    if not owner.released.wait(LATE_BY):
                        return super().do_GET()
                elif kind == "trickle":
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Trickle: ")
                    while not owner.released.wait(TRICKLE_PAUSE):
                        self.wfile.write(b"x")
                else:
                    owner.released.wait()
                self.close_connection = True

        self.web = serve(folder, address, Handler)
        self.base = f"http://{address}:{self.web.server_address[1]}/"

    def release(self):
        self.released.set()
        self.web.shutdown()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def wait_stalled(server, more_than=0, timeout=30):
    """Waits until the server holds more requests of the receiver's than it
    had held."""
    deadline = time.monotonic() + timeout
    while server.stalled <= more_than and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.stalled > more_than, "the receiver asked the stalling server for nothing more"
