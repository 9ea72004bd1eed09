"""A playlist that names a file on the receiver's machine (file://), on both
players of a receiver that has run a mirror session first (its pipelines
have loaded the plugins that hold such sources): a media playlist naming it
as its segment, its decryption key or its init section, with the attribute
quoted or not, handed over by address or named by address in a master; a
media playlist the receiver serves its player naming it as its segment; a
master naming a media playlist by it. None plays (the player never reads
the file; the key is a real one, so the video would play were it read),
playbin's playlist by address and the receiver's playlists are refused with
their lines, and a video of web addresses plays after them.

An address no player fetches, named where no watch of the playlists sees
it, ends its video with the refusal's line within seconds, and the next
video plays: playbin3's demuxer handed a media playlist naming a file:
segment, or a master whose media playlist (fetched by the demuxer itself)
names one, and playbin's handed a master whose media playlist's key is an
application source's address (appsrc://, the one source of another scheme
GStreamer keeps for the receiver's own pipelines). Unguarded, each waited
for its download without end. And playbin3's demuxer handed a master naming
its media playlist by file:, which it fails on at once: its change to ready,
made before its downloader's thread ever ran, never returned, and held the
receiver's main loop, so that no later video reached a player."""

import re

import pytest

from support import foreign_streams
from support.hls_video import (MASTER_URL, MEDIA_URL, ffmpeg_hls, handed_over, hls_receiver,
                               late_download_loop_environment, master, media_playlist_by_file, mirror_session,
                               played_by_address, plays, poll_info, sender_side, wait_info)

SOURCE = ["-f", "lavfi", "-i", "testsrc=size=64x64:rate=30", "-c:v", "libx264", "-preset", "ultrafast"]


def file_segment(folder):
    foreign_streams.black_h264_ts(folder / "local.ts")
    return f"#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\nfile://{folder}/local.ts\n#EXT-X-ENDLIST\n"


def file_key(folder):
    key = folder / "local.key"
    key.write_bytes(bytes(range(16)))
    info = folder / "key.info"
    info.write_text(f"file://{key}\n{key}\n")
    return ffmpeg_hls(folder, "keyed", *SOURCE, "-hls_key_info_file", str(info), seconds=3)


def file_init_section(folder):
    media = ffmpeg_hls(folder, "fragmented", *SOURCE, "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename",
                       "local-init.mp4", seconds=3)
    return media.replace('URI="local-init.mp4"', f'URI="file://{folder}/local-init.mp4"')


def unquoted(make):
    """The playlist with its file:// attributes written without quotes, as
    GStreamer's playlist parser takes them too."""
    return lambda folder: re.sub(r'URI="(file://[^"]*)"', r"URI=\1", make(folder))


MEDIA = {"segment": file_segment, "key": file_key, "key unquoted": unquoted(file_key),
         "init section": file_init_section, "init section unquoted": unquoted(file_init_section)}
PLAYERS = {"playbin": "2", "playbin3": "3"}
REFUSED = "*** ERROR: HLS video refused: it names the address "
SERVED = "*** ERROR: HLS video refused: its playlist /"

# How the peer's media playlist (peer.m3u8 on its web server) reaches the
# player: by its address, which playbin's demuxer has judged; named by its
# address in the master, fetched by the demuxer's own downloader, which no
# watch sees; or in the receiver's own playlists, which the receiver judges.
BY_ADDRESS = "by address"
IN_MASTER = "named by the master"
SERVED_MEDIA = "served by the receiver"
SERVED_MASTER = "the master names it by file://"
ROWS = [("segment", BY_ADDRESS), ("key", BY_ADDRESS), ("key unquoted", BY_ADDRESS), ("init section", BY_ADDRESS),
        ("init section unquoted", BY_ADDRESS), ("segment", IN_MASTER), ("key", IN_MASTER),
        ("key unquoted", IN_MASTER), ("segment", SERVED_MEDIA), ("segment", SERVED_MASTER)]


def handed(receiver, netns_pair, folder, how):
    if how == BY_ADDRESS:
        return played_by_address(receiver, netns_pair, folder, "peer.m3u8")
    playlists = {IN_MASTER: {MASTER_URL: master("peer.m3u8")},
                 SERVED_MEDIA: {MASTER_URL: master(MEDIA_URL), MEDIA_URL: (folder / "peer.m3u8").read_text()},
                 SERVED_MASTER: {MASTER_URL: master(f"file://{folder}/peer.m3u8")}}[how]
    return handed_over(receiver, netns_pair, folder, playlists)


