"""HLS video requests over real sockets against the engine: the reverse-HTTP
channel and its FCUP requests, /play and the playlists delivered in /action,
the playlists served to the local player, the playback controls, and who may
make these requests."""

import plistlib
import re

import pytest

from sender import RtspConnection
from sender.hls import HlsSender
from sender.setup import TimingResponder, challenge_nonce, digest_authorization, key_setup_body

HOST = "127.0.0.1"
OTHER = "127.0.0.2"
MASTER_URL = "sender://test/master.m3u8"
MEDIA_URIS = ["sender://test/audio_en.m3u8", "sender://test/v360.m3u8", "sender://test/v720.m3u8"]
MASTER = (
    "#EXTM3U\n"
    '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,URI="sender://test/audio_en.m3u8"\n'
    '#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS="avc1.4d401e,mp4a.40.2",AUDIO="aud"\n'
    "sender://test/v360.m3u8\n"
    '#EXT-X-STREAM-INF:BANDWIDTH=1600000,RESOLUTION=1280x720,CODECS="avc1.4d401f,mp4a.40.2",AUDIO="aud"\n'
    "sender://test/v720.m3u8")
# The media playlists lack their last line feed, which the receiver adds.
PLAYLISTS = {MASTER_URL: MASTER, **{uri: f"#EXTM3U\n#EXTINF:5.0,\nhttps://cdn.example/{i}.ts\n#EXT-X-ENDLIST"
                                    for i, uri in enumerate(MEDIA_URIS)}}
FCUP_KEYS = ["sessionID", "type", "request"]
FCUP_REQUEST_KEYS = ["FCUP_Response_ClientInfo", "FCUP_Response_ClientRef", "FCUP_Response_RequestID",
                     "FCUP_Response_URL", "sessionID", "FCUP_Response_Headers"]
# A master playlist with one rendition, for videos of a chosen length.
ONE_RENDITION_URL = "sender://test/video.m3u8"
ONE_RENDITION = ('#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS="avc1.4d401e,mp4a.40.2"\n'
                 f"{ONE_RENDITION_URL}\n")
DELETED = re.compile(r"^deleting playlist playback_uuid (\S+) duration \(seconds\) ([0-9.]+)$")


def local_player(engine):
    """A connection of the local HLS player: Host and no session ID."""
    return RtspConnection(HOST, engine.port)


def player_get(conn, engine, path):
    return conn.request("GET", path, [("Host", f"localhost:{engine.port}")], protocol="HTTP/1.1", cseq=None)


def master_asked(sender):
    """Reverse channel and /play: the receiver's FCUP request for the master."""
    assert sender.reverse().status == 101
    assert sender.play(MASTER_URL).status == 200
    return sender.read_event()


def started(engine, sender, start=5.0):
    """Reverse channel, /play and every playlist: the video is playing."""
    assert sender.reverse().status == 101
    assert sender.play(MASTER_URL, start=start, client_proc_name="YouTube").status == 200
    assert sender.serve_playlists(PLAYLISTS, 4) == [MASTER_URL, *MEDIA_URIS]
    engine.wait_for(r"^CALLBACK on_video_play ", timeout=10)


def fetched(engine, sender, seconds):
    """A new video of one rendition lasting `seconds`: /play and both
    playlists; returns its UUID."""
    since = engine.mark()
    assert sender.play(MASTER_URL).status == 200
    media = f"#EXTM3U\n#EXTINF:{seconds},\nhttps://cdn.example/0.ts\n#EXT-X-ENDLIST\n"
    assert sender.serve_playlists({MASTER_URL: ONE_RENDITION, ONE_RENDITION_URL: media}, 2) == [
        MASTER_URL, ONE_RENDITION_URL]
    engine.wait_for(r"^CALLBACK on_video_play ", since=since)
    return sender.uuid


def deleted(engine, since):
    """The stored videos that were deleted: (UUID, duration)."""
    return [(m.group(1), float(m.group(2))) for line in engine.logs(level=6, since=since)
            if (m := DELETED.match(line))]


