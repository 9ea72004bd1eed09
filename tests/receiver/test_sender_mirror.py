"""The test sender's "mirror" command as a user runs it: a real child in the
namespace pair's side "b" pairs with the receiver in side "a" (with the PIN
where the receiver wants one, or by the receiver's name found by mDNS),
streams live-encoded video and a tone, and tears down; the receiver's dumps
hold every frame it sent, and its pipelines decode them."""

import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from sender.audio import tone_frames
from sender.mirror import AccessUnits
from support.receiver_process import RTSP_PORT, Receiver, default_receiver_path, start_sender

PIN_LINE = re.compile(r'CLIENT MUST NOW ENTER PIN = "(\d{4})"')
SUMMARY = re.compile(r"torn down after (\d+) video frames(?: and (\d+) audio packets)?; (\d+) feedback requests")


def gstreamer_without_x264(folder):
    """Environment for a GStreamer that lacks x264enc, as without the "ugly"
    plugins: every plugin of the system but that one, in a registry of its own."""
    system = Path(subprocess.run(["pkg-config", "--variable=pluginsdir", "gstreamer-1.0"], check=True,
                                 capture_output=True, text=True).stdout.strip())
    folder.mkdir()
    for plugin in system.glob("*.so"):
        if plugin.name != "libgstx264.so":
            (folder / plugin.name).symlink_to(plugin)
    return {"GST_PLUGIN_SYSTEM_PATH": str(folder), "GST_REGISTRY": str(folder / "registry.bin")}


def dumped_frames(folder, h265=False):
    """The access units in the receiver's video dump."""
    units = AccessUnits(h265)
    return units.feed((folder / "video.h264").read_bytes()) + units.finish()


def decoded(receiver, pipeline):
    """Whether the pipeline ("h264", "h265" or "audio") completed its preroll."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if any(f"{pipeline} bus message" in line and "async-done" in line for line in receiver.lines):
            return True
        time.sleep(0.1)
    return False


SMALL = ["--size", "640x360"]  # lighter on a busy machine than the default 1280 x 720


@pytest.mark.parametrize("receiver_args, sender_args, by_name, pin_asked, encoder", [
    ([], [], False, False, "x264enc"),
    ([], SMALL, True, False, "x264enc"),
    (["-pin", "4321"], ["--pin", "4321", *SMALL], False, False, "x264enc"),
    (["-pin", "-reset", "4"], SMALL, False, True, "x264enc"),
    ([], ["--audio", *SMALL], False, False, "x264enc"),
    (["-h265"], ["--h265", *SMALL], False, False, "x265enc"),
    ([], SMALL, False, False, "openh264enc"),
], ids=["address", "mdns-name", "fixed-pin", "pin-asked", "audio", "h265", "without-x264enc"])
def test_mirror_command_streams_a_whole_session(netns_pair, tmp_path, receiver_args, sender_args, by_name, pin_asked,
                                                encoder):
    receiver = Receiver(netns_pair, "-d", "-vdmp", str(tmp_path / "video"), "-admp", str(tmp_path / "audio"),
                        *receiver_args, program=default_receiver_path())
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        target = ["Testbox"] if by_name else [netns_pair.address["a"], str(RTSP_PORT)]
        env = gstreamer_without_x264(tmp_path / "plugins") if encoder == "openh264enc" else None
        sender = start_sender(netns_pair, target, sender_args, env)
        if pin_asked:
            # The user reads the PIN that the receiver shows and types it in,
            # taking longer than the receiver waits for a silent sender.
            assert receiver.wait_for("CLIENT MUST NOW ENTER PIN")
            (pin,) = [m.group(1) for line in receiver.lines if (m := PIN_LINE.search(line))]
            time.sleep(8)
            sender.stdin.write(pin + "\n")
            sender.stdin.flush()
        out, err = sender.communicate(timeout=120)
        assert sender.returncode == 0, (out, err, receiver.lines[-40:])
        assert ("paired with the PIN" in out) == ("-pin" in receiver_args)
        assert not any("lost connection with client" in line for line in receiver.lines)
        assert any("TEARDOWN request" in line and "110=1" in line for line in receiver.lines)
        assert f"({encoder})" in out
        frames, packets, feedbacks = SUMMARY.search(out).groups()
        assert int(frames) == 90 and int(feedbacks) >= 1
        assert decoded(receiver, "h265" if "--h265" in sender_args else "h264")
        if packets:
            assert decoded(receiver, "audio")
    finally:
        assert receiver.stop() == 0
    # Every frame arrived and was taken apart as it was sent.
    assert len(dumped_frames(tmp_path, "--h265" in sender_args)) == int(frames)
    if packets:
        # The tone's frames, in order, as many as were played before the teardown.
        tone = b"".join(tone_frames())
        audio = (tmp_path / "audio.1.alac").read_bytes()
        assert len(audio) >= int(packets) * len(tone_frames()[0]) * 3 // 4
        assert audio[:len(tone)] == tone


def test_mirror_command_without_a_time_limit_tears_down_on_ctrl_c(netns_pair, tmp_path):
    receiver = Receiver(netns_pair, "-d", "-vdmp", str(tmp_path / "video"), program=default_receiver_path())
    try:
        assert receiver.wait_for("Initialized server socket(s)")
        sender = start_sender(netns_pair, [netns_pair.address["a"], str(RTSP_PORT)], SMALL, seconds=None)
        assert receiver.wait_for("Begin streaming to GStreamer video pipeline", timeout=60)
        sender.send_signal(signal.SIGINT)
        out, err = sender.communicate(timeout=60)
        assert sender.returncode == 0, (out, err, receiver.lines[-40:])
        assert "interrupted" in out
        assert any("TEARDOWN request" in line and "110=1" in line for line in receiver.lines)
        frames = int(SUMMARY.search(out).group(1))
    finally:
        assert receiver.stop() == 0
    # Ctrl+C may land between a frame's send and its count, and the
    # TEARDOWN ends the stream with what the receiver has not read yet.
    assert frames > 0 and 1 <= len(dumped_frames(tmp_path)) <= frames + 1
