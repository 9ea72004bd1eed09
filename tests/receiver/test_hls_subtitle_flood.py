"""A WebVTT rendition whose one segment holds 1,000,000 cues of six lines of
text (43 MB), in a master that the receiver's player (playbin3) fetches by
address: the player's subtitle parser would take days on it, and the HLS
demuxer takes seconds on its lines before the parser sees it. The video is refused; the sender's
requests are answered within a second throughout, also while the player is
taken down for the next video as the demuxer works; and a SIGTERM then ends
the receiver within 5 s."""

import os
import signal
import threading
import time

from support.hls_video import QuietHandler, make_subtitled_fixture, sender_side, start_receiver
from support.receiver_process import SLOW_WAIT

CUES = 1_000_000
ANSWER_SECONDS = 1.0
# The sanitizer build's exit (its leak check) comes after the receiver's
# bounded stop and can take longer than the bound on a loaded machine.
STOP_SECONDS = SLOW_WAIT if os.environ.get("VANTOREL_SANITIZE") == "1" else 5.0
# The hand-over and the demuxer's work on the segment take up to 30 s in the
# sanitizer build.
DEMUXER_WAIT = 120
REFUSAL = "HLS video refused: its subtitle segment of"


def answered(request, *args):
    """The sender's request, answered 200 within ANSWER_SECONDS."""
    start = time.monotonic()
    response = request(*args)
    seconds = time.monotonic() - start
    assert response.status == 200, response
    assert seconds < ANSWER_SECONDS, (request.__name__, seconds)
    return response


def test_a_flood_of_subtitle_cues_stalls_no_request_and_no_shutdown(netns_pair, tmp_path):
    cues = "".join(f"00:00:{i % 20:02}.000 --> 00:00:{i % 20:02}.500\n" + "x\n" * 6 + "\n" for i in range(100))
    make_subtitled_fixture(tmp_path, cues * (CUES // 100))
    served = threading.Event()

    class Watched(QuietHandler):
        def do_GET(self):
            super().do_GET()
            if self.path == "/cues.vtt":
                served.set()

    receiver = start_receiver(netns_pair, "-hls", "3")
    try:
        with netns_pair.entered("b"), sender_side(netns_pair, tmp_path, Watched) as (sender, base):
            answered(sender.play, base + "master.m3u8")
            deadline = time.monotonic() + DEMUXER_WAIT
            while not receiver.wait_for("hls video has sent EOS", timeout=0.2):
                answered(sender.playback_info)
                assert time.monotonic() < deadline, receiver.lines[-20:]
            assert receiver.wait_for(REFUSAL, timeout=1)

            # Once more, and the next video asked for once the segment is
            # in: the player is taken down while the demuxer works on it.
            served.clear()
            answered(sender.play, base + "master.m3u8")
            assert served.wait(DEMUXER_WAIT)
            answered(sender.play, base + "segment.m3u8")
            for _ in range(10):
                answered(sender.playback_info)
                time.sleep(0.2)
        start = time.monotonic()
        receiver.proc.send_signal(signal.SIGTERM)
        code = receiver.wait(timeout=2 * SLOW_WAIT)
        assert time.monotonic() - start < STOP_SECONDS, receiver.lines[-10:]
        assert code == 0, receiver.stderr
    finally:
        # Whatever the outcome, no receiver outlives the test.
        if receiver.proc.poll() is None:
            receiver.proc.kill()
        receiver.wait()
