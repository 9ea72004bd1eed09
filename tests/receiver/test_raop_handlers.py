"""The RTSP control handlers, driven by the test sender: server information in
its three forms, volume and parameters, TEARDOWN's paths, RECORD, FLUSH,
/feedback and /audioMode."""

import plistlib

import pytest

from sender import RtspConnection
from sender.client import BINARY_PLIST

HOST = "127.0.0.1"
SESSION = "A1B2C3D4-0000-1111-2222-333344445555"
DEVICE_KEYS = ["deviceID", "macAddress", "pk", "features", "name", "pi", "vv", "statusFlags", "keepAliveLowPower",
               "sourceVersion", "keepAliveSendStatsAsBody", "model"]


def connect(engine):
    return RtspConnection(HOST, engine.port)


def binary_plist(body):
    assert body.startswith(b"bplist00")
    return plistlib.loads(body)


def test_info_full_dictionary(engines):
    engine = engines("--name", "Living Room", "--set", "width=1280", "--set", "height=720",
                     "--set", "refreshRate=50", "--set", "maxFPS=25", "--set", "overscanned=1")
    with connect(engine) as conn:
        response = conn.info()
    assert response.header("Content-Type") == BINARY_PLIST
    info = binary_plist(response.body)
    assert list(info) == DEVICE_KEYS + ["initialVolume", "audioLatencies", "audioFormats", "displays"]
    assert info["deviceID"] == info["macAddress"] == "01:23:45:67:89:ab"
    assert isinstance(info["pk"], bytes) and len(info["pk"]) == 32
    assert info["pk"].hex() == engine.pk_hex
    assert info["name"] == "Living Room"
    assert isinstance(info["features"], int)
    assert info["pi"] == "2e388006-13ba-4041-9a67-25dd4a43d536"
    assert (info["vv"], info["statusFlags"], info["sourceVersion"], info["model"]) == (2, 68, "220.68",
                                                                                      "AppleTV3,2")
    assert info["keepAliveLowPower"] is True and info["keepAliveSendStatsAsBody"] is True
    assert isinstance(info["initialVolume"], float) and info["initialVolume"] == -12.5
    assert info["audioLatencies"] == [
        {"type": 100, "inputLatencyMicros": 0, "audioType": "default", "outputLatencyMicros": False},
        {"type": 101, "audioType": "default", "inputLatencyMicros": 0, "outputLatencyMicros": False}]
    assert [list(entry) for entry in info["audioLatencies"]] == [
        ["type", "inputLatencyMicros", "audioType", "outputLatencyMicros"],
        ["type", "audioType", "inputLatencyMicros", "outputLatencyMicros"]]
    assert all(entry["outputLatencyMicros"] is False for entry in info["audioLatencies"])
    assert info["audioFormats"] == [
        {"audioOutputFormats": 0x3FFFFFC, "type": 100, "audioInputFormats": 0x3FFFFFC},
        {"audioOutputFormats": 0x3FFFFFC, "type": 101, "audioInputFormats": 0x3FFFFFC}]
    (display,) = info["displays"]
    assert list(display) == ["uuid", "widthPhysical", "heightPhysical", "width", "height", "widthPixels",
                             "heightPixels", "rotation", "refreshRate", "maxFPS", "overscanned", "features"]
    assert display["uuid"] == "e0ff8a27-6738-3d56-8a16-cc53aacee925"
    assert (display["width"], display["widthPixels"], display["height"], display["heightPixels"]) == (
        1280, 1280, 720, 720)
    assert display["rotation"] is False and display["overscanned"] is True
    assert display["refreshRate"] == pytest.approx(1 / 50)
    assert (display["maxFPS"], display["features"], display["widthPhysical"]) == (25, 14, 0)


def test_info_without_a_volume_callback_reports_zero(engines):
    engine = engines("--no-volume")
    with connect(engine) as conn:
        assert binary_plist(conn.info().body)["initialVolume"] == 0.0
        assert conn.get_parameter("volume\r\n").body == b"volume: 0.0\r\n"


QUALIFIERS = [
    ({"qualifier": ["txtRAOP"]}, ["txtRAOP"]),
    ({"qualifier": ["txtAirPlay"]}, ["txtAirPlay"]),
    ({"qualifier": ["somethingElse"]}, []),
    ({"qualifier": []}, []),
    ({"other": 1}, []),
]


