"""A sender whose mirror stream's parameter sets declare a picture of 8192 x
8192: the real receiver refuses it with one error, decodes none of its 300
frames, so that its memory grows by less than 64 MiB while they stream, keeps
the session, and shows the frames of the next codec packet of a normal
size."""

import time

import pytest

from sender import mirror
from support.receiver_process import Receiver, embedding, memory_kib, mirroring, sender_time, start_stream

pytestmark = pytest.mark.usefixtures("small_quarantine")

FRAMES = 300
FPS = 30
GROWTH_LIMIT_KIB = 64 * 1024
REFUSED = "*** ERROR: mirror picture of 8192 x 8192 refused: above the limit of 4096 x 4096"


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """Ten black pictures of 8192 x 8192 (a key frame and nine that refer to
    it, some 200 KB), and a moving picture each of two small sizes."""
    folder = tmp_path_factory.mktemp("media")

    def stream(width, height, frames, pattern):
        data = mirror.encode("h264", folder / f"{width}x{height}.h264", width, height, frames=frames,
                             key_interval=frames, pattern=pattern, fast=True)
        return mirror.EncodedStream("h264", data, width, height)

    return stream(8192, 8192, 10, "black"), stream(320, 240, 3, "ball"), stream(160, 128, 3, "ball")


def test_a_picture_above_the_cap_is_not_decoded_and_the_next_codec_packet_plays(netns_pair, encoded):
    large, first, following = encoded
    with embedding(True) as env:
        receiver = Receiver(netns_pair, env=env)
        try:
            assert receiver.wait_for("VANTOREL|READY")
            with mirroring(netns_pair) as (conn, stream, packets):
                start_stream(receiver, stream, packets, first)
                assert receiver.wait_for("VANTOREL|FRAME|320|240")
                before = memory_kib(receiver.proc.pid)
                start = sender_time()
                stream.send(packets.codec(large.codec_payload(), start, geometry=(8192.0, 8192.0)))
                for i in range(FRAMES):
                    stream.send(packets.video(large.frames[i % len(large.frames)], start + i * ((1 << 32) // FPS)))
                    time.sleep(1 / FPS)
                stream.wait_acknowledged()
                time.sleep(1)
                growth = memory_kib(receiver.proc.pid)["VmHWM"] - before["VmHWM"]
                mark = len(receiver.lines)
                resumed = sender_time()
                stream.send(packets.codec(following.codec_payload(), resumed, geometry=(160.0, 128.0)))
                stream.send(packets.video(following.frames[0], resumed))
                assert receiver.wait_for("VANTOREL|FRAME|160|128", since=mark)
                assert conn.teardown([110]).status == 200
        finally:
            assert receiver.stop() == 0
    assert growth < GROWTH_LIMIT_KIB, f"grew by {growth // 1024} MiB"
    assert [line for line in receiver.lines if "refused: above the limit" in line] == [
        REFUSED + "; its frames are not decoded until parameter sets within the limit arrive"]
    assert not any("VANTOREL|FRAME|8192" in line for line in receiver.lines)
    assert not any("lost connection with client" in line for line in receiver.lines)
