"""A sender that goes away without TEARDOWN (a phone leaving the network, a
crashed sender). Embedded, the receiver ends the mirroring as at TEARDOWN
once its last connection is gone, so that the control center stops showing a
session that no longer exists, and the next sender starts a new one;
standalone, the last picture stays.

The real receiver runs in namespace "a" (embedded in a host window under
Xvfb, or by itself), the sender in "b". The waits are long: the watchdog
closes a silent control connection only after 17 s."""
import pytest

from receiver.test_taviro import Receiver, default_receiver_path, mirror_once
from sender import mirror
from support.x11 import SINK_STOP_WAIT as STOP_WAIT, Host, XServer, require_xvfb

# The watchdog acts at the 17th second without feedback.
WATCHDOG_WAIT = 17 + STOP_WAIT
PICTURE = "VANTOREL|FRAME|320|240"
# The video renderer's debug lines.
PIPELINE_STOP = "video_renderer_stop"
RENDERER_MADE = "Initialized GStreamer video renderer"


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    path = tmp_path_factory.mktemp("stream") / "source.h264"
    return mirror.EncodedStream("h264", mirror.encode("h264", path, 320, 240, 10), 320, 240)


@pytest.fixture
def embedded(netns_pair):
    """The receiver as the control center runs it, in a host window."""
    require_xvfb()
    server = XServer()
    host = Host(server.display, 320, 240)
    receiver = Receiver(netns_pair, "-d", program=default_receiver_path(),
                        env={"VANTOREL_EMBEDDED": "1", "VANTOREL_HWND": str(host.xid), "DISPLAY": server.display})
    assert receiver.wait_for("VANTOREL|READY")
    yield receiver
    try:
        assert receiver.stop() == 0
    finally:
        host.close()
        server.stop()


def mirror_connection_lost(receiver, end_stream, wait):
    """A session hook: only the mirror data connection ends; the control
    connection stays open until the receiver closes it, after the loss was
    logged."""
    def lose(conn, stream):
        mark = len(receiver.lines)
        end_stream(stream)
        assert receiver.wait_for("VANTOREL|IDLE", timeout=wait, since=mark)
        assert receiver.line_index("lost connection with client", mark) < receiver.line_index("VANTOREL|IDLE", mark)
    return lose


ENDINGS = {
    # The sender closes both connections: mirror_once hangs up without TEARDOWN.
    "both-connections-closed": (lambda receiver: None, True),
    # The mirror connection closes and the control connection falls silent:
    # the watchdog closes it.
    "mirror-closed-then-watchdog": (
        lambda receiver: mirror_connection_lost(receiver, lambda stream: stream.close(), WATCHDOG_WAIT), False),
    # A reset mirror connection restarts the server, which closes the rest.
    "mirror-reset": (lambda receiver: mirror_connection_lost(receiver, lambda stream: stream.reset(), STOP_WAIT),
                     True),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_embedded_session_lost_without_teardown_ends_and_the_next_starts(embedded, netns_pair, encoded, ending):
    hook, keep_alive = ENDINGS[ending]
    mark = len(embedded.lines)
    mirror_once(netns_pair, embedded, encoded, stream_id=5, while_mirroring=hook(embedded), decoded=PICTURE,
                keep_alive=keep_alive)
    # The pipeline stops as at TEARDOWN of the mirror stream.
    assert embedded.wait_for("VANTOREL|IDLE", timeout=STOP_WAIT, since=mark)
    assert any(PIPELINE_STOP in line for line in embedded.lines[mark:])
    # As after TEARDOWN, the main loop's rebuild follows, which closes what
    # connected meanwhile; the next sender comes once the new pipeline is made.
    assert embedded.wait_for(RENDERER_MADE, timeout=STOP_WAIT,
                             since=embedded.line_index("VANTOREL|IDLE", mark))

    # The next sender's first frame starts a new session: mirror_once waits
    # for its picture line.
    mirror_once(netns_pair, embedded, encoded, stream_id=6, decoded=PICTURE, keep_alive=True)


def test_standalone_keeps_the_last_picture_of_a_vanished_sender(netns_pair, encoded):
    receiver = Receiver(netns_pair, "-d", program=default_receiver_path())
    try:
        mark = len(receiver.lines)
        mirror_once(netns_pair, receiver, encoded, stream_id=5, keep_alive=True)
        # The decision falls before the server logs the closed connection.
        assert receiver.wait_for("Connection closed on socket", timeout=STOP_WAIT, since=mark)
        assert not any(PIPELINE_STOP in line for line in receiver.lines[mark:])
    finally:
        assert receiver.stop() == 0


def test_embedded_stop_during_a_session_leaves_the_pipeline_to_the_clean_up(embedded, netns_pair, encoded):
    """The control center restarts or closes the receiver: no IDLE from the
    connections that the shut-down closes (the control center would show
    "ready" while the receiver restarts)."""
    def stop(conn, stream):
        mark = len(embedded.lines)
        embedded.proc.stdin.write("STOP\n")
        embedded.proc.stdin.flush()
        assert embedded.wait(STOP_WAIT) == 0
        assert "Stopping RAOP Server..." in embedded.lines[mark:]
        assert "VANTOREL|IDLE" not in embedded.lines[mark:]

    mirror_once(netns_pair, embedded, encoded, stream_id=5, while_mirroring=stop, decoded=PICTURE, keep_alive=True)
