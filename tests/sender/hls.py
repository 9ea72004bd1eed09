"""An AirPlay video sender (as the YouTube app is one): it asks the receiver
to play a video by its address instead of mirroring. Requests are HTTP/1.1
without CSeq and carry X-Apple-Session-ID. One connection is turned into the
reverse-HTTP channel ("PTTH") on which the receiver asks for playlists
("FCUP" requests, POST /event); the sender answers each request there with
"200 OK" and delivers the playlist in a POST /action on its other connection.
The playback controls (/scrub, /rate, /stop, /playback-info) follow."""

import plistlib
import uuid as uuid_module

from .client import BINARY_PLIST, RtspConnection

PROTOCOL = "HTTP/1.1"
DEFAULT_SESSION = "6F2BD4A0-58C9-4C1B-9E07-2B1C0E3D4F5A"


def fcup_answer(event, data):
    """The parameters of the /action that delivers the playlist (bytes) an
    FCUP request asked for."""
    wanted = event.plist()["request"]
    return {
        "FCUP_Response_StatusCode": 200,
        "FCUP_Response_RequestID": wanted["FCUP_Response_RequestID"],
        "FCUP_Response_URL": wanted["FCUP_Response_URL"],
        "FCUP_Response_Data": data,
    }


class HlsSender:
    def __init__(self, host, port, session_id=DEFAULT_SESSION, timeout=5.0, source=None):
        """`source` is the local address the sender's connections come from."""
        self.host = host
        self.port = port
        self.session_id = session_id
        self.timeout = timeout
        self.source = source
        self.control = RtspConnection(host, port, timeout, source)
        self.events = None
        self.reverse_conns = []  # every connection that asked for the channel
        self.uuid = None
        self.asked = []  # the URL of every FCUP request answered, in order

    def close(self):
        self.control.close()
        for conn in self.reverse_conns:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, url, body=b"", content_type=None, conn=None, headers=()):
        conn = conn or self.control
        all_headers = [("X-Apple-Session-ID", self.session_id), *headers]
        return conn.request(method, url, all_headers, body, PROTOCOL, cseq=None, content_type=content_type)

    def request_plist(self, method, url, value, conn=None):
        return self.request(method, url, plistlib.dumps(value, fmt=plistlib.FMT_BINARY), BINARY_PLIST, conn)

    # --- the reverse channel -------------------------------------------------

    def reverse(self):
        """Asks for the reverse-HTTP channel on a new connection; returns the
        receiver's answer."""
        conn = RtspConnection(self.host, self.port, self.timeout, self.source)
        response = self.request("POST", "/reverse", conn=conn,
                                headers=[("Upgrade", "PTTH/1.0"), ("Connection", "Upgrade"),
                                         ("X-Apple-Purpose", "event")])
        self.reverse_conns.append(conn)
        if response.status == 101:
            self.events = conn
        return response

    def read_event(self, timeout=None):
        """The receiver's next request on the reverse channel, answered
        "200 OK" as a sender does."""
        request = self.events.read_request(timeout)
        self.events.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        return request

    # --- playback ------------------------------------------------------------

    def play(self, location, start=None, uuid=None, client_proc_name=None):
        self.uuid = uuid or str(uuid_module.uuid4()).upper()
        body = {"uuid": self.uuid, "Content-Location": location}
        if start is not None:
            body["Start-Position-Seconds"] = float(start)
        if client_proc_name is not None:
            body["clientProcName"] = client_proc_name
        return self.request_plist("POST", "/play", body)

    def action(self, action_type, params):
        return self.request_plist("POST", "/action", {"type": action_type, "params": params})

    def answer_fcup(self, event, data):
        """Delivers the playlist (bytes) an FCUP request asked for."""
        return self.action("unhandledURLResponse", fcup_answer(event, data))

    def send_fcup_answer(self, event, data):
        """Sends what answer_fcup sends without waiting for the receiver's
        answer, which control.read_response() then reads."""
        body = plistlib.dumps({"type": "unhandledURLResponse", "params": fcup_answer(event, data)},
                              fmt=plistlib.FMT_BINARY)
        self.control.send_raw(self.control.build("POST", "/action", [("X-Apple-Session-ID", self.session_id)], body,
                                                 PROTOCOL, cseq=None, content_type=BINARY_PLIST))

    def serve_playlists(self, playlists, count=None, done=None):
        """Answers FCUP requests from the dictionary URL -> playlist text:
        `count` of them, or until done() holds after an answer; returns the
        URLs asked for, in order."""
        asked = []
        while len(asked) != count and not (asked and done and done()):
            event = self.read_event()
            url = event.plist()["request"]["FCUP_Response_URL"]
            asked.append(url)
            self.asked.append(url)
            response = self.answer_fcup(event, playlists[url].encode())
            assert response.status == 200, response
        return asked

    def scrub(self, position):
        return self.request("POST", f"/scrub?position={position}")

    def rate(self, value):
        return self.request("POST", f"/rate?value={value}")

    def stop(self):
        return self.request("POST", "/stop")

    def playback_info(self):
        return self.request("GET", "/playback-info")

