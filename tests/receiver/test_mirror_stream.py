"""The mirror stream receiver over real TCP: real H.264 and H.265 streams,
encrypted and sent the way a sender does, must reach video_process intact in
start-code form, across partial reads, pauses, broken connections and
malformed packets."""

import contextlib
import hashlib
import plistlib
import socket
import struct
import subprocess
import time

import pytest

from sender import mirror
from sender.shaped_plist import nested
from sender.mirror import MirrorConnection, MirrorPackets, frame_timestamp, header
from support.mirror_host import MirrorHost

SESSION_KEY = bytes(range(0x40, 0x50))
STREAM_ID = 18446744073709551615  # the largest ID: 20 decimal digits in the key texts
WIDTH, HEIGHT = 320, 240


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    folder = tmp_path_factory.mktemp("media")
    streams = {}
    for codec, frames in (("h264", 12), ("h265", 8)):
        data = mirror.encode(codec, folder / f"source.{codec}", WIDTH, HEIGHT, frames)
        streams[codec] = mirror.EncodedStream(codec, data, WIDTH, HEIGHT)
        assert len(streams[codec].frames) == frames
    return streams


@pytest.fixture
def hosts():
    started = []

    def start(*args, level=7):
        host = MirrorHost(*args, key=SESSION_KEY, stream_id=STREAM_ID, level=level)
        started.append(host)
        return host

    yield start
    for host in started:
        code = host.stop()
        assert code == 0, f"mirror host exit code {code}\n{host.stderr}"
        assert "Sanitizer" not in host.stderr, host.stderr


def connect(host, **kwargs):
    return contextlib.closing(MirrorConnection("127.0.0.1", host.port, **kwargs))


def wait_frames(host, count, since=0, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        frames = host.frames(since)
        if len(frames) >= count or time.monotonic() > deadline:
            return frames
        time.sleep(0.05)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def decode(codec, data, tmp_path):
    """Decodes a start-code stream with GStreamer; returns the raw I420 bytes."""
    source, raw = tmp_path / f"received.{codec}", tmp_path / "decoded.yuv"
    source.write_bytes(data)
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={source}", "!", f"{codec}parse", "!",
                    f"avdec_{codec}", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
                    "filesink", f"location={raw}"], check=True, capture_output=True, timeout=60)
    return raw.read_bytes()


@pytest.mark.parametrize("codec", ["h264", "h265"])
@pytest.mark.parametrize("sending", ["whole", "split"])
def test_stream_reaches_video_process_intact(hosts, encoded, codec, sending, tmp_path):
    stream = encoded[codec]
    dump = tmp_path / "dump"
    host = hosts("--dump", str(dump))
    data, expected = MirrorPackets(SESSION_KEY, STREAM_ID).stream(stream)
    with connect(host) as conn:
        if sending == "whole":
            conn.send(data)
        else:
            conn.send_split(data, seed=len(data))
        frames = wait_frames(host, len(expected))

    assert host.callbacks("video_set_codec_and_size") == [
        f"{2 if codec == 'h265' else 1} {WIDTH} {HEIGHT} 0 0 {WIDTH} {HEIGHT}"]
    assert [f["sha1"] for f in frames] == [sha1(e) for e in expected]
    prefix_units = 3 if codec == "h265" else 2
    assert [int(f["nals"]) for f in frames] == [
        len(units) + (prefix_units if i == 0 else 0) for i, units in enumerate(stream.frames)]
    assert all(f["h265"] == ("1" if codec == "h265" else "0") and f["head"] == "00000001" for f in frames)
    assert dump.read_bytes() == b"".join(expected)
    # What arrived is a decodable stream of the sender's pictures.
    assert len(decode(codec, dump.read_bytes(), tmp_path)) == len(expected) * WIDTH * HEIGHT * 3 // 2
    host.command("arrival")
    assert int(host.wait_for(r"^ARRIVAL ").split()[1]) != 0


def test_reassembly_byte_by_byte(hosts, encoded):
    stream = encoded["h264"]
    host = hosts()
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    # The codec packet and the smallest P frames, one byte per segment.
    codec_packet = packets.codec(stream.codec_payload(), frame_timestamp(0))
    with connect(host) as conn:
        conn.send_bytewise(codec_packet)
        conn.send_bytewise(packets.video(stream.frames[0], frame_timestamp(0)))
        conn.send_bytewise(packets.video(stream.frames[1], frame_timestamp(1)))
        frames = wait_frames(host, 2)
    first = stream.prefix() + mirror.converted(stream.frames[0])
    assert [f["sha1"] for f in frames] == [sha1(first), sha1(mirror.converted(stream.frames[1]))]