@pytest.mark.parametrize("player", PLAYERS)
def test_a_local_file_named_by_a_peer_is_never_read(netns_pair, tmp_path, player):
    made = {name: make(tmp_path) for name, make in MEDIA.items()}
    foreign_streams.black_h264_ts(tmp_path / "plain.ts")
    plain = foreign_streams.media_playlist(tmp_path, "plain.ts")
    with hls_receiver(netns_pair, "-hls", PLAYERS[player]) as receiver:
        session = mirror_session(netns_pair)
        assert session.returncode == 0, (session.stdout, session.stderr, receiver.lines[-40:])
        with netns_pair.entered("b"):
            for media, how in ROWS:
                (tmp_path / "peer.m3u8").write_text(made[media])
                mark = len(receiver.lines)
                with handed(receiver, netns_pair, tmp_path, how) as sender:
                    # playbin3's demuxer fetches web addresses only, without a line.
                    line = {BY_ADDRESS: REFUSED if player == "playbin" else None, IN_MASTER: None}.get(how, SERVED)
                    if line:
                        assert receiver.wait_for(line, since=mark), (media, how)
                        assert receiver.wait_for(f"names the address file://{tmp_path}/", since=mark), (media, how)
                    info, played = wait_info(sender, lambda i: i["position"] > 0, timeout=3)
                    assert not played, (media, how, info)
            with played_by_address(receiver, netns_pair, tmp_path, plain) as sender:
                poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)


def appsrc_key(folder):
    foreign_streams.black_h264_ts(folder / "keyed.ts")
    (folder / "peer.m3u8").write_text('#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-KEY:METHOD=AES-128,URI="appsrc://k"\n'
                                      "#EXTINF:3,\nkeyed.ts\n#EXT-X-ENDLIST\n")
    (folder / "master.m3u8").write_text(master("peer.m3u8"))
    return "master.m3u8"


def segment_by_address(folder):
    (folder / "peer.m3u8").write_text(file_segment(folder))
    return "peer.m3u8"


def segment_in_master(folder):
    segment_by_address(folder)
    (folder / "master.m3u8").write_text(master("peer.m3u8"))
    return "master.m3u8"


# The refusal comes within a second or two; the sanitizer build is slower.
REFUSAL_WAIT = 20
# The master's media playlist by file: fails playbin3's demuxer at once,
# before its downloader's new thread has run on a loaded machine, and its
# change to ready then waits for that thread without end (GStreamer 1.22):
# its download loop is made late on demand.
NO_SOURCE = {
    "playbin3, a file: segment by address": (
        "3", segment_by_address, "HLS video refused: it names a segment or init section", None),
    "playbin3, a master by address naming its media playlist by file:": (
        "3", media_playlist_by_file, REFUSED + "file://", late_download_loop_environment),
    "playbin3, a file: segment in the master's media playlist": (
        "3", segment_in_master, "HLS video refused: it names a segment or init section", None),
    "playbin, an appsrc: key in the master's media playlist": ("2", appsrc_key, REFUSED + "appsrc://k,", None),
}


@pytest.mark.parametrize("row", NO_SOURCE)
def test_an_address_no_source_is_made_for_ends_its_video(netns_pair, tmp_path, row):
    player, make, refusal, env = NO_SOURCE[row]
    address = make(tmp_path)
    foreign_streams.black_h264_ts(tmp_path / "plain.ts")
    plain = foreign_streams.media_playlist(tmp_path, "plain.ts")
    with (hls_receiver(netns_pair, "-hls", player, env=env and env()) as receiver, netns_pair.entered("b"),
          sender_side(netns_pair, tmp_path) as (sender, base)):
        mark = len(receiver.lines)
        assert sender.play(base + address, start=0.0).status == 200
        assert receiver.wait_for(refusal, timeout=REFUSAL_WAIT, since=mark), receiver.lines[mark:][-20:]
        assert receiver.wait_for("hls video has sent EOS", timeout=REFUSAL_WAIT, since=mark)
        plays(receiver, sender, base + plain)
