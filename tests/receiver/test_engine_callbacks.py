"""What the receiver program decides for a sender's requests: the volume
that SET_PARAMETER asks for, mapped to the player's volume and reported back,
and which clients it admits at SETUP by their device ID (the user's access
control)."""

import pytest

from sender.session import pair_and_verify
from sender.setup import TimingResponder, key_setup_body
from support.receiver_process import Receiver, wait_port

MUTE = "AirPlay volume -144.0 dB (slider 0%): GStreamer volume 0.000"
SOFTEST = "AirPlay volume -30.0 dB (slider 0%): GStreamer volume 0.000"
LOUDEST = "AirPlay volume 0.0 dB (slider 100%): GStreamer volume 1.000"

# (options, volume before any request, [(volume sent, lines logged, volume reported back)])
VOLUMES = [
    ([], 0.0, [
        ("-15", ["AirPlay volume -15.0 dB (slider 50%): GStreamer volume 0.178"], -15.0),
        ("-7.5", ["AirPlay volume -7.5 dB (slider 75%): GStreamer volume 0.422"], -7.5),
        ("-144", [MUTE], -144.0),
        ("-40", ["*** ERROR:  invalid AirPlay volume -40.000000 < -30.0, use -30.0", SOFTEST], -30.0),
        ("-30", [SOFTEST], -30.0),
        ("3", ["*** ERROR:  invalid AirPlay volume 3.000000 > 0.0, use 0.0", LOUDEST], 0.0),
        ("0", [LOUDEST], 0.0),
    ]),
    # The tapered curve halves the loudness per halving of the slider, and
    # never falls below the linear one.
    (["-taper", "-vol", "0.5"], -15.0, [
        ("-15", ["AirPlay volume -15.0 dB (slider 50%): GStreamer volume 0.316"], -15.0),
        ("-7.5", ["AirPlay volume -7.5 dB (slider 75%): GStreamer volume 0.620"], -7.5),
        ("-29", ["AirPlay volume -29.0 dB (slider 3%): GStreamer volume 0.035"], -29.0),
        ("-30", [SOFTEST], -30.0),
    ]),
    (["-db", "-20:-5", "-vol", "0"], -144.0, [
        ("-15", ["AirPlay volume -15.0 dB (slider 50%): GStreamer volume 0.237"], -15.0),
        ("0", ["AirPlay volume 0.0 dB (slider 100%): GStreamer volume 0.562"], 0.0),
        ("-144", [MUTE], -144.0),
    ]),
]


def reported_volume(conn):
    response = conn.get_parameter("volume\r\n")
    assert response.status == 200
    name, value = response.body.decode().split(":")
    assert name == "volume"
    return float(value)


@pytest.mark.parametrize("options, initial, steps", VOLUMES, ids=["default", "taper", "db-range"])
def test_volume_mapping(netns_pair, options, initial, steps):
    receiver = Receiver(netns_pair, *options)
    try:
        with wait_port(netns_pair) as conn:
            feedback = conn.keep_alive()
            try:
                assert conn.info().plist()["initialVolume"] == initial
                assert reported_volume(conn) == initial
                for sent, lines, reported in steps:
                    mark = len(receiver.lines)
                    assert conn.set_parameter(f"volume: {sent}\r\n").status == 200
                    assert receiver.wait_for(lines[-1], since=mark), receiver.lines[mark:]
                    logged = [line for line in receiver.lines[mark:] if "AirPlay volume" in line]
                    assert logged == lines, sent
                    assert reported_volume(conn) == reported, sent
            finally:
                feedback.stop()
    finally:
        assert receiver.stop() == 0


ALLOWED, OTHER, BLOCKED = "AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"
RESTRICTED = ["client connections have been restricted to those with listed deviceID,",
              f'use "-allow {OTHER}" to allow this client to connect.']


def denied(device_id):
    return [f"*** attempt to connect by blocked client (clientID {device_id}): DENIED"]


# (options, [(device ID of the key-carrying SETUP, admitted, lines logged about it)])
ADMISSION = [
    # A blocked client is refused even when it is also allowed.
    (["-restrict", "-allow", ALLOWED, "-allow", BLOCKED, "-block", BLOCKED],
     [(ALLOWED, True, []), (OTHER, False, RESTRICTED), (BLOCKED, False, denied(BLOCKED))]),
    (["-block", BLOCKED], [(OTHER, True, []), (BLOCKED, False, denied(BLOCKED))]),
]


@pytest.mark.parametrize("options, clients", ADMISSION, ids=["restrict", "block"])
def test_client_admission_by_device_id(netns_pair, options, clients):
    receiver = Receiver(netns_pair, *options)
    try:
        for device_id, admitted, lines in clients:
            mark = len(receiver.lines)
            with wait_port(netns_pair) as conn:
                with netns_pair.entered("b"):
                    timing = TimingResponder(host=netns_pair.address["b"])
                try:
                    pair_and_verify(conn)
                    response = conn.request_plist("SETUP", "rtsp://receiver/1",
                                                  key_setup_body(device_id=device_id, timing_port=timing.port))
                finally:
                    timing.close()
            # The next client may come once this one is gone.
            assert receiver.wait_for("Connection closed on socket", since=mark)
            # A refused client gets an answer without a body: nothing is set up for it.
            assert response.status == 200
            assert ("timingPort" in response.plist()) if admitted else response.body == b"", device_id
            request = f"connection request from Test Phone (iPhone14,2) with deviceID = {device_id}"
            assert receiver.wait_for(request, since=mark)
            if lines:
                assert receiver.wait_for(lines[-1], since=mark)
            about = [line for line in receiver.lines[mark:] if "restricted" in line or "-allow" in line
                     or "DENIED" in line]
            assert about == lines, device_id
    finally:
        assert receiver.stop() == 0
