"""The RTP audio receiver over real UDP sockets: encrypted ALAC and AAC-ELD
frames sent the way a sender does must reach audio_process once each, in
order, decrypted, with their presentation times; missing packets are asked
for at the sender's control port; only the client's address may feed the
stream; the control requests reach the program on the audio thread."""

import contextlib
import hashlib
import time

import pytest

from sender import mirror
from sender.audio import (CT_AAC_ELD, CT_ALAC, ELD_FRAME_SAMPLES, NS_PER_SAMPLE, ALAC_FRAME_SAMPLES, AudioSender,
                          AudioStream, alac_frames, encrypt, retransmission, rtp_header, silent_eld_frame)
from sender.client import RtspConnection
from sender.mirror import MirrorConnection
from sender.setup import TimingResponder, key_setup_body, ntp_now

KEY = bytes(range(0x10, 0x20))
IV = bytes(range(0xa0, 0xb0))
URL = "rtsp://127.0.0.1/1"
COVER = b"\x89PNG cover"
METADATA = b"mlit\x00\x00\x00\x04minm"


@pytest.fixture
def timing():
    responder = TimingResponder()
    yield responder
    responder.close()


@pytest.fixture
def session(engine, timing):
    """A control connection after the key-carrying SETUP (no pair-verify, so
    the session key is "ekey" itself)."""
    with RtspConnection("127.0.0.1", engine.port) as conn:
        response = conn.request_plist("SETUP", URL, key_setup_body(ekey=KEY, eiv=IV, timing_port=timing.port))
        assert response.status == 200
        yield conn


@pytest.fixture
def senders():
    made = []

    def make(*args, **kwargs):
        sender = AudioSender(*args, **kwargs)
        made.append(sender)
        return sender

    yield make
    for sender in made:
        sender.close()


def frames(engine, since=0):
    return [dict(field.split("=", 1) for field in args.split())
            for args in engine.callbacks("audio_process", since)]


def wait_frames(engine, count, since=0, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        got = frames(engine, since)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.02)


def delivered(got):
    return [(int(f["seq"]), int(f["rtp"]), int(f["len"]), f["sha1"]) for f in got]


def start_stream(session, senders, count=8, first_seq=0, first_rtp=1000, ct=CT_ALAC, answer=False, **setup):
    stream = AudioStream(KEY, IV, alac_frames(count), first_seq=first_seq, first_rtp=first_rtp)
    sender = senders(stream=stream, answer=answer)
    answer_entry = sender.setup(session, ct=ct, **setup)
    return stream, sender, answer_entry


def test_alac_frames_arrive_decrypted_in_order_with_presentation_times(engine, session, senders):
    stream, sender, answer = start_stream(session, senders, count=12, first_rtp=5000)
    assert answer["type"] == 96 and answer["dataPort"] > 0 and answer["controlPort"] > 0
    assert engine.callbacks("audio_get_format") == [f"2 {ALAC_FRAME_SAMPLES} 0 1 {0x40000}"]
    # Before the first sync nothing is delivered; the packets wait in the buffer.
    sender.send_seqs(stream.order[:4])
    time.sleep(0.2)
    assert frames(engine) == []
    sync_ntp = ntp_now()
    sender.sync(5000, sync_ntp, first=True)
    time.sleep(0.05)
    sender.send_seqs(stream.order[4:])
    got = wait_frames(engine, 12)
    assert delivered(got) == stream.expected()
    assert all(f["ct"] == "2" and f["local"] == "0" for f in got)
    # One sync point, each frame 352 samples of 22675 ns later.
    remote = [int(f["remote"]) for f in got]
    assert [r - remote[0] for r in remote] == [i * ALAC_FRAME_SAMPLES * NS_PER_SAMPLE for i in range(12)]
    # The first sender timestamp fixes the sender's clock to the receiver's.
    assert abs(remote[0] - int(got[0]["now"])) < 2_000_000_000
    assert sender.resend_requests() == []
    # A later sync moves the presentation point.
    mark = engine.mark()
    more = AudioStream(KEY, IV, alac_frames(2, seed=3), first_seq=12, first_rtp=5000 + 12 * ALAC_FRAME_SAMPLES)
    sender.sync(5000, sync_ntp + (1 << 32))
    time.sleep(0.05)
    sender.stream = more
    sender.send_seqs(more.order)
    later = wait_frames(engine, 2, since=mark)
    assert int(later[0]["remote"]) - remote[0] == 1_000_000_000 + 12 * ALAC_FRAME_SAMPLES * NS_PER_SAMPLE


