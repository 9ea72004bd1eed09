"""A media playlist that names a file on the receiver's machine (file://),
on both players: handed over by address, naming it as its segment, its
decryption key or its init section; as the segment of a media playlist
the receiver serves its player; and as that of one the master names by
address. None plays (the player never reads the file), the receiver's
playlist and playbin's playlist by address are refused with their lines,
and a video of web addresses plays after them."""

import pytest

from support import foreign_streams
from support.hls_video import (MASTER_URL, MEDIA_URL, ffmpeg_hls, handed_over, hls_receiver, played_by_address,
                               poll_info, wait_info)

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


def master(media):
    return f'#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,CODECS="avc1.64000d"\n{media}\n'


ROWS = {"segment": file_segment, "key": file_key, "init section": file_init_section}
PLAYERS = {"playbin": "2", "playbin3": "3"}
REFUSED = "*** ERROR: HLS video refused: it names the address "
SERVED = "*** ERROR: HLS video refused: its playlist /"


@pytest.mark.parametrize("player", PLAYERS)
def test_a_local_file_named_by_a_peer_is_never_read(netns_pair, tmp_path, player):
    playlists = {name: make(tmp_path) for name, make in ROWS.items()}
    segment = playlists["segment"]
    foreign_streams.black_h264_ts(tmp_path / "plain.ts")
    plain = foreign_streams.media_playlist(tmp_path, "plain.ts")
    with hls_receiver(netns_pair, "-hls", PLAYERS[player]) as receiver, netns_pair.entered("b"):
        for name, text in playlists.items():
            (tmp_path / "peer.m3u8").write_text(text)
            mark = len(receiver.lines)
            with played_by_address(receiver, netns_pair, tmp_path, "peer.m3u8") as sender:
                # playbin3's demuxer fetches web addresses only, without a line.
                if player == "playbin":
                    assert receiver.wait_for(f"{REFUSED}file://{tmp_path}/local", since=mark), name
                info, played = wait_info(sender, lambda i: i["position"] > 0, timeout=3)
                assert not played, (name, info)
        # The same segment in a media playlist the receiver serves its player.
        mark = len(receiver.lines)
        with handed_over(receiver, netns_pair, tmp_path, {MASTER_URL: master(MEDIA_URL), MEDIA_URL: segment}) \
                as sender:
            assert receiver.wait_for(f"names the address file://{tmp_path}/local", since=mark)
            assert any(line.startswith(SERVED) for line in receiver.lines[mark:])
            assert not wait_info(sender, lambda i: i["position"] > 0, timeout=3)[1]
        # And in one the master names by its address, which the player fetches
        # itself: no source of such an address is there to read it.
        (tmp_path / "peer.m3u8").write_text(segment)
        with handed_over(receiver, netns_pair, tmp_path, {MASTER_URL: master("peer.m3u8")}) as sender:
            assert not wait_info(sender, lambda i: i["position"] > 0, timeout=5)[1]
        with played_by_address(receiver, netns_pair, tmp_path, plain) as sender:
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)
