"""The product's main road with the real programs: vantorel starts the
receiver (taviro beside it in the build's program folder), a sender mirrors
an H.264 stream, and the picture appears inside the main window, where the
user toggles full screen, brings up the tool bar and disconnects."""
import subprocess
import time

from real_receiver import SLOW, Sender, non_black_share
from sender import mirror


def xdotool(cc, *args):
    subprocess.run(["xdotool", *args], env=cc.env, check=True, capture_output=True)


def test_mirrored_picture_in_the_main_window(netns_pair, running_center, full_screen, tmp_path):
    encoded = mirror.EncodedStream(
        "h264", mirror.encode("h264", tmp_path / "bars.h264", 320, 240, 30, pattern="smpte"), 320, 240)
    cc, process, main = running_center.cc, running_center.process, running_center.main
    sender = None
    try:
        sender = Sender(netns_pair, encoded)
        cc.wait_for_log("Verbindung hergestellt: Bild 320 × 240", timeout=SLOW)

        # The video host lies over the video area of the main window, the
        # picture inside it.
        window = cc.geometry(main)
        host = cc.wait_for(running_center.video_host, "the video host")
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
        cc.wait_for_receiver(count=2)
        running_center.receivers |= set(cc.children(process.pid))
        assert len(running_center.receivers) >= 2

        running_center.close()
    finally:
        if sender:
            sender.close()