@pytest.mark.parametrize("first_seq, count, order, resends", [
    # Out of order, duplicates and the 65535 -> 0 wrap: one request for the gap.
    (65533, 5, [65533, 65535, 65535, 65534, 0, 0, 1, 65534], [(65534, 1)]),
    (65534, 6, [65534, 65535, 0, 1, 2, 3], []),
])
def test_reordered_duplicated_and_wrapping_packets_arrive_once_in_order(engine, session, senders, first_seq, count,
                                                                        order, resends):
    stream, sender, _ = start_stream(session, senders, count=count, first_seq=first_seq)
    sender.sync(1000, first=True)
    time.sleep(0.05)
    sender.send_seqs(order)
    wait_frames(engine, count)
    time.sleep(0.1)
    assert delivered(frames(engine)) == stream.expected()
    assert sorted({(first, n) for _, first, n in sender.resend_requests()}) == resends


def test_a_gap_is_asked_for_at_the_control_port_and_filled_by_retransmissions(engine, session, senders):
    stream, sender, _ = start_stream(session, senders, count=8, first_seq=100)
    sender.sync(1000, first=True)
    time.sleep(0.05)
    sender.send_seqs([100, 101, 104, 105])
    requests = sender.wait_requests(2)
    # One request after every data packet while the gap remains, counted up.
    assert [(first, count) for _, first, count in requests[:2]] == [(102, 2), (102, 2)]
    assert requests[1][0] == (requests[0][0] + 1) & 0xffff
    assert delivered(wait_frames(engine, 2)) == stream.expected([100, 101])
    sender.send_control(retransmission(stream.packet(103), 103))
    sender.send_control(retransmission(stream.packet(102), 102))
    got = wait_frames(engine, 6)
    assert delivered(got) == stream.expected([100, 101, 102, 103, 104, 105])
    # A retransmission of what was already delivered changes nothing.
    sender.send_control(retransmission(stream.packet(101), 101))
    sender.send_seqs([106, 107])
    assert delivered(wait_frames(engine, 8)) == stream.expected()


def test_resend_requests_answered_by_the_sender_fill_the_stream(engine, session, senders):
    stream, sender, _ = start_stream(session, senders, count=40, first_seq=65500, answer=True)
    sender.sync(1000, first=True)
    time.sleep(0.05)
    lost = {65510, 65511, 65535, 0, 7, 30}
    sender.send_seqs([s for s in stream.order if s not in lost])
    got = wait_frames(engine, 40)
    assert delivered(got) == stream.expected()


@contextlib.contextmanager
def mirror_clock(session):
    """A mirror stream whose first packet gives the audio stream its arrival offset."""
    response = session.request_plist("SETUP", URL, {"streams": [{"type": 110, "streamConnectionID": 5}]})
    (entry,) = response.plist()["streams"]
    with contextlib.closing(MirrorConnection("127.0.0.1", entry["dataPort"])) as video:
        video.send(mirror.header(0, mirror.ONCE_PER_SECOND, mirror.frame_timestamp(0)))
        yield


def eld_stream(count, first_seq):
    return AudioStream(KEY, IV, [silent_eld_frame() for _ in range(count)], first_seq=first_seq, first_rtp=90000,
                       frame_samples=ELD_FRAME_SAMPLES)


def send_until_delivered(engine, sender, seq, timeout=5):
    """Sends one packet again and again until the stream starts delivering."""
    deadline = time.monotonic() + timeout
    while not frames(engine) and time.monotonic() < deadline:
        sender.send_seqs([seq])
        time.sleep(0.05)