def test_codec_packets_pause_resume_and_replace_parameter_sets(hosts, encoded):
    stream = encoded["h264"]
    host = hosts()
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    payload = stream.codec_payload()
    steps = [
        # (option byte, geometry, callbacks expected after this codec packet)
        (0x16, (320.0, 240.0), []),
        (0x56, (320.0, 240.0), ["video_pause"]),
        (0x5e, (320.0, 240.0), []),          # bit 3 ignored: still stopping, already paused
        (0x1e, (240.0, 320.0), ["video_resume"]),
        (0x16, (240.0, 320.0), []),          # running while not paused: nothing
    ]
    with connect(host) as conn:
        for i, (option, geometry, expected) in enumerate(steps):
            mark = host.mark()
            ts = frame_timestamp(i)
            conn.send(packets.codec(payload, ts, option=option, geometry=geometry))
            # Each codec packet's parameter sets go in front of the next frame.
            conn.send(packets.video(stream.frames[i], ts))
            frame = wait_frames(host, 1, since=mark)[0]
            assert frame["sha1"] == sha1(stream.prefix() + mirror.converted(stream.frames[i]))
            assert [line.split()[1] for line in host.output(mark)
                    if line.split()[1:2] in (["video_pause"], ["video_resume"])] == expected
    # The geometry change of a later codec packet does not announce the codec again.
    assert host.callbacks("video_set_codec_and_size") == ["1 320 240 0 0 320 240"]


def test_prefix_with_other_timestamp_is_dropped(hosts, encoded):
    stream = encoded["h264"]
    host = hosts()
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    with connect(host) as conn:
        conn.send(packets.codec(stream.codec_payload(), frame_timestamp(0)))
        conn.send(packets.video(stream.frames[0], frame_timestamp(1)))
        frame = wait_frames(host, 1)[0]
    assert frame["sha1"] == sha1(mirror.converted(stream.frames[0]))
    assert int(frame["nals"]) == len(stream.frames[0])
    assert any("prepended sps_pps timestamp does not match" in line for line in host.logs(7))


@pytest.mark.parametrize("case", ["overrun", "zero_length", "forbidden_bit", "short_tail"])
def test_malformed_units_are_marked_and_delivered(hosts, case):
    host = hosts()
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    unit = b"\x41" + bytes(20)
    plain = {
        "overrun": struct.pack(">I", len(unit)) + unit + struct.pack(">I", 100) + unit,
        "zero_length": struct.pack(">I", 0) + struct.pack(">I", len(unit)) + unit,
        "forbidden_bit": struct.pack(">I", len(unit)) + b"\xc1" + unit[1:],
        "short_tail": struct.pack(">I", len(unit)) + unit + b"\x00\x00",
    }[case]
    with connect(host) as conn:
        conn.send(packets.video_raw(plain, frame_timestamp(0)))
        # The key stream runs on after the malformed payload.
        conn.send(packets.video([unit], frame_timestamp(1)))
        frames = wait_frames(host, 2)
    assert frames[0]["head"].startswith("01") and int(frames[0]["len"]) == len(plain)
    assert frames[1]["sha1"] == sha1(mirror.converted([unit]))
    assert "nalu marked as invalid" in host.logs(7)


def codec_cases(encoded):
    h264, h265 = encoded["h264"], encoded["h265"]
    sps, pps = h264.parameter_sets["sps"], h264.parameter_sets["pps"]
    vps, hsps, hpps = h265.parameter_set_list()
    good265 = mirror.codec_payload_h265(vps, hsps, hpps)
    sps_end = 117 + 5 + len(vps)
    return {
        # name: (payload, h265, error expected, video_pause expected)
        "h264 lengths past the end": (mirror.codec_payload_h264(sps, pps)[:-3], False,
                                      " pps_sps error: packet remainder size = -3 < 0", False),
        "h264 sps length past the end": (mirror.codec_payload_h264(sps, pps)[:9], False, "pps_sps error", False),
        "h264 too short for a length": (b"\x01\x42\x00", False, "pps_sps error", False),
        "h264 over the prefix limit": (mirror.codec_payload_h264(sps + bytes(1025 - 8 - len(sps) - len(pps)), pps),
                                       False, "Invalid SPS+PPS length 1025 exceeds limit 1024", False),
        "h265 vps of 256 bytes": (mirror.codec_payload_h265(vps + bytes(256 - len(vps)), hsps, hpps), True,
                                  "non-conforming HEVC VPS/SPS/PPS payload (VPS)", True),
        "h265 sps marker missing": (good265[:sps_end] + b"\xa5" + good265[sps_end + 1:], True,
                                    "non-conforming HEVC VPS/SPS/PPS payload (SPS)", True),
        "h265 pps cut short": (good265[:-2], True, "non-conforming HEVC VPS/SPS/PPS payload (PPS)", True),
        "h265 only the head": (good265[:119], True, "non-conforming HEVC VPS/SPS/PPS payload (VPS)", True),
    }


