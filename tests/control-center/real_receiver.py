"""The control center with the real receiver: vantorel from the build's
program folder starts taviro beside it, and senders mirror to it.

The receiver's mDNS needs a multicast-capable interface, so the control
center runs in network namespace "a" (on the test's Xvfb display, whose
socket file is reachable from there) and the senders in "b"."""
import subprocess
import time

from sender.session import pair_and_verify
from sender.client import RtspConnection
from sender.mirror import MirrorConnection, MirrorPackets
from sender.setup import TimingResponder, start_mirroring

RTSP_PORT = 48001  # the HTTP/RTSP port of the control center's "-p 48000"
SLOW = 60  # generous limit for waits that a sanitizer build slows down
READY_COLOUR = 0xC1A55B  # the status colour of "Bereit" and "Bereit für eine neue Verbindung"


def pixel_share(rgb, test):
    """The share of the pixels (rows of RGB bytes) for which test(pixel) holds."""
    pixels = len(rgb) // 3
    return sum(1 for i in range(0, len(rgb), 3) if test(rgb[i:i + 3])) / pixels


def non_black_share(rgb):
    return pixel_share(rgb, lambda pixel: max(pixel) > 48)


class Sender:
    """A sender in namespace "b" that mirrors a stream and stays connected,
    sending POST /feedback every 2 s, until close() hangs up without
    TEARDOWN."""

    def __init__(self, netns_pair, encoded, stream_id=11):
        self.closers = []
        address = netns_pair.address["a"]
        deadline = time.monotonic() + SLOW
        while True:
            try:
                with netns_pair.entered("b"):
                    conn = RtspConnection(address, RTSP_PORT)
                break
            except OSError:
                assert time.monotonic() < deadline, "the receiver never listened"
                time.sleep(0.2)
        self.closers.append(conn.close)
        self.closers.append(conn.keep_alive().stop)
        with netns_pair.entered("b"):
            timing = TimingResponder(host=netns_pair.address["b"])
        self.closers.append(timing.close)
        verify = pair_and_verify(conn)
        key, data_port = start_mirroring(conn, verify, timing.port, stream_id=stream_id)
        data, _ = MirrorPackets(key, stream_id).stream(encoded)
        with netns_pair.entered("b"):
            stream = MirrorConnection(address, data_port)
        self.closers.append(stream.close)
        stream.send(data)

    def close(self):
        for close in reversed(self.closers):
            close()


class RunningCenter:
    """vantorel with the real receiver, ready for a sender."""

    def __init__(self, cc, netns_pair):
        self.cc = cc
        self.process = cc.start_with_receiver(netns_pair)
        self.main = cc.main_window(self.process)
        self.receivers = set(cc.children(self.process.pid))
        assert self.receivers
        cc.wait_for(lambda: cc.colour_pixels(READY_COLOUR) > 20, 'the status "Bereit"')

    def video_host(self):
        """The video host window while it is shown, else None."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "VantorelVideoHost"],
                               env=self.cc.env, capture_output=True, text=True).stdout.split()
        return int(found[0]) if found else None

    def status_width(self):
        """How wide the status line in the ready colour is, in pixels: a
        longer text is wider."""
        window = self.cc.geometry(self.main)
        width = window["width"]
        rgb = self.cc.grab(window["x"], window["y"], width, window["height"])
        wanted = (READY_COLOUR >> 16, (READY_COLOUR >> 8) & 0xFF, READY_COLOUR & 0xFF)
        columns = {(i // 3) % width for i in range(0, len(rgb), 3)
                   if all(abs(rgb[i + k] - wanted[k]) < 12 for k in range(3))}
        return max(columns) - min(columns) + 1 if columns else 0

    def close(self):
        """Closes the main window: the program and its receivers end cleanly."""
        self.receivers |= set(self.cc.children(self.process.pid))
        assert self.cc.close(self.process) == 0
        assert all(self.cc.gone(pid) for pid in self.receivers)
        assert not any(e.startswith("FEHLER") for e in self.cc.log_entries()), self.cc.log()
