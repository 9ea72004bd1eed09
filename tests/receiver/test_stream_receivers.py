"""The receivers that a sender's control connection owns in the real receiver
program: the timing client, the mirror receiver and the audio receiver. One
that cannot open its port ends the connection after SETUP's answer, and the
next sender is served once the port is free; an AirPlay video connection stops
all three; a full TEARDOWN destroys the mirror receiver and resets the video.

The receiver runs in namespace "a" on the ports 47000 to 47002: the timing
client on UDP 47000, the audio receiver on UDP 47001 and 47002, the mirror
receiver on TCP 47000. The sender runs in "b"."""

import contextlib
import plistlib
import socket

import pytest

from sender import mirror
from sender.audio import AudioSender
from sender.client import BINARY_PLIST
from sender.hls import HlsSender
from sender.mirror import MirrorConnection, MirrorPackets
from sender.session import pair_and_verify
from sender.setup import TimingResponder, key_setup, key_setup_body, mirror_setup
from support.receiver_process import RTSP_PORT, Receiver, default_receiver_path, wait_port

TIMING = (socket.SOCK_DGRAM, 47000)
AUDIO_CONTROL = (socket.SOCK_DGRAM, 47001)
AUDIO_DATA = (socket.SOCK_DGRAM, 47002)
MIRROR = (socket.SOCK_STREAM, 47000)
STREAM_ID = 3


@pytest.fixture
def receiver(netns_pair):
    """The receiver with debug output and HLS support (AirPlay video
    connections are typed only with it)."""
    started = Receiver(netns_pair, "-d", "-hls", program=default_receiver_path())
    wait_port(netns_pair).close()
    yield started
    assert started.stop() == 0


def hold(netns_pair, port):
    """Another program's socket on one of the receiver's ports, bound without
    SO_REUSEADDR so that the receiver cannot share it."""
    kind, number = port
    with netns_pair.entered("a"):
        sock = socket.socket(socket.AF_INET, kind)
    try:
        sock.bind(("0.0.0.0", number))
        if kind == socket.SOCK_STREAM:
            sock.listen(1)
    except OSError:
        sock.close()
        raise
    return sock


def in_use(netns_pair, port):
    """Whether the receiver holds the port: a UDP port that cannot be bound, a
    TCP port that accepts connections (a closed stream connection may leave
    the port unbindable for a while without anyone listening)."""
    kind, number = port
    if kind == socket.SOCK_STREAM:
        with netns_pair.entered("b"):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(5)
        try:
            probe.connect((netns_pair.address["a"], number))
            return True
        except ConnectionRefusedError:
            return False
        finally:
            probe.close()
    try:
        hold(netns_pair, port).close()
        return False
    except OSError:
        return True


class Sender:
    """A paired sender's parts in namespace "b": the control connection, its
    timing responder and audio sender, and, once set up, the mirror key and
    data port. With keep_alive it sends POST /feedback every 2 s until
    stop_feedback() or close()."""

    def __init__(self, netns_pair, keep_alive=True):
        self.conn = wait_port(netns_pair)
        with netns_pair.entered("b"):
            self.timing = TimingResponder(host=netns_pair.address["b"])
            self.audio = AudioSender(host=netns_pair.address["a"], source=netns_pair.address["b"])
        self.feedback = self.conn.keep_alive() if keep_alive else None
        self.verify = pair_and_verify(self.conn)
        self.key = self.data_port = None

    def key_setup(self):
        self.key, _ = key_setup(self.conn, self.verify, self.timing.port)

    def mirror_setup(self):
        self.data_port = mirror_setup(self.conn, STREAM_ID)

    def audio_setup(self):
        self.audio.setup(self.conn)

    def stop_feedback(self):
        """Before waiting for the receiver to close the connection, which
        the feedback loop would read from too."""
        if self.feedback:
            self.feedback.stop()
            self.feedback = None

    def close(self):
        self.stop_feedback()
        self.conn.close()
        self.timing.close()
        self.audio.close()


@contextlib.contextmanager
def sender(netns_pair, keep_alive=True):
    made = Sender(netns_pair, keep_alive)
    try:
        yield made
    finally:
        made.close()


# The receiver whose port is held, the SETUP steps up to the one that needs it,
# the error line and the line of a successful start.
HELD = {
    "timing": (TIMING, ["key_setup"], "NTP timing could not be started at SETUP, playing will fail!",
               "raop_ntp local timing port socket"),
    "mirror": (MIRROR, ["key_setup", "mirror_setup"], "Mirroring could not be started at SETUP, playing will fail!",
               "Mirroring initialized successfully"),
}


