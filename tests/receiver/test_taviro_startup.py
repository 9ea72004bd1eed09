"""What the receiver program sets up from its options before the first
sender comes: the advertised features word and display values, as a sender
reads them from GET /info and the service records, and the PIN register read
back at start-up."""

import base64

import pytest

from sender.pairing import Device, Verify
from sender.session import txt_record
from support.receiver_process import Receiver, wait_port

# (options, features word, (width, height, refresh rate, maximum frame rate))
ADVERTISED = [
    ([], 0x527FFEE6, (1920, 1080, 60, 30)),
    (["-pin"], 0x5A7FFEE6, (1920, 1080, 60, 30)),
    (["-pin", "-pw"], 0x527FFEE6, (1920, 1080, 60, 30)),
    (["-h265"], 0x400527FFEE6, (3840, 2160, 60, 30)),
    (["-hls", "-h265", "-pin"], 0x4005A7FFEF7, (3840, 2160, 60, 30)),
    (["-vs", "0"], 0x527FFEE6, (1920, 1080, 60, 1)),
    (["-s", "1280x720@50", "-fps", "25"], 0x527FFEE6, (1280, 720, 50, 25)),
    (["-h265", "-s", "1280x720"], 0x400527FFEE6, (1280, 720, 60, 30)),
]


@pytest.mark.parametrize("options, features, display", ADVERTISED,
                         ids=[" ".join(options) or "default" for options, _, _ in ADVERTISED])
def test_features_and_display_values(netns_pair, options, features, display):
    receiver = Receiver(netns_pair, "-d", "1", *options)
    try:
        # The service records exist once both services are registered.
        assert receiver.wait_for("advertised AirPlay service")
        with wait_port(netns_pair) as conn:
            info = conn.info().plist()
            txt = {kind: txt_record(conn.request_plist("GET", "/info", {"qualifier": [kind]}).plist()[kind])
                   for kind in ("txtAirPlay", "txtRAOP")}
    finally:
        assert receiver.stop() == 0
    words = f"0x{features & 0xFFFFFFFF:X},0x{features >> 32:X}"
    assert (info["features"], txt["txtAirPlay"]["features"], txt["txtRAOP"]["ft"]) == (features, words, words)
    (shown,) = info["displays"]
    width, height, refresh, max_fps = display
    assert (shown["width"], shown["height"], shown["maxFPS"]) == (width, height, max_fps)
    assert shown["refreshRate"] == pytest.approx(1 / refresh)


def test_pin_register_is_read_back_at_start_up(netns_pair, tmp_path):
    """Each line of the register holds a client's key, its device ID and its
    name; the key alone (the first 44 characters) lets a client through
    pair-verify without pairing with the PIN again."""
    known, other, stranger = Device(), Device(), Device()
    register = tmp_path / "register"
    register.write_text("".join(f"{base64.b64encode(device.public_key).decode()},{device_id},{name}\n"
                                for device, device_id, name in [(other, "AA:BB:CC:DD:EE:02", "Other Phone"),
                                                                (known, "AA:BB:CC:DD:EE:01", "Known Phone")]))
    receiver = Receiver(netns_pair, "-pin", "-reg", str(register))
    try:
        assert receiver.wait_for(f"Register {register} lists 2 pin-registered clients")
        mark = len(receiver.lines)
        with wait_port(netns_pair) as conn:
            server_pk = conn.info().plist()["pk"]
            assert Verify(known).run(conn, server_pk).status == 200
        # The next client may come once this one is gone.
        assert receiver.wait_for("Connection closed on socket", since=mark)
        with wait_port(netns_pair) as conn:
            first = Verify(stranger).step1(conn)
            assert (first.status, first.body) == (200, b"")
    finally:
        assert receiver.stop() == 0
