"""A string of a sender's binary property list may be UTF-16 with U+0000
inside; libplist's own string getter aborts the process on such a string.
The real receiver, standalone and embedded, gets each request of the table
with such a text in one of the strings it reads: it answers as the handler
does for an invalid value and still runs and answers afterwards."""

import plistlib

import pytest

from sender.client import BINARY_PLIST
from sender.setup import key_setup_body
from support.receiver_process import Receiver, embedding, wait_port

# Not ASCII, so that the text goes out as a UTF-16 string, NUL and all.
NUL_TEXT = "ab\x00\u00e9"
SESSION = "6F2BD4A0-58C9-4C1B-9E07-2B1C0E3D4F5A"
MASTER_URL = "sender://test/master.m3u8"


def binary_plist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


def rtsp(conn, method, url, value):
    return conn.request(method, url, body=binary_plist(value), content_type=BINARY_PLIST)


def hls(conn, url, value):
    return conn.request("POST", url, [("X-Apple-Session-ID", SESSION)], binary_plist(value), "HTTP/1.1", cseq=None,
                        content_type=BINARY_PLIST)


def setup(**texts):
    return lambda conn: rtsp(conn, "SETUP", "rtsp://receiver/1", key_setup_body(timing_port=7011, **texts))


def play(uuid, location=MASTER_URL, **more):
    return lambda conn: hls(conn, "/play", {"uuid": uuid, "Content-Location": location, **more})


def pin_setup(method, user):
    def run(conn):
        # Shows a PIN, so that a step 1 that got through would be answered.
        assert conn.request("POST", "/pair-pin-start").status == 200
        return rtsp(conn, "POST", "/pair-setup-pin", {"method": method, "user": user})
    return run


def action(action_type, params):
    def run(conn):
        # Only the client playing the current video may send actions. The
        # video's FCUP request has no reverse channel to go to.
        assert play("U-1")(conn).status == 200
        return hls(conn, "/action", {"type": action_type, "params": params})
    return run


# Request, answer status, the answer's property list where it has one, and
# whether the receiver resets its server after it (a failed /play does).
CASES = {
    "setup-deviceID": (setup(device_id=NUL_TEXT), 400, None, False),
    "setup-model": (setup(model=NUL_TEXT), 400, None, False),
    "setup-name": (setup(name=NUL_TEXT), 400, None, False),
    "setup-timingProtocol": (setup(timing_protocol="NTP" + NUL_TEXT), 400, None, False),
    "audioMode": (lambda conn: rtsp(conn, "POST", "/audioMode", {"audioMode": NUL_TEXT}), 200, None, False),
    # A qualifier that names nothing: the empty dictionary.
    "info-qualifier": (lambda conn: rtsp(conn, "GET", "/info", {"qualifier": [NUL_TEXT]}), 200, {}, False),
    "pair-setup-pin-method": (pin_setup("pin" + NUL_TEXT, "AA:BB:CC:DD:EE:01"), 470, None, False),
    "pair-setup-pin-user": (pin_setup("pin", "AA:BB:CC:DD:EE:01" + NUL_TEXT), 470, None, False),
    "play-uuid": (play(NUL_TEXT), 400, None, True),
    "play-location": (play("U-2", location=NUL_TEXT), 400, None, True),
    "play-clientProcName": (play("U-3", clientProcName=NUL_TEXT), 400, None, True),
    "action-type": (action(NUL_TEXT, {}), 400, None, False),
    "action-playlistRemove": (action("playlistRemove", {"item": {"uuid": NUL_TEXT}}), 400, None, False),
    "action-playlistInsert": (action("playlistInsert", {"item": {"uuid": NUL_TEXT}}), 400, None, False),
    "action-fcup-url": (action("unhandledURLResponse", {"FCUP_Response_URL": NUL_TEXT,
                                                        "FCUP_Response_Data": b"#EXTM3U\n"}), 400, None, False),
}


class ReceiverHost:
    """One receiver for all cases of a mode; a new one after one that ended."""

    def __init__(self, netns_pair, env):
        self.netns_pair = netns_pair
        self.env = env
        self.receiver = None
        self.codes = []

    def running(self):
        if self.receiver is None or self.receiver.proc.poll() is not None:
            if self.receiver is not None:
                self.codes.append(self.receiver.stop())
            self.receiver = Receiver(self.netns_pair, "-d", "-hls", env=self.env)
            wait_port(self.netns_pair).close()
        return self.receiver


@pytest.fixture(scope="module", params=[False, True], ids=["standalone", "embedded"])
def host(request, netns_pair):
    with embedding(request.param) as env:
        made = ReceiverHost(netns_pair, env)
        yield made
        if made.receiver is not None:
            made.codes.append(made.receiver.stop())
    assert made.codes == [0], made.codes


@pytest.mark.parametrize("case", CASES)
def test_a_text_holding_nul_is_refused_and_the_receiver_goes_on(host, netns_pair, case):
    send, status, answer, resets = CASES[case]
    # The text goes out as a UTF-16 string node, NUL and all.
    assert NUL_TEXT.encode("utf-16-be") in binary_plist(NUL_TEXT)
    receiver = host.running()
    mark = len(receiver.lines)
    with wait_port(netns_pair) as conn:
        response = send(conn)
    assert response.status == status, response
    if answer is not None:
        assert response.plist() == answer
    if resets:
        assert receiver.wait_for("Initialized server socket(s)", since=mark)
    # Alive, and a new connection gets the full server information.
    with wait_port(netns_pair) as conn:
        info = conn.request("GET", "/info")
    assert info.status == 200 and "deviceID" in info.plist()
    assert receiver.proc.poll() is None
