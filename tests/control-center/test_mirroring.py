"""The product's main road with the real programs: vantorel starts the
receiver (taviro beside it in the build's program folder), a sender mirrors
an H.264 stream, and the picture appears inside the main window, where the
user toggles full screen, brings up the tool bar and disconnects.

The receiver's mDNS needs a multicast-capable interface, so the control
center runs in network namespace "a" (on the test's Xvfb display, whose
socket file is reachable from there) and the sender in "b"."""
import os
import subprocess
import time

from receiver.conftest import netns_pair  # noqa: F401 (a fixture)
from sender.session import pair_and_verify
from sender import mirror
from sender.client import RtspConnection
from sender.mirror import MirrorConnection, MirrorPackets
from sender.setup import TimingResponder, start_mirroring

RTSP_PORT = 48001  # the HTTP/RTSP port of the control center's "-p 48000"
START_LINE = "AirPlay-Empfänger startet: "
SLOW = 60  # generous limit for waits that a sanitizer build slows down


def children(pid):
    """The ids of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


def xdotool(cc, *args):
    subprocess.run(["xdotool", *args], env=cc.env, check=True, capture_output=True)


def non_black_share(rgb):
    pixels = len(rgb) // 3
    return sum(1 for i in range(0, len(rgb), 3) if max(rgb[i:i + 3]) > 48) / pixels


class Sender:
    """A sender in namespace "b" that mirrors a stream and stays connected."""

    def __init__(self, netns_pair, encoded):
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
        with netns_pair.entered("b"):
            timing = TimingResponder(host=netns_pair.address["b"])
        self.closers.append(timing.close)
        verify = pair_and_verify(conn)
        key, data_port = start_mirroring(conn, verify, timing.port, stream_id=11)
        data, _ = MirrorPackets(key, 11).stream(encoded)
        with netns_pair.entered("b"):
            stream = MirrorConnection(address, data_port)
        self.closers.append(stream.close)
        stream.send(data)

    def close(self):
        for close in reversed(self.closers):
            close()


def test_mirrored_picture_in_the_main_window(netns_pair, centers, full_screen, tmp_path):
    encoded = mirror.EncodedStream(
        "h264", mirror.encode("h264", tmp_path / "bars.h264", 320, 240, 30, pattern="smpte"), 320, 240)
    cc = centers("center", program_folder=os.environ["VANTOREL_BIN_DIR"])
    cc.write_settings("", wizard_done=True)
    # The GL sink's driver is unloaded before the receiver exits, so what it
    # keeps would show as leaks without a module to suppress them by.
    cc.env["ASAN_OPTIONS"] = "detect_leaks=0"
    sender = None
    process = cc.start(prefix=netns_pair.command("a", []))
    try:
        main = cc.main_window(process)
        cc.wait_for_log(START_LINE, timeout=SLOW)
        # READY: the stored mute state is sent and answered.
        cc.wait_for_log("Ton an", timeout=SLOW)
        receivers = set(children(process.pid))
        assert receivers
        cc.wait_for(lambda: cc.colour_pixels(0xC1A55B) > 20, 'the status "Bereit"')

        sender = Sender(netns_pair, encoded)
        cc.wait_for_log("Verbindung hergestellt: Bild 320 × 240", timeout=SLOW)

        # The video host lies over the video area of the main window, the
        # picture inside it.
        window = cc.geometry(main)
        host = int(cc.wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--class", "VantorelVideoHost"], env=cc.env,
            capture_output=True, text=True).stdout.split(), "the video host")[0])
        area = cc.geometry(host)
        assert window["x"] <= area["x"] and area["x"] + area["width"] <= window["x"] + window["width"]
        assert window["y"] <= area["y"] and area["y"] + area["height"] <= window["y"] + window["height"]
        assert area["width"] > window["width"] // 2 and area["height"] > window["height"] // 3
        cc.wait_for(lambda: non_black_share(cc.grab(area["x"], area["y"], area["width"], area["height"])) > 0.25,
                    "the picture inside the video host", timeout=SLOW)
        cc.grab(window["x"], window["y"], window["width"], window["height"],
                output=(str(tmp_path / "main-window.png"),))

        # Full screen by a double-click on the picture, back by F11; the
        # video host follows the main window.
        screen = {"x": 0, "y": 0, "width": 1280, "height": 800}
        middle = (str(area["x"] + area["width"] // 2), str(area["y"] + area["height"] // 2))
        xdotool(cc, "mousemove", *middle)
        xdotool(cc, "click", "--repeat", "2", "--delay", "80", "1")
        cc.wait_for(lambda: cc.geometry(main) == screen, "full screen")
        cc.wait_for(lambda: cc.geometry(host) == screen, "the video host over the whole screen")
        xdotool(cc, "mousemove", *middle)
        xdotool(cc, "key", "F11")
        cc.wait_for(lambda: cc.geometry(main) == window, "the window back in place")
        cc.wait_for(lambda: cc.geometry(host) == area, "the video host back in place")

        # The tool bar is parked once the pointer rests; moving it inside the
        # window brings the tool bar back to the window's bottom.
        toolbar = cc.toolbar(process)
        cc.wait_for(lambda: cc.geometry(toolbar)["x"] < -1000, "the tool bar parked")
        expected = {"x": window["x"] + window["width"] // 2 - 100,
                    "y": window["y"] + window["height"] - 56 - 24, "width": 200, "height": 56}
        for step in range(3):
            xdotool(cc, "mousemove", str(window["x"] + 100 + step * 20), str(window["y"] + 100))
            time.sleep(0.15)
        cc.wait_for(lambda: cc.geometry(toolbar) == expected, "the tool bar over the picture")

        # "Verbindung trennen" restarts the receiver.
        xdotool(cc, "mousemove", str(expected["x"] + 172), str(expected["y"] + 28))
        xdotool(cc, "click", "1")
        cc.wait_for_log(START_LINE, count=2, timeout=SLOW)
        cc.wait_for_log("Ton an", count=2, timeout=SLOW)
        receivers |= set(children(process.pid))
        assert len(receivers) >= 2

        assert cc.close(process) == 0
        assert all(cc.gone(pid) for pid in receivers)
        assert not any(e.startswith("FEHLER") for e in cc.log_entries()), cc.log()
    finally:
        if sender:
            sender.close()
