"""A screenshot end to end with the real programs: a sender mirrors a still
H.264 picture (every colour) to vantorel's receiver, the user saves it with
the tool bar's button and the save dialog, and the PNG holds the picture the
sender sent."""
import subprocess

from real_receiver import SLOW, Sender
from screenshot_driver import ScreenshotUser, png_pixels
from sender import mirror

WIDTH, HEIGHT = 320, 240


def decoded_last_frame(encoded_path, tmp_path):
    """The stream's last frame as RGB rows, decoded by GStreamer."""
    raw = tmp_path / "frames.rgb"
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={encoded_path}", "!", "h264parse", "!",
                    "avdec_h264", "!", "videoconvert", "!", f"video/x-raw,format=RGB,width={WIDTH},height={HEIGHT}",
                    "!", "filesink", f"location={raw}"], check=True, capture_output=True, timeout=120)
    frames = raw.read_bytes()
    size = WIDTH * HEIGHT * 3
    assert frames and len(frames) % size == 0
    return frames[-size:]


def test_mirrored_picture_saved_as_png(netns_pair, running_center, tmp_path):
    path = tmp_path / "colors.h264"
    encoded = mirror.EncodedStream("h264", mirror.encode("h264", path, WIDTH, HEIGHT, 30, pattern="colors"),
                                   WIDTH, HEIGHT)
    cc = running_center.cc
    user = ScreenshotUser(cc, running_center.process, running_center.main)
    sender = None
    try:
        sender = Sender(netns_pair, encoded)
        cc.wait_for_log(f"Verbindung hergestellt: Bild {WIDTH} × {HEIGHT}", timeout=SLOW)
        cc.wait_for(running_center.video_host, "the video host")

        target = tmp_path / "shots" / "colors.png"
        target.parent.mkdir()
        user.press_button()
        user.save_as(str(target.with_suffix("")))
        cc.wait_for_log(f"Screenshot gespeichert: {target}", timeout=SLOW)

        width, height, pixels = png_pixels(target)
        assert (width, height) == (WIDTH, HEIGHT)
        sent = decoded_last_frame(path, tmp_path)
        # The receiver converts to RGB on its own: colours may differ a little.
        differences = [abs(a - b) for a, b in zip(pixels, sent)]
        assert sum(differences) / len(differences) < 2
        assert max(differences) <= 24
        assert sorted(p.name for p in target.parent.iterdir()) == ["colors.png"]
        assert user.ppm_files() == []
        running_center.close()
    finally:
        if sender:
            sender.close()