@pytest.mark.parametrize("name", ["h264 lengths past the end", "h264 sps length past the end",
                                  "h264 too short for a length", "h264 over the prefix limit",
                                  "h265 vps of 256 bytes", "h265 sps marker missing", "h265 pps cut short",
                                  "h265 only the head"])
def test_bad_codec_packets_keep_no_prefix(hosts, encoded, name):
    payload, h265, error, paused = codec_cases(encoded)[name]
    stream = encoded["h265" if h265 else "h264"]
    host = hosts()
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    with connect(host) as conn:
        conn.send(packets.codec(payload, frame_timestamp(0)))
        conn.send(packets.video(stream.frames[0], frame_timestamp(0)))
        frame = wait_frames(host, 1)[0]
    assert frame["sha1"] == sha1(mirror.converted(stream.frames[0]))
    assert any(error in line for line in host.logs(3)), host.logs(3)
    assert bool(host.callbacks("video_pause")) == paused


def test_codec_change_and_refused_codec_report_a_reset_at_thread_end(hosts, encoded):
    h264, h265 = encoded["h264"], encoded["h265"]
    for args, first, second, error in (
            ((), h264, h265, "invalid video codec change to H265: codec was set previously"),
            ((), h265, h264, "invalid codec change to H264: codec was set previously"),
            (("--codec-result", "-1"), h264, None, "failed to set video codec as H264 ")):
        host = hosts(*args)
        packets = MirrorPackets(SESSION_KEY, STREAM_ID)
        with connect(host) as conn:
            conn.send(packets.codec(first.codec_payload(), frame_timestamp(0)))
            if second:
                conn.send(packets.codec(second.codec_payload(), frame_timestamp(1)))
            conn.send(packets.video(first.frames[0], frame_timestamp(1)))
            frame = wait_frames(host, 1)[0]
        # The refused codec packet leaves no prefix; the thread goes on.
        assert frame["sha1"] == sha1(mirror.converted(first.frames[0]))
        assert error in host.logs(3)
        assert host.callbacks("conn_reset") == []
        host.command("stop")
        host.wait_for("^STOPPED$")
        assert host.callbacks("conn_reset") == ["1"]


