"""A peer that pipelines many requests (GET /info, with the feedback a
sender sends) and then reads its answers slowly but steadily is no stalled
peer: the system holds a few MiB of answers for it and
reports its socket writable again only once about a third has drained, so
for seconds on end the receiver's own sends take nothing while the peer does
read. The real receiver keeps the connection and answers in order."""

import socket
import time

from sender.client import RtspConnection
from support.receiver_process import RTSP_PORT, Receiver, wait_port

REQUESTS = 20000
# Among them a POST /feedback every 64th: the receiver reaches them at the
# pace the peer reads its answers (about 1 KiB each), about one a second, as
# a sender sends them.
FEEDBACK_EVERY = 64
RATE = 64 << 10  # bytes a second
SECONDS = 15
STALLED = "httpd closing stalled connection on socket"


class SteadyReader(RtspConnection):
    """Takes its answers off the socket at `rate` bytes a second, in small
    reads, from its first read on."""

    read_size = 4096

    def __init__(self, host, port, rate):
        super().__init__(host, port)
        self.rate = rate
        self.started = None
        self.taken = 0

    def _fill(self, deadline):
        if self.started is None:
            self.started = time.monotonic()
        before = len(self.buffer)
        super()._fill(deadline)
        self.taken += len(self.buffer) - before
        time.sleep(max(0.0, self.started + self.taken / self.rate - time.monotonic()))

    def send_some(self, data):
        """Sends what the socket takes now of data; returns the rest."""
        self.sock.settimeout(0)
        try:
            return data[self.sock.send(data):]
        except BlockingIOError:
            return data


def test_a_peer_that_reads_slowly_but_steadily_keeps_its_connection(netns_pair):
    receiver = Receiver(netns_pair)
    try:
        wait_port(netns_pair).close()
        with netns_pair.entered("b"):
            reader = SteadyReader(netns_pair.address["a"], RTSP_PORT, RATE)
        with reader:
            pending = b"".join(reader.build("POST", "/feedback") if n % FEEDBACK_EVERY == 0 else
                               reader.build("GET", "/info") for n in range(1, REQUESTS + 1))
            # Pipelined for 2 s, as far as the buffers take them, while the
            # receiver fills the system's buffers with answers; what is left
            # goes out as the peer reads on.
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                pending = reader.send_some(pending)
                time.sleep(0.05)
            expected = 1
            end = time.monotonic() + SECONDS
            while time.monotonic() < end:
                response = reader.read_response(timeout=5)
                assert (response.status, response.header("CSeq")) == (200, str(expected))
                expected += 1
                pending = reader.send_some(pending)
            # It did read at about its rate all along.
            assert reader.taken > RATE * SECONDS * 0.8
            assert reader.is_open()
    finally:
        assert receiver.stop() == 0
    assert not [line for line in receiver.lines if STALLED in line]
