"""A media playlist handed over by address that names a file on the
receiver's machine (file://) as its segment, its decryption key or its init
section, on both players: the video is refused with its line, the player
never reads the file (the video does not play), and a video of web
addresses plays after it."""

import pytest

from support import foreign_streams
from support.hls_video import ffmpeg_hls, hls_receiver, played_by_address, poll_info, wait_info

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


ROWS = {"segment": file_segment, "key": file_key, "init section": file_init_section}
PLAYERS = {"playbin": "2", "playbin3": "3"}
REFUSED = "*** ERROR: HLS video refused: it names the address "


@pytest.mark.parametrize("player", PLAYERS)
def test_a_local_file_named_by_a_peer_is_never_read(netns_pair, tmp_path, player):
    playlists = {name: make(tmp_path) for name, make in ROWS.items()}
    foreign_streams.black_h264_ts(tmp_path / "plain.ts")
    plain = foreign_streams.media_playlist(tmp_path, "plain.ts")
    with hls_receiver(netns_pair, "-hls", PLAYERS[player]) as receiver, netns_pair.entered("b"):
        for name, text in playlists.items():
            (tmp_path / "peer.m3u8").write_text(text)
            mark = len(receiver.lines)
            with played_by_address(receiver, netns_pair, tmp_path, "peer.m3u8") as sender:
                assert receiver.wait_for(f"{REFUSED}file://{tmp_path}/local", since=mark), name
                info, played = wait_info(sender, lambda i: i["position"] > 0, timeout=3)
                assert not played, (name, info)
        with played_by_address(receiver, netns_pair, tmp_path, plain) as sender:
            poll_info(sender, lambda i: i["rate"] == 1.0 and i["position"] > 0.2)