@pytest.fixture
def hls_engine(engines):
    return engines("--hls")


def test_play_fetches_every_playlist_then_plays_the_local_address(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        reverse = sender.reverse()
        assert (reverse.protocol, reverse.status, reverse.reason) == ("HTTP/1.1", 101, "Switching Protocols")
        assert reverse.header("Connection") == "Upgrade" and reverse.header("Upgrade") == "PTTH/1.0"
        assert sender.play(MASTER_URL, start=5.0, client_proc_name="YouTube").status == 200

        event = sender.read_event()
        assert (event.method, event.url, event.protocol) == ("POST", "/event", "HTTP/1.1")
        assert event.header("X-Apple-Session-ID") == sender.session_id
        assert event.header("Content-Type") == "text/x-apple-plist+xml"
        body = event.plist()
        assert list(body) == FCUP_KEYS and list(body["request"]) == FCUP_REQUEST_KEYS
        assert body["sessionID"] == 1 and body["type"] == "unhandledURLRequest"
        request = body["request"]
        assert (request["FCUP_Response_ClientInfo"], request["FCUP_Response_ClientRef"]) == (1, 40030004)
        assert (request["FCUP_Response_RequestID"], request["FCUP_Response_URL"]) == (1, MASTER_URL)
        assert request["FCUP_Response_Headers"] == {
            "X-Playback-Session-Id": sender.session_id,
            "User-Agent": "AppleCoreMedia/1.0.0.11B554a (Apple TV; U; CPU OS 7_0_4 like Mac OS X; en_us"}
        assert engine.callbacks("on_video_play") == []

        assert sender.answer_fcup(event, MASTER.encode()).status == 200
        for number, uri in enumerate(MEDIA_URIS, start=2):
            event = sender.read_event()
            assert event.plist()["request"]["FCUP_Response_RequestID"] == number
            assert event.plist()["request"]["FCUP_Response_URL"] == uri
            if number < 4:
                assert engine.callbacks("on_video_play") == []
            assert sender.answer_fcup(event, PLAYLISTS[uri].encode()).status == 200
        engine.wait_for(r"^CALLBACK on_video_play ")
        assert engine.callbacks("on_video_play") == [f"http://localhost:{engine.port}/master.m3u8 5.000"]

        local = f"http://localhost:{engine.port}"
        with local_player(engine) as player:
            master = player_get(player, engine, "/master.m3u8")
            assert master.status == 200
            assert master.header("Content-Type") == "application/x-mpegURL; charset=utf-8"
            assert master.header("Access-Control-Allow-Origin") == "*"
            assert master.header("Server") is None
            text = master.body.decode()
            assert "sender://" not in text
            assert f'URI="{local}/audio_en.m3u8",DEFAULT=YES,AUTOSELECT=YES\n' in text
            assert f"\n{local}/v360.m3u8\n" in text
            media = player_get(player, engine, "/v720.m3u8")
            assert media.body.decode() == PLAYLISTS[MEDIA_URIS[2]] + "\n"
            missing = player_get(player, engine, "/v1080.m3u8")
            assert (missing.status, missing.body) == (404, b"")
            assert missing.header("Date")


def test_play_deletes_short_videos_and_keeps_nine_besides_the_new_one(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        assert sender.reverse().status == 101
        # A video shorter than 90 s goes at the next /play; one of 90 s stays.
        short = fetched(engine, sender, 89.9)
        since = engine.mark()
        kept = [fetched(engine, sender, 90.0)]
        kept += [fetched(engine, sender, 100.0) for _ in range(8)]
        assert deleted(engine, since) == [(short, pytest.approx(89.9, abs=1e-4))]
        # Slots 0 to 8 hold nine kept videos; the next one goes into slot 9
        # and the one after it, in slot 0, goes.
        since = engine.mark()
        kept.append(fetched(engine, sender, 100.0))
        assert deleted(engine, since) == [(kept[0], 90.0)]
        # The next one takes the freed slot 0, and slot 1 goes.
        since = engine.mark()
        kept.append(fetched(engine, sender, 100.0))
        assert deleted(engine, since) == [(kept[1], 100.0)]

        # A kept video resumes without fetching; a deleted one is fetched anew.
        since = engine.mark()
        assert sender.play(MASTER_URL, uuid=kept[2]).status == 200
        assert engine.callbacks("on_video_play", since) == [f"http://localhost:{engine.port}/master.m3u8 0.000"]
        sender.events.expect_silence(0.5)
        assert sender.play(MASTER_URL, uuid=kept[0]).status == 200
        assert sender.read_event().plist()["request"]["FCUP_Response_URL"] == MASTER_URL


def test_controls_reach_the_program(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        started(engine, sender)
        assert sender.scrub("20.5").status == 200
        assert sender.rate("0.000000").status == 200
        assert sender.request("POST", "/rate?value").status == 200
        assert sender.stop().status == 200
        assert engine.callbacks("on_video_scrub") == ["20.500"]
        assert engine.callbacks("on_video_rate") == ["0.000", "0.000"]
        assert engine.callbacks("on_video_stop") == [""]

        info = sender.playback_info()
        assert info.header("Content-Type") == "text/x-apple-plist+xml"
        values = plistlib.loads(info.body)
        assert list(values) == ["duration", "position", "rate", "readyToPlay", "playbackBufferEmpty",
                                "playbackBufferFull", "playbackLikelyToKeepUp", "loadedTimeRanges",
                                "seekableTimeRanges"]
        assert (values["duration"], values["position"], values["rate"]) == (10.0, 2.5, 1.0)
        assert values["loadedTimeRanges"] == [{"duration": 7.5, "start": 2.5}]
        assert values["seekableTimeRanges"] == [{"duration": 10.0, "start": 0.0}]

        engine.command("playback_info 10 -1 1 0 10")
        engine.sync()
        unknown = sender.playback_info()
        assert (unknown.status, unknown.body) == (200, b"")
        assert sender.control.is_open()
        engine.command("playback_info -1 3 1 0 10")
        engine.sync()
        since = engine.mark()
        finished = sender.playback_info()
        assert (finished.status, finished.body) == (200, b"")
        sender.control.expect_closed()
        assert engine.callbacks("video_reset", since) == ["2"]


def test_a_stored_video_resumes_without_fetching(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        started(engine, sender, start=5.0)
        first = sender.uuid
        assert sender.action("playlistRemove", {"item": {"uuid": first}}).status == 200
        assert engine.callbacks("on_video_playlist_remove") == [""]
        since = engine.mark()
        assert sender.play(MASTER_URL, start=3.0, uuid=first).status == 200
        # The resume position the program gave (12.5) is later than the start.
        assert engine.callbacks("on_video_play", since) == [f"http://localhost:{engine.port}/master.m3u8 12.500"]
        sender.events.expect_silence(0.5)


@pytest.mark.parametrize("location", ["http://video.example/clip.m3u8", "https://video.example/clip.m3u8"])
def test_a_web_address_plays_at_once(hls_engine, location):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        assert sender.reverse().status == 101
        assert sender.play(location, start=1.5).status == 200
        assert engine.callbacks("on_video_play") == [f"{location} 1.500"]
        sender.events.expect_silence(0.5)


def test_a_playlist_request_without_a_reverse_channel_is_refused(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        assert sender.play(MASTER_URL).status == 200
    assert "fcup_request failed to retrieve socket_fd from httpd" in engine.logs(level=3)


def test_a_second_reverse_channel_is_refused_and_stays_a_plain_connection(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender, HlsSender(HOST, engine.port) as second:
        assert sender.reverse().status == 101
        refused = second.reverse()
        assert refused.status == 200
        assert any("multiple EVENT (PTTH) connections (2) are forbidden" in line for line in engine.logs(level=3))
        # Its requests are still parsed, and FCUP requests go to the first channel.
        assert second.request("GET", "/server-info", conn=second.reverse_conns[0]).status == 200
        assert sender.play(MASTER_URL).status == 200
        assert sender.read_event().plist()["request"]["FCUP_Response_URL"] == MASTER_URL


@pytest.mark.parametrize("body", [
    {"uuid": "A"},                                         # no Content-Location
    {"uuid": "B", "Content-Location": "sender://test/clip.mp4"},
    {"Content-Location": MASTER_URL},                      # no uuid
], ids=["no-location", "not-a-master", "no-uuid"])
def test_a_bad_play_is_refused_and_the_connection_closed(hls_engine, body):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        response = sender.request_plist("POST", "/play", body)
        assert response.status == 400
        sender.control.expect_closed()
        assert engine.callbacks("conn_reset") == ["2"]
        assert engine.callbacks("on_video_play") == []


@pytest.mark.parametrize("bad, line", [
    (MASTER.replace("TYPE=AUDIO", "TYPE=SOUND"), "master playlist rejected: unknown EXT-X-MEDIA TYPE"),
    ('#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS="vp09.00.40.08"\nsender://test/vp9.m3u8\n',
     "master playlist rejected: the player would refuse its only variant"),
], ids=["unknown media type", "one variant the player refuses"])
def test_a_master_playlist_the_receiver_cannot_take_is_rejected(hls_engine, bad, line):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        event = master_asked(sender)
        assert sender.answer_fcup(event, bad.encode()).status == 400
        assert line in engine.logs(level=3)
        sender.events.expect_silence(0.5)
        assert engine.callbacks("on_video_play") == []
        assert sender.request("GET", "/server-info").status == 200


def test_an_invalid_playlist_answer_is_refused(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        event = master_asked(sender)
        assert sender.answer_fcup(event, b"#EXTM3X\n").status == 400
        assert sender.action("unhandledURLResponse", {"FCUP_Response_URL": MASTER_URL}).status == 400
        assert any("playlist is not a valid M3U8 playlist" in line for line in engine.logs(level=3))


def test_another_address_gets_403_while_the_session_is_held(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        started(engine, sender)
        since = engine.mark()
        with HlsSender(HOST, engine.port, session_id="OTHER", source=OTHER) as stranger:
            for response in (stranger.scrub("1"), stranger.rate("2"), stranger.stop(), stranger.playback_info(),
                             stranger.action("playlistRemove", {"item": {"uuid": sender.uuid}}),
                             stranger.play(MASTER_URL, uuid=sender.uuid)):
                assert response.status == 403, response
            # The local player's requests are its own; 127.0.0.2 is loopback too.
            with RtspConnection(HOST, engine.port, source=OTHER) as player:
                assert player_get(player, engine, "/master.m3u8").status == 200
        assert [line for line in engine.output(since) if line.startswith("CALLBACK ")
                and not line.startswith(("CALLBACK conn_init", "CALLBACK conn_destroy", "CALLBACK video_flush"))] == []


def test_a_connected_raop_client_keeps_other_addresses_out(hls_engine):
    engine = hls_engine
    with RtspConnection(HOST, engine.port) as control:
        assert control.options().status == 200
        since = engine.mark()
        with HlsSender(HOST, engine.port, source=OTHER) as stranger:
            for response in (stranger.reverse(), stranger.request("GET", "/server-info"),
                             stranger.play(MASTER_URL)):
                assert response.status == 403, response
        assert not any("identified as Connection type AirPlay" in line for line in engine.logs(since=since))
        assert engine.callbacks("conn_reset", since) == []
        with HlsSender(HOST, engine.port) as sender:
            assert sender.reverse().status == 101


@pytest.mark.parametrize("option", [["--set", "pin=1234"], ["--password", "secret"]], ids=["pin", "password"])
def test_pin_and_password_mode_need_a_proven_raop_connection(engines, option):
    engine = engines("--hls", *option)
    with HlsSender(HOST, engine.port) as sender:
        assert sender.reverse().status == 403
        assert sender.play("https://video.example/clip.m3u8").status == 403
        assert sender.action("playlistRemove", {"item": {"uuid": "X"}}).status == 403
    assert engine.callbacks("on_video_play") == [] and engine.callbacks("conn_reset") == []


def test_a_client_that_passed_the_password_check_may_play(engines):
    engine = engines("--hls", "--password", "s3cret")
    timing = TimingResponder()
    try:
        with RtspConnection(HOST, engine.port) as control, HlsSender(HOST, engine.port) as sender:
            url, body = "rtsp://127.0.0.1/1", key_setup_body(timing_port=timing.port)
            nonce = challenge_nonce(control.request_plist("SETUP", url, body))
            proof = [("Authorization", digest_authorization("SETUP", url, "s3cret", nonce))]
            assert control.request_plist("SETUP", url, body, headers=proof).status == 200
            assert sender.reverse().status == 101
            assert sender.play("https://video.example/clip.m3u8").status == 200
        assert engine.callbacks("on_video_play") == ["https://video.example/clip.m3u8 0.000"]
    finally:
        timing.close()


def test_end_of_stream_destroys_the_video(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        started(engine, sender)
        since = engine.mark()
        engine.command("eos")
        engine.wait_for(r"^CALLBACK video_reset 3$", since=since)
        with local_player(engine) as player:
            assert player_get(player, engine, "/master.m3u8").status == 404


def test_a_master_of_too_many_media_uris_is_refused(hls_engine):
    engine = hls_engine
    with HlsSender(HOST, engine.port) as sender:
        event = master_asked(sender)
        master = "#EXTM3U\n" + "".join(f"sender://test/{i}.m3u8\n" for i in range(100000))
        assert sender.answer_fcup(event, master.encode()).status == 400
        assert "master playlist rejected: 100000 media URIs, more than 1000" in engine.logs(level=3)
        sender.events.expect_silence(0.5)
        assert engine.callbacks("on_video_play") == []
        with local_player(engine) as player:
            assert player_get(player, engine, "/master.m3u8").status == 404


def test_a_media_playlist_past_the_videos_limit_is_refused_and_the_stored_ones_stay(hls_engine):
    """Four media playlists of 3.5 MiB fit in a video's 16 MiB; a fifth does
    not."""
    engine = hls_engine
    uris = [f"sender://test/v{i}.m3u8" for i in range(5)]
    master = "#EXTM3U\n" + "".join(f"#EXT-X-STREAM-INF:BANDWIDTH={i + 1}\n{uri}\n" for i, uri in enumerate(uris))
    segments = "".join(f"#EXTINF:5.0,\nhttps://cdn.example/{i:08}.ts\n" for i in range(3500 * 1024 // 45))
    media = {uri: f"#EXTM3U\n#EXT-X-TARGETDURATION:{i}\n{segments}#EXT-X-ENDLIST\n" for i, uri in enumerate(uris)}
    with HlsSender(HOST, engine.port) as sender:
        event = master_asked(sender)
        assert sender.answer_fcup(event, master.encode()).status == 200
        assert sender.serve_playlists(media, 4) == uris[:4]
        event = sender.read_event()
        assert sender.answer_fcup(event, media[uris[4]].encode()).status == 400
        assert (f"media playlist {uris[4]} rejected: the video would hold more than 16777216 bytes"
                in engine.logs(level=3))
        sender.events.expect_silence(0.5)
        assert engine.callbacks("on_video_play") == []
        with local_player(engine) as player:
            for i in range(4):
                assert player_get(player, engine, f"/v{i}.m3u8").body.decode() == media[uris[i]]
            assert player_get(player, engine, "/v4.m3u8").status == 404
