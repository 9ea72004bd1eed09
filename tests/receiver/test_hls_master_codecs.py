"""Masters whose variants differ in their codec, handed over as a video app
does. One offering an H.264 variant in MPEG-TS and an HEVC variant in
fragmented MP4: playbin3's HLS demuxer, when it switches between the two,
posts an error, and the player, kept running after it, aborted the receiver
(an assertion in playbin3) within seconds. The receiver keeps one codec
family of such a master, H.264, and the video plays to its end on both
players, the HEVC variant never asked for. Dolby Vision variants carry
H.264 or H.265, which the player plays: a master of only such variants
plays to its end. The family is chosen among the variants: HEVC variants
beside an H.264 I-frame playlist play, the I-frame playlist left out."""

import pytest

from support.hls_video import MASTER_URL, MIXED_AUDIO_URL, MIXED_URLS, make_mixed_fixture, master_played_through


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mixed")
    return folder, make_mixed_fixture(folder)


def plays_to_its_end(netns_pair, folder, playlists, player):
    """The master plays to its end without an error; the URLs the receiver
    asked for."""
    ended, lines, asked = master_played_through(netns_pair, folder, playlists, player)
    errors = [line for line in lines if "GStreamer error" in line]
    assert ended and not errors, (errors, lines[-40:])
    return sorted(asked)


@pytest.mark.parametrize("player", ["2", "3"], ids=["playbin", "playbin3"])
def test_a_master_of_h264_and_hevc_variants_plays_to_its_end(netns_pair, mixed, player):
    asked = plays_to_its_end(netns_pair, *mixed, player)
    assert asked == sorted([MASTER_URL, MIXED_AUDIO_URL, MIXED_URLS["h264"]])


def hevc_master(codecs, i_frames=""):
    return (f'#EXTM3U\n{i_frames}#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=1920x1080,CODECS="{codecs}"\n'
            f'{MIXED_URLS["h265"]}\n')


H264_I_FRAMES = f'#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,CODECS="avc1.64001e",URI="{MIXED_URLS["h264"]}"\n'


@pytest.mark.parametrize("master, player", [
    pytest.param(hevc_master("dvh1.05.06"), "3", id="dolby-vision-playbin3"),
    pytest.param(hevc_master("hvc1.1.6.L120.90", H264_I_FRAMES), "2", id="h264-i-frames-playbin"),
    pytest.param(hevc_master("hvc1.1.6.L120.90", H264_I_FRAMES), "3", id="h264-i-frames-playbin3"),
])
def test_a_master_of_one_hevc_variant_plays_it_to_its_end(netns_pair, mixed, master, player):
    folder, playlists = mixed
    hevc = {MASTER_URL: master, MIXED_URLS["h265"]: playlists[MIXED_URLS["h265"]]}
    asked = plays_to_its_end(netns_pair, folder, hevc, player)
    assert asked == sorted([MASTER_URL, MIXED_URLS["h265"]])
