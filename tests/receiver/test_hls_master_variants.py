"""A master whose variants the receiver's player (-hls 2 and 3) would partly
refuse, handed over as a video app does: with 1080p, 4K and 8K H.264
variants, the player would climb to the 8K one, refuse its picture and stop
the whole video. The receiver leaves the 8K variant out of the master it
serves, never asks the sender for it, and the video plays to its end within
the cap. A master whose every variant would be refused is itself refused."""

import pytest

from support.hls_video import (MASTER_URL, VARIANT_URLS, hls_receiver, make_variant_fixture, master_played_through,
                               sender_side)


@pytest.fixture(scope="module")
def variants(tmp_path_factory):
    folder = tmp_path_factory.mktemp("variants")
    return folder, make_variant_fixture(folder)


@pytest.mark.parametrize("player", ["2", "3"], ids=["playbin", "playbin3"])
def test_a_master_listing_8k_plays_to_its_end_within_the_cap(netns_pair, variants, player):
    ended, lines, asked = master_played_through(netns_pair, *variants, player)
    refusals = [line for line in lines if "refused" in line]
    assert ended and not refusals, (refusals, lines[-40:])
    assert asked == [MASTER_URL, VARIANT_URLS[2160], VARIANT_URLS[1080]]


def test_a_master_without_a_variant_the_player_takes_is_refused(netns_pair, tmp_path):
    master = ('#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=30000000,RESOLUTION=7680x4320,CODECS="avc1.64003c"\n'
              f'{VARIANT_URLS[4320]}\n#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1920x1080,'
              'CODECS="vp09.00.40.08"\nsender://test/vp9.m3u8\n')
    with (hls_receiver(netns_pair, "-hls") as receiver, netns_pair.entered("b"),
          sender_side(netns_pair, tmp_path) as (sender, _)):
        assert sender.reverse().status == 101
        assert sender.play(MASTER_URL).status == 200
        assert sender.answer_fcup(sender.read_event(), master.encode()).status == 400
        assert receiver.wait_for("master playlist rejected: the player would refuse each of its 2 variants")
        assert not receiver.wait_for("on_video_play", timeout=1)