@pytest.mark.parametrize("held", HELD)
def test_a_receiver_that_cannot_open_its_port_ends_the_connection(netns_pair, receiver, held):
    port, steps, error, success = HELD[held]
    blocker = hold(netns_pair, port)
    try:
        mark = len(receiver.lines)
        # No feedback loop: the receiver closes the connection under it.
        with sender(netns_pair, keep_alive=False) as refused:
            for step in steps:
                getattr(refused, step)()
            # The answer came (each step asserts 200); then the connection closes.
            refused.conn.expect_closed()
        assert receiver.wait_for(error, since=mark)
        assert not any(success in line for line in receiver.lines[mark:])
    finally:
        blocker.close()

    # With the port free the next sender is served: the same SETUPs and the
    # audio stream's start, the timing client keeps time with it, and the
    # connection stays open for the next request.
    mark = len(receiver.lines)
    with sender(netns_pair) as served:
        served.key_setup()
        served.mirror_setup()
        served.audio_setup()
        assert served.data_port == MIRROR[1]
        assert served.timing.wait_requests(1) >= 1
        assert served.conn.record().status == 200
        assert receiver.wait_for("Mirroring initialized successfully", since=mark)
        assert not any(error in line for line in receiver.lines[mark:])


def test_a_failed_timing_start_starts_no_stream_of_the_same_setup(netns_pair, receiver):
    """Keys and a mirror stream in one SETUP: without timing the stream is
    not started, as in a SETUP that finds no receivers, and the program is
    not told that mirroring was asked for."""
    blocker = hold(netns_pair, TIMING)
    try:
        mark = len(receiver.lines)
        with sender(netns_pair, keep_alive=False) as refused:
            body = key_setup_body(timing_port=refused.timing.port,
                                  streams=[{"type": 110, "streamConnectionID": STREAM_ID}])
            response = refused.conn.request_plist("SETUP", "rtsp://receiver/1", body)
            assert response.status == 200, response
            assert [stream["type"] for stream in response.plist()["streams"]] == [110]
            refused.conn.expect_closed()
        assert receiver.wait_for("NTP timing could not be started at SETUP, playing will fail!", since=mark)
        assert receiver.wait_for("Mirroring not initialized at SETUP, playing will fail!", since=mark)
        started = ("Mirroring initialized successfully", "Bildschirmsynchronisierung angefordert")
        assert not [line for line in receiver.lines[mark:] if any(text in line for text in started)]
        assert not in_use(netns_pair, MIRROR)
    finally:
        blocker.close()


def test_an_airplay_connection_stops_the_three_receivers_of_the_raop_connection(netns_pair, receiver):
    with sender(netns_pair) as raop:
        raop.key_setup()
        raop.mirror_setup()
        raop.audio_setup()
        ports = [TIMING, MIRROR, AUDIO_CONTROL, AUDIO_DATA]
        assert all(in_use(netns_pair, port) for port in ports)

        mark = len(receiver.lines)
        with netns_pair.entered("b"):
            video = HlsSender(netns_pair.address["a"], RTSP_PORT)
        with video:
            assert video.request("GET", "/server-info").status == 200
            # The receivers were stopped before the answer: their ports are free.
            assert [port for port in ports if in_use(netns_pair, port)] == []
        for service in ("RAOP mirror service", "RAOP audio service", "NTP time service"):
            # The log reaches the test on a thread of its own, maybe after the answer.
            assert receiver.wait_for(f"New AirPlay connection: stopping {service}", since=mark), service


def test_full_teardown_destroys_a_live_mirror_receiver_and_resets_the_video(netns_pair, receiver, tmp_path):
    encoded = mirror.EncodedStream("h264", mirror.encode("h264", tmp_path / "source.h264", 320, 240, 10), 320, 240)
    with sender(netns_pair) as raop:
        raop.key_setup()
        raop.mirror_setup()
        data, _ = MirrorPackets(raop.key, STREAM_ID).stream(encoded)
        with netns_pair.entered("b"):
            stream = MirrorConnection(netns_pair.address["a"], raop.data_port)
        with contextlib.closing(stream):
            mark = len(receiver.lines)
            stream.send(data)
            # The frames reach the sink decoded: the pipeline completes its preroll.
            assert receiver.wait_for("Begin streaming to GStreamer video pipeline", since=mark)
            assert receiver.wait_for("async-done", since=mark)

            # The rebuild that follows the reset removes the control
            # connection; the SETUP goes out in the same write as the
            # TEARDOWN, so that the receiver answers both before that. The
            # receiver is gone, not only stopped: a mirror SETUP without a new
            # key SETUP finds none and closes the connection.
            raop.stop_feedback()
            conn = raop.conn
            mark = len(receiver.lines)
            setup = plistlib.dumps({"streams": [{"type": 110, "streamConnectionID": STREAM_ID}]},
                                   fmt=plistlib.FMT_BINARY)
            conn.send_raw(conn.build("TEARDOWN", "rtsp://receiver/1")
                          + conn.build("SETUP", "rtsp://receiver/1", body=setup, content_type=BINARY_PLIST))
            assert conn.read_response().status == 200
            assert conn.read_response().status == 200
            conn.expect_closed()
            # The mirror thread ended and closed the stream, then the video was
            # reset as at the end of a mirror stream, and only so.
            assert receiver.wait_for("video_reset: type = ", since=mark)
            assert stream.closed_by_peer()
            assert not in_use(netns_pair, MIRROR)
            assert receiver.line_index("raop_rtp_mirror exiting TCP thread", mark) < receiver.line_index(
                "video_reset: type = ", mark)
            assert [line for line in receiver.lines[mark:] if "video_reset: type = " in line] == [
                "video_reset: type = RTP_Shutdown"]
        assert receiver.wait_for("Mirroring not initialized at SETUP, playing will fail!", since=mark)

