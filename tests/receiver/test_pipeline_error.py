"""A video pipeline that fails while a sender mirrors: an element of the real
pipeline posts an error on its bus. The receiver makes its video pipelines
anew, also when it keeps its window (-nc), so that the next sender's frames
are decoded instead of going into the failed pipeline.

The real receiver runs in namespace "a", the senders in "b"."""
import pytest

from receiver.test_taviro import Receiver, default_receiver_path, mirror_once
from sender import mirror

# The converter lets 20 decoded frames through, then fails as a broken element
# does. The sink shows them in real time, so the error comes about 0.7 s after
# the first frame, well after the receiver's first timing requests.
FAILING_CONVERTER = "identity error-after=20 ! videoconvert"
ERROR_LINE = "GStreamer error (video): identity"
RENDERER_MADE = "Initialized GStreamer video renderer 1"


@pytest.fixture(scope="module")
def streams(tmp_path_factory):
    """A stream long enough to reach the error, and one that ends before it."""
    folder = tmp_path_factory.mktemp("stream")
    return [mirror.EncodedStream("h264", mirror.encode("h264", folder / f"{frames}.h264", 320, 240, frames), 320, 240)
            for frames in (30, 10)]


@pytest.mark.parametrize("window", [["-nc"], []], ids=["window-kept", "window-closed"])
def test_frames_after_a_pipeline_error_reach_a_new_pipeline(netns_pair, streams, window):
    failing, short = streams
    receiver = Receiver(netns_pair, "-d", "-vc", FAILING_CONVERTER, *window, program=default_receiver_path())
    try:
        # A first sender ends its mirroring as usual: the pipeline is stopped
        # and made anew.
        def teardown(conn, stream):
            mark = len(receiver.lines)
            assert conn.teardown([110]).status == 200
            assert receiver.wait_for(RENDERER_MADE, since=mark)

        mirror_once(netns_pair, receiver, short, stream_id=5, while_mirroring=teardown)

        def until_the_error(conn, stream):
            assert receiver.wait_for(ERROR_LINE)

        mirror_once(netns_pair, receiver, failing, stream_id=6, while_mirroring=until_the_error)
        failed = receiver.line_index(ERROR_LINE)
        # The receiver drops its connections while it makes the pipelines
        # anew, and a sender connecting meanwhile is cut (a real one connects
        # again): the next sender comes once they are made.
        assert receiver.wait_for(RENDERER_MADE, since=failed)
        # Its frames reach the sink decoded (mirror_once waits for the
        # preroll), in a pipeline made after the error.
        mark = len(receiver.lines)
        mirror_once(netns_pair, receiver, short, stream_id=7)
        assert receiver.line_index(RENDERER_MADE, failed) < receiver.line_index(
            "Begin streaming to GStreamer video pipeline", mark)
    finally:
        assert receiver.stop() == 0
