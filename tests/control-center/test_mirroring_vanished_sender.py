"""A sender that goes away without TEARDOWN (a phone leaving the network, a
crashed sender) while the control center shows its picture: the main window
must not go on showing a connection that no longer exists, and the next
sender's picture appears as the first one's did."""
from real_receiver import SLOW, Sender, pixel_share
from receiver.test_taviro import reddish
from sender import mirror
from support.x11 import SINK_STOP_WAIT

CONNECTED = "Verbindung hergestellt: Bild 320 × 240"


def stream(tmp_path, pattern):
    path = tmp_path / f"{pattern}.h264"
    return mirror.EncodedStream("h264", mirror.encode("h264", path, 320, 240, 30, pattern=pattern), 320, 240)


def test_vanished_sender_leaves_the_window_ready_for_the_next(netns_pair, running_center, tmp_path):
    center = running_center
    cc = center.cc
    # "Bereit": the width of a short status text.
    ready_width = center.status_width()
    assert ready_width > 0

    first = Sender(netns_pair, stream(tmp_path, "smpte"), stream_id=11)
    try:
        cc.wait_for_log(CONNECTED, timeout=SLOW)
        cc.wait_for(center.video_host, "the video host")
    finally:
        first.close()
    cc.wait_for_log("Verbindung beendet", timeout=SINK_STOP_WAIT)
    cc.wait_for(lambda: center.video_host() is None, "the video host hidden")
    # "Bereit für eine neue Verbindung" is five times as long as "Bereit".
    cc.wait_for(lambda: center.status_width() > 3 * ready_width, 'the status "Bereit für eine neue Verbindung"')

    # The second sender's picture is red, unlike anything of the first's.
    second = Sender(netns_pair, stream(tmp_path, "red"), stream_id=12)
    try:
        cc.wait_for_log(CONNECTED, count=2, timeout=SLOW)
        host = cc.wait_for(center.video_host, "the video host again")
        area = cc.geometry(host)
        cc.wait_for(lambda: pixel_share(cc.grab(area["x"], area["y"], area["width"], area["height"]), reddish) > 0.25,
                    "the second sender's picture inside the video host", timeout=SLOW)
    finally:
        second.close()
    center.close()