def test_resends_go_to_the_setup_control_port_until_a_control_datagram_arrives(engine, session, senders):
    # Screen audio has no syncs, so no control datagram may ever come.
    stream = eld_stream(6, first_seq=10)
    sender = senders(stream=stream)
    with mirror_clock(session):
        sender.setup(session, ct=CT_AAC_ELD, spf=ELD_FRAME_SAMPLES)
        send_until_delivered(engine, sender, 10)
        sender.send_seqs([12])
        assert [(first, count) for _, first, count in sender.wait_requests(1)][:1] == [(11, 1)]
        # The first control datagram's source takes over as the resend address.
        other = senders()
        other.receiver_control_port = sender.receiver_control_port
        other.send_control(b"\x80\xd7\x00\x01")
        time.sleep(0.05)
        before = len(sender.resend_requests())
        sender.send_seqs([13])
        assert [(first, count) for _, first, count in other.wait_requests(1)] == [(11, 1)]
        time.sleep(0.05)
        assert len(sender.resend_requests()) == before


def test_without_a_control_port_missing_packets_are_skipped_unasked(engine, session, senders):
    stream, sender, _ = start_stream(session, senders, count=6, first_seq=10, control_port=0)
    sender.sync(1000, first=True)
    time.sleep(0.05)
    sender.send_seqs([10, 11, 13, 14, 15])
    wait_frames(engine, 4)
    time.sleep(0.1)
    assert delivered(frames(engine)) == stream.expected([10, 11, 13, 14, 15])
    assert sender.resend_requests() == []


def test_only_the_clients_address_may_send_audio_or_sync(engine, session, senders):
    stream, sender, _ = start_stream(session, senders, count=4, first_seq=0)
    stranger = senders(source="127.0.0.2", stream=stream)
    stranger.data_port, stranger.receiver_control_port = sender.data_port, sender.receiver_control_port
    stranger.sync(1000, first=True)
    stranger.send_seqs(stream.order)
    time.sleep(0.2)
    assert frames(engine) == []
    logs = engine.logs(7)
    assert "raop_rtp ignoring a control datagram that did not come from the client" in logs
    assert "raop_rtp ignoring a data datagram that did not come from the client" in logs
    assert "first audio rtp sync" not in logs
    sender.sync(1000, first=True)
    time.sleep(0.05)
    sender.send_seqs(stream.order)
    assert delivered(wait_frames(engine, 4)) == stream.expected()


def test_bad_packets_are_dropped_and_the_stream_goes_on(engine, session, senders):
    stream, sender, _ = start_stream(session, senders, count=8, first_seq=20)
    sender.sync(1000, first=True)
    time.sleep(0.05)
    sender.send(b"\x80\x60\x00")                       # shorter than an RTP header
    sender.send_seqs([20])
    sender.send(rtp_header(21, 1352))                  # no payload: fills its number
    sender.send(rtp_header(22, 1704) + bytes(32))      # 44 bytes: no ALAC audio
    sender.send_seqs([23])
    # The receiver asks for the dropped 22 before the sender resends it.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not any(
            first <= 22 < first + count for _, first, count in sender.resend_requests()):
        time.sleep(0.01)
    sender.send_control(b"\x80\xd7\x00\x01" + bytes(16))  # unknown control type
    sender.send_control(b"\x80\xd4\x00\x07")              # sync too short
    sender.send(rtp_header(24, 2408) + bytes(40000 - 12))  # over the packet limit
    largest = rtp_header(25, 2760) + encrypt(KEY, IV, b"\x20" + bytes(32768 - 13))
    sender.send(largest)
    sender.send_control(retransmission(stream.packet(22), 22))
    sender.send_control(retransmission(stream.packet(24), 24))
    sender.send_seqs([26])
    got = wait_frames(engine, 6)
    time.sleep(0.1)
    got = frames(engine)
    assert [int(f["seq"]) for f in got] == [20, 22, 23, 24, 25, 26]
    assert int(got[4]["len"]) == 32756
    # 21 counted as received: never asked for; the 44-byte 22 was.
    asked = {(first + i) & 0xffff for _, first, count in sender.resend_requests() for i in range(count)}
    assert 22 in asked and 21 not in asked
    logs = engine.logs()
    assert any(line.startswith("Received short type_d = 0x60  packet with length 3:") for line in logs)
    assert any(line.startswith("raop_rtp unknown udp control packet|") for line in logs)
    assert "raop_rtp dropped a data datagram longer than 32768 bytes" in engine.logs(4)