@pytest.mark.parametrize("body, keys", QUALIFIERS)
def test_info_qualifier_requests_answer_only_the_txt_record(engine, body, keys):
    with connect(engine) as conn:
        info = binary_plist(conn.request_plist("GET", "/info", body).body)
    assert list(info) == keys
    for key in keys:
        assert isinstance(info[key], bytes)


def test_info_unreadable_qualifier_and_other_content_types_give_an_empty_dictionary(engine):
    with connect(engine) as conn:
        unreadable = conn.request("GET", "/info", body=b"not a plist", content_type=BINARY_PLIST)
        other = conn.request("GET", "/info", body=b"x", content_type="text/plain")
    assert binary_plist(unreadable.body) == {} and binary_plist(other.body) == {}


def txt_entries(record):
    entries = []
    while record:
        length = record[0]
        entries.append(record[1:1 + length].decode())
        record = record[1 + length:]
    return entries


def test_info_txt_records_are_the_advertised_ones(engines, netns_pair):
    # The TXT records exist once the services are registered, which also
    # announces them: so the engine runs in a namespace of its own.
    engine = engines("--register", wrapper=lambda argv: netns_pair.command("a", argv))
    with netns_pair.entered("b"):
        conn = RtspConnection(netns_pair.address["a"], engine.port)
    with conn:
        raop = binary_plist(conn.request_plist("GET", "/info", {"qualifier": ["txtRAOP"]}).body)["txtRAOP"]
        airplay = binary_plist(conn.request_plist("GET", "/info", {"qualifier": ["txtAirPlay"]}).body)["txtAirPlay"]
        beacon = binary_plist(conn.request("GET", "/info?txtAirPlay&txtRAOP", cseq=None).body)
    assert (beacon["txtRAOP"], beacon["txtAirPlay"]) == (raop, airplay)
    assert txt_entries(raop)[:2] == ["ch=2", "cn=0,1,2,3"]
    assert f"pk={engine.pk_hex}" in txt_entries(raop)
    assert txt_entries(airplay)[0] == "deviceid=01:23:45:67:89:ab"
    assert f"pk={engine.pk_hex}" in txt_entries(airplay)


def test_get_parameter_volume(engine):
    with connect(engine) as conn:
        response = conn.get_parameter("volume\r\n")
        assert response.body == b"volume: -12.500000\r\n"
        assert response.header("Content-Type") == "text/parameters"
        mark = engine.mark()
        assert conn.get_parameter("speed\r\nvolume\r\n").body == b"volume: -12.500000\r\n"
        assert "Found an unknown parameter: speed" in engine.logs(level=4, since=mark)


@pytest.mark.parametrize("text, content_type", [("volume", "text/parameters"), ("speed\r\n", "text/parameters"),
                                                ("volume\r\n", "text/plain"), ("", "text/parameters")])
def test_get_parameter_without_an_answer_body(engine, text, content_type):
    with connect(engine) as conn:
        response = conn.get_parameter(text, content_type)
        assert (response.status, response.body) == (200, b"")


@pytest.mark.parametrize("method", ["GET_PARAMETER", "SET_PARAMETER"])
def test_parameters_without_content_type_get_451(engine, method):
    with connect(engine) as conn:
        response = conn.request(method, "rtsp://127.0.0.1/1", body=b"volume\r\n", cseq=6)
    assert (response.protocol, response.status, response.reason) == ("RTSP/1.0", 451, "Parameter not understood")
    assert response.headers == [("Server", "AirTunes/220.68"), ("CSeq", "6")]


def test_set_parameter_volume_reaches_the_program_at_once(engine):
    with connect(engine) as conn:
        assert conn.set_parameter("volume: -20.500000\r\n").status == 200
        assert conn.set_parameter("volume: -144.000000\r\n").status == 200
    assert engine.callbacks("audio_set_volume") == ["-20.500", "-144.000"]


SET_PARAMETER_WITHOUT_AUDIO = [
    ("progress: 1/2/3\r\n", "text/parameters", "RAOP not initialized at SET_PARAMETER"),
    (b"\xff\xd8\xff\xe0jpeg", "image/jpeg", "RAOP not initialized at SET_PARAMETER coverart"),
    (b"\x89PNG", "image/png", "RAOP not initialized at SET_PARAMETER coverart"),
    (b"mlit\x00\x00\x00\x00", "application/x-dmap-tagged", "RAOP not initialized at SET_PARAMETER metadata"),
]


