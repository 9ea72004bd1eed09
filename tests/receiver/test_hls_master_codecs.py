"""Masters whose variants differ in their codec, handed over as a video app
does. One offering an H.264 variant in MPEG-TS and an HEVC variant in
fragmented MP4: playbin3's HLS demuxer, when it switches between the two,
posts an error, and the player, kept running after it, aborted the receiver
(an assertion in playbin3) within seconds. The receiver keeps one codec
family of such a master, H.264, and the video plays to its end on both
players, the HEVC variant never asked for. Dolby Vision variants carry
H.264 or H.265, which the player plays: a master of only such variants
plays to its end."""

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


def test_a_master_of_dolby_vision_variants_plays_to_its_end(netns_pair, mixed):
    folder, playlists = mixed
    master = ('#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=1920x1080,CODECS="dvh1.05.06"\n'
              f'{MIXED_URLS["h265"]}\n')
    dolby_vision = {MASTER_URL: master, MIXED_URLS["h265"]: playlists[MIXED_URLS["h265"]]}
    asked = plays_to_its_end(netns_pair, folder, dolby_vision, "3")
    assert asked == sorted([MASTER_URL, MIXED_URLS["h265"]])