def test_control_requests_reach_the_program_on_the_audio_thread(engine, session, senders):
    headers = [("DACP-ID", "1A2B3C4D5E6F7081"), ("Active-Remote", "1234567890")]
    stream, sender, _ = start_stream(session, senders, headers=headers)
    engine.wait_for(r"^CALLBACK audio_remote_control_id 1A2B3C4D5E6F7081 1234567890$")
    for body, content_type in (("volume: 10.000000\r\n", "text/parameters"),
                               ("volume: -200.000000\r\n", "text/parameters"),
                               ("volume: -20.500000\r\n", "text/parameters"),
                               ("progress: 1000/2000/90000\r\n", "text/parameters"),
                               (COVER, "image/png"),
                               (METADATA, "application/x-dmap-tagged")):
        assert session.set_parameter(body, content_type).status == 200
        time.sleep(0.03)
    assert session.request("FLUSH", URL, [("RTP-Info", "seq=7;rtptime=1")]).status == 200
    engine.wait_for(r"^CALLBACK audio_flush$")
    # The thread clamps the volume to -144..0 dB.
    assert engine.callbacks("audio_set_volume") == ["0.000", "-144.000", "-20.500"]
    assert engine.callbacks("audio_set_progress") == ["1000 2000 90000"]
    assert engine.callbacks("audio_set_coverart") == [f"{len(COVER)} {hashlib.sha1(COVER).hexdigest()}"]
    assert engine.callbacks("audio_set_metadata") == [f"{len(METADATA)} {hashlib.sha1(METADATA).hexdigest()}"]


def test_teardown_stops_the_audio_receiver_and_a_new_setup_restarts_it(engine, session, senders):
    stream, sender, _ = start_stream(session, senders, count=4, first_seq=0)
    sender.sync(1000, first=True)
    time.sleep(0.05)
    sender.send_seqs([0, 1])
    assert len(wait_frames(engine, 2)) == 2
    session.teardown([96])
    assert engine.callbacks("audio_stop_coverart_rendering") == [""]
    assert "raop_rtp exiting thread" in engine.logs(7)
    # Nothing listens any more; a volume goes straight to the program again.
    sender.send_seqs([2, 3])
    time.sleep(0.1)
    assert len(frames(engine)) == 2
    session.set_parameter("volume: 10.000000\r\n")
    assert engine.callbacks("audio_set_volume") == ["10.000"]
    # The receiver stayed allocated: the next stream SETUP starts it again.
    mark = engine.mark()
    again = AudioStream(KEY, IV, alac_frames(2, seed=9), first_seq=500)
    sender.stream = again
    sender.setup(session)
    sender.sync(1000, first=True)
    time.sleep(0.05)
    sender.send_seqs(again.order)
    assert delivered(wait_frames(engine, 2, since=mark)) == again.expected()
    # A full TEARDOWN destroys it: the handlers no longer find an audio receiver.
    session.teardown()
    mark = engine.mark()
    session.request("FLUSH", URL)
    assert "RAOP not initialized at FLUSH" in engine.logs(4, since=mark)


def test_aac_eld_without_syncs_starts_from_the_mirror_streams_arrival(engine, session, senders):
    stream = eld_stream(6, first_seq=300)
    sender = senders(stream=stream)
    sender.setup(session, ct=CT_AAC_ELD, spf=ELD_FRAME_SAMPLES)
    # Without syncs and before the mirror stream, nothing can be presented.
    sender.send_seqs(stream.order[:2])
    time.sleep(0.2)
    assert frames(engine) == []
    with mirror_clock(session):
        send_until_delivered(engine, sender, stream.order[2])
        sender.send_seqs(stream.order[3:])
        got = wait_frames(engine, 6)
    assert delivered(got) == stream.expected()
    assert all(f["ct"] == "8" for f in got)
    # The packet that started the clock plays 0.2 s after its arrival on the
    # mirror stream's clock; the ones before it earlier, one frame apart.
    start = got[2]
    arrival = int(start["arrival"])
    assert arrival != 0
    ahead = int(start["remote"]) - (int(start["now"]) - arrival)
    assert 0 < ahead <= 200_000_000
    assert int(got[0]["remote"]) == int(start["remote"]) - 2 * ELD_FRAME_SAMPLES * NS_PER_SAMPLE