@pytest.mark.parametrize("body, content_type, warning", SET_PARAMETER_WITHOUT_AUDIO)
def test_set_parameter_without_an_audio_stream_is_logged(engine, body, content_type, warning):
    with connect(engine) as conn:
        response = conn.set_parameter(body, content_type)
    assert (response.status, response.body) == (200, b"")
    assert warning in engine.logs(level=4)
    assert engine.callbacks("audio_set_volume") == []


def test_teardown_of_audio_stops_cover_art_only(engine):
    with connect(engine) as conn:
        response = conn.teardown([96, 110])
    assert response.header("Connection") == "close"
    assert engine.callbacks("audio_stop_coverart_rendering") == [""]
    assert engine.callbacks("video_reset") == []


def test_teardown_of_mirror_resets_video(engine):
    with connect(engine) as conn:
        conn.teardown([110])
    assert engine.callbacks("video_reset") == ["1"]
    assert "TEARDOWN request,  96=0, 110=1" in engine.logs(level=7)


def test_teardown_of_mirror_after_server_info_hands_over_to_hls(engines):
    engine = engines("--hls")
    with connect(engine) as raop, connect(engine) as airplay:
        assert raop.options().status == 200
        airplay.request("GET", "/server-info", [("X-Apple-Session-ID", SESSION)], protocol="HTTP/1.1", cseq=None)
        raop.teardown([110])
        # A SETUP clears the mark again.
        raop.request("SETUP", "rtsp://127.0.0.1/1")
        raop.teardown([110])
    assert engine.callbacks("video_reset") == ["5", "1"]


def test_full_teardown_resets_hls_playback_when_a_player_is_connected(engines):
    engine = engines("--hls")
    with connect(engine) as raop, connect(engine) as player:
        assert raop.options().status == 200
        raop.teardown()
        assert engine.callbacks("video_reset") == []
        player.request("GET", "/master.m3u8", [("Host", "localhost")], protocol="HTTP/1.1", cseq=None)
        response = raop.teardown([])
        assert response.body == b""
    assert engine.callbacks("video_reset") == ["2"]


@pytest.mark.parametrize("delay, latency", [(None, "11025"), (100000, "4410"), (0, "0"), (10000000, "441000")])
def test_record_announces_the_audio_latency(engines, delay, latency):
    engine = engines(*([] if delay is None else ["--set", f"audio_delay_micros={delay}"]))
    with connect(engine) as conn:
        assert conn.record().header("Audio-Latency") == latency


def test_flush_without_an_audio_stream(engine):
    with connect(engine) as conn:
        response = conn.request("FLUSH", "rtsp://127.0.0.1/1", [("RTP-Info", "seq=7;rtptime=1")])
    assert response.status == 200
    assert "Flush with RTP-Info: seq=7;rtptime=1" in engine.logs(level=7)
    assert "RAOP not initialized at FLUSH" in engine.logs(level=4)


def test_feedback_calls_the_program(engine):
    with connect(engine) as conn:
        for _ in range(2):
            response = conn.feedback()
            assert (response.status, response.body) == (200, b"")
    assert engine.callbacks("conn_feedback") == ["", ""]


@pytest.mark.parametrize("mode, level", [("default", 7), ("moviePlayback", 6)])
def test_audio_mode_is_logged(engine, mode, level):
    with connect(engine) as conn:
        assert conn.audio_mode(mode).status == 200
    assert f'Unhandled RTSP request "audioMode: {mode}"' in engine.logs(level=level)


def test_server_info_xml(engines):
    engine = engines("--hls")
    with connect(engine) as conn:
        response = conn.request("GET", "/server-info", [("X-Apple-Session-ID", SESSION)], protocol="HTTP/1.1",
                                cseq=None)
    assert response.body.startswith(b"<?xml")
    info = plistlib.loads(response.body)
    assert list(info) == ["features", "macAddress", "model", "osBuildVersion", "protovers", "srcvers", "vv",
                          "deviceid"]
    assert info == {"features": 639, "macAddress": "01:23:45:67:89:ab", "model": "AppleTV3,2",
                    "osBuildVersion": "12B435", "protovers": "1.0", "srcvers": "220.68", "vv": 2,
                    "deviceid": "01:23:45:67:89:ab"}
