"""A receiver that ends at once still withdraws its services. Senders keep
the PTR and TXT records it advertises for 4,500 s: without the goodbyes (the
same records with TTL 0) they list a receiver that is gone for over an hour.
Two ends come at once: a second SIGTERM while the first stop waits on a
recording whose writes hang, and a lost display (the X client of the video
window killed). A peer in the group hears both services' goodbyes from the
receiver, none before the end, and the end keeps its exit code."""

import contextlib
import signal
import time

import pytest

from support.mdns_messages import listener, responses
from support.receiver_process import Receiver, endless_mirror, hung_recording, kill_window_client, x_display


@contextlib.contextmanager
def stop_held_by_recording(netns_pair, tmp_path):
    """A receiver whose console stop waits on a recording whose writes hang;
    a second SIGTERM ends it."""
    with hung_recording(netns_pair, tmp_path) as receiver:
        receiver.proc.send_signal(signal.SIGTERM)
        time.sleep(3)
        # The first stop still waits for the recording, or the row shows nothing.
        assert receiver.proc.poll() is None, receiver.lines[-20:]
        yield receiver, lambda: receiver.proc.send_signal(signal.SIGTERM)


@contextlib.contextmanager
def mirror_on_display(netns_pair, tmp_path):
    """A receiver showing a mirror session in its own window on an X server;
    killing the window's X client loses the display."""
    with x_display() as env:
        receiver = Receiver(netns_pair, "-vs", "ximagesink", env=env)
        try:
            with endless_mirror(netns_pair):
                assert receiver.wait_for("Begin streaming to GStreamer video pipeline", timeout=60)
                yield receiver, lambda: kill_window_client(env["DISPLAY"])
        finally:
            receiver.stop()


# How the receiver is brought to the end, and the exit code it ends with.
ENDS = {"second stop": (stop_held_by_recording, 0), "lost display": (mirror_on_display, 1)}


def goodbyes(messages):
    return [m["records"] for m in messages if all(r["ttl"] == 0 for r in m["records"])]


@pytest.mark.parametrize("end", ENDS)
def test_an_end_at_once_sends_the_goodbyes(netns_pair, tmp_path, end):
    ready, exit_code = ENDS[end]
    peer = listener(netns_pair)
    try:
        with ready(netns_pair, tmp_path) as (receiver, end_now):
            before = responses(peer, 0.5)
            assert goodbyes(before) == [], receiver.lines[-20:]
            end_now()
            code = receiver.wait()
            # Sent before the process was gone, they reach the peer at once.
            after = responses(peer, 1.0)
    finally:
        peer.close()
    assert code == exit_code, receiver.lines[-20:]
    # The second registration announced both services, then the host, in one message.
    announced = next(m["records"] for m in before if len(m["records"]) == 9)
    for service in (announced[0:4], announced[4:8]):
        assert [{**record, "ttl": 0} for record in service] in goodbyes(after), (service, after)