def test_broken_connection_reports_connection_lost(hosts, encoded):
    stream = encoded["h264"]
    host = hosts()
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    conn = MirrorConnection("127.0.0.1", host.port)
    conn.send(packets.codec(stream.codec_payload(), frame_timestamp(0)))
    video = packets.video(stream.frames[0], frame_timestamp(0))
    conn.send(video[:len(video) // 2])
    time.sleep(0.1)
    conn.reset()
    host.wait_for(r"^CALLBACK conn_reset 1$")
    assert host.callbacks("mirror_stream_active") == ["1", "0"]
    assert any(line.startswith("raop_rtp_mirror error in recv: ") for line in host.logs(3))
    # A thread that ended by itself is released by stop; start listens again.
    host.command("stop")
    host.wait_for("^STOPPED$")
    mark = host.mark()
    host.command("start")
    host.port = host.wait_port(mark)
    with connect(host) as again:
        data, expected = MirrorPackets(SESSION_KEY, STREAM_ID).stream(stream)
        again.send(data)
        assert len(wait_frames(host, len(expected), since=mark)) == len(expected)


@pytest.mark.parametrize("size", [-1, -2147483648, 0x7fffffff, 16 * 1024 * 1024 + 1])
def test_impossible_payload_size_closes_the_connection(hosts, encoded, size):
    stream = encoded["h264"]
    host = hosts()
    with connect(host) as conn:
        conn.send(header(size, mirror.VIDEO, raw_size=size & 0xffffffff))
        assert conn.closed_by_peer()
    assert any("is negative or above 16777216 bytes" in line for line in host.logs(3))
    assert host.peak_memory_kib() < 64 * 1024
    # The receiver keeps serving: the next connection streams normally.
    with connect(host) as conn:
        data, expected = MirrorPackets(SESSION_KEY, STREAM_ID).stream(stream)
        conn.send(data)
        assert len(wait_frames(host, len(expected))) == len(expected)


def test_sender_closing_mid_header_and_mid_payload(hosts, encoded):
    stream = encoded["h264"]
    host = hosts()
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    with connect(host) as conn:
        conn.send(bytes(50))
    host.wait_for(r"got 50 bytes of 128 byte header")
    # A closed header is no error: the next sender connects.
    with connect(host) as conn:
        conn.send(packets.codec(stream.codec_payload(), frame_timestamp(0)))
        # A payload size longer than what the connection delivers.
        conn.send(header(5000, mirror.VIDEO, frame_timestamp(0)) + bytes(100))
        time.sleep(0.05)
    host.wait_for(r"^LOG 3 raop_rtp_mirror tcp socket was closed by client \(recv returned 0\)$")
    host.wait_for(r"^CALLBACK mirror_stream_active 0$")
    assert host.callbacks("conn_reset") == []
    assert host.frames() == []


def test_empty_codec_packet_ends_the_stream(hosts):
    host = hosts()
    with connect(host) as conn:
        conn.send(header(0, mirror.CODEC))
        host.wait_for(r"^CALLBACK video_reset 1$")
        assert conn.closed_by_peer()
    assert any("received type 0x01 packet with no payload" in line for line in host.logs(3))
    assert host.callbacks("mirror_stream_active") == ["1", "0"]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", host.port), timeout=2).close()


def test_only_the_client_that_set_up_the_stream_may_connect(hosts, encoded):
    stream = encoded["h264"]
    host = hosts("--remote", "127.0.0.2")
    with connect(host) as stranger:
        stranger.send(MirrorPackets(SESSION_KEY, STREAM_ID).stream(stream)[0])
        assert stranger.closed_by_peer()
    assert any("refused a connection from 127.0.0.1" in line for line in host.logs(4))
    with connect(host, source="127.0.0.2") as client:
        data, expected = MirrorPackets(SESSION_KEY, STREAM_ID).stream(stream)
        client.send(data)
        assert len(wait_frames(host, len(expected))) == len(expected)


def test_other_packet_types_and_geometry_checks(hosts, encoded):
    stream = encoded["h264"]
    host = hosts("--fps")
    info = plistlib.dumps({"fps": 59.5, "width": 1920}, fmt=plistlib.FMT_BINARY)
    packets = MirrorPackets(SESSION_KEY, STREAM_ID)
    with connect(host) as conn:
        conn.send(header(len(info), mirror.PERFORMANCE) + info)
        trailer = info + bytes(25000)
        conn.send(header(len(trailer), mirror.PERFORMANCE) + trailer)
        # Deep enough to overflow the parser's stack: refused, and the stream goes on.
        deep = nested(100000) + bytes(25000)
        conn.send(header(len(deep), mirror.PERFORMANCE) + deep)
        conn.send(header(3, mirror.ONCE_PER_SECOND) + b"abc")
        conn.send(header(4, 7) + b"abcd")
        geometry = (float("nan"), 1e9, -5.0, 0.0, 320.0, float("inf"))
        conn.send(packets.codec(stream.codec_payload(), frame_timestamp(0), geometry=geometry))
        conn.send(packets.video(stream.frames[0], frame_timestamp(0)))
        wait_frames(host, 1)
    assert sum("<real>59.5</real>" in line for line in host.logs(6)) == 2
    assert "video streaming performance info: property list refused, more than 10000 objects" in host.logs(3)
    assert any("video_info packet had 25kB trailer" in line for line in host.logs(7))
    assert any("Received old-protocol once-per-second packet" in line for line in host.logs(7))
    assert any("Received unexpected TCP packet from client, size 4" in line for line in host.logs(4))
    assert host.callbacks("video_set_codec_and_size") == ["1 0 0 0 0 320 0"]
    assert sum("geometry value" in line for line in host.logs(4)) == 4
