"""Peak resident memory of the receiver program while it mirrors 1920x1080 at
60 frames per second with the software decoder (-avdec).

The real taviro-classic, started as the receiver's process tests start it,
runs in one network namespace (its mDNS responder
needs a multicast-capable interface, which loopback is not) and the project's
test sender in another: pair-setup, pair-verify, the two SETUPs, then an H.264
stream encoded here with x264enc (tune=zerolatency, 8 Mbit/s, a key frame every
second), sent encrypted as a sender sends it, paced at 60 frames per second,
with a feedback request every two seconds. Video goes to fakesink (no display
here), so the figure holds the decoder and pipeline but no window.

Prints "name: value unit" lines: the peak (VmHWM of /proc/<pid>/status, read
before the receiver ends), the same before the stream began, the frame rate
the sender reached and the receiver's CPU use while mirroring. Without root
(network namespaces) the figure is reported as skipped.

Usage: bench_taviro_rss.py BIN_DIR (the folder with taviro-classic)."""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from netns_receiver import run_receiver, status_kib

FIGURE = "taviro_peak_rss_1080p60"
WIDTH, HEIGHT, FPS, FRAMES = 1920, 1080, 60, 600
STREAM_ID = 11


def encode(path):
    """Ten seconds of moving test picture as an Annex-B H.264 file."""
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={FRAMES}", "pattern=smpte",
                    "horizontal-speed=8", "!",
                    f"video/x-raw,format=I420,width={WIDTH},height={HEIGHT},framerate={FPS}/1", "!",
                    "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "bitrate=8000", f"key-int-max={FPS}",
                    "!", "video/x-h264,stream-format=byte-stream,alignment=au", "!", "filesink", f"location={path}"],
                   check=True, capture_output=True, timeout=120)
    return path.read_bytes()


def cpu_seconds(pid):
    """User and system time of the process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stream(pair, receiver, encoded, seconds, audio=False):
    """Pairs, sets up the stream (with audio: also silent AAC-ELD sound, as a
    mirrored screen's) and sends the encoded frames in a loop for `seconds`,
    encrypting them as they go; returns (VmHWM before the stream in KiB,
    VmHWM one second after it in KiB, the frame rate sent, the receiver's CPU
    use while mirroring in cores)."""
    from sender.audio import AudioSender, Tone
    from sender.mirror import MirrorConnection, MirrorPackets, frame_timestamp
    from sender.session import media_ntp, pair_and_verify
    from sender.setup import TimingResponder, key_setup, mirror_setup
    from support.receiver_process import wait_port

    # "ip netns exec" enters the namespace and executes the program in its own process.
    pid = receiver.proc.pid
    with wait_port(pair) as conn:
        with pair.entered("b"):
            timing = TimingResponder(host=pair.address["b"])
            sender = AudioSender(host=pair.address["a"], source=pair.address["b"]) if audio else None
        try:
            key, iv = key_setup(conn, pair_and_verify(conn), timing.port)
            data_port = mirror_setup(conn, STREAM_ID)
            tone = Tone(key, iv, eld=True) if audio else None
            if sender:
                sender.setup(conn, ct=tone.ct, spf=tone.frame_samples)
            packets = MirrorPackets(key, STREAM_ID)
            frames = round(seconds * FPS)
            idle_kib = status_kib(pid, "VmHWM")
            with pair.entered("b"):
                mirror = MirrorConnection(pair.address["a"], data_port, timeout=30)
            base = time.time_ns() // 1_000_000_000
            mirror.send(packets.codec(encoded.codec_payload(), frame_timestamp(0, base, FPS), geometry=(WIDTH, HEIGHT)))
            cpu_start = cpu_seconds(pid)
            start = time.monotonic()
            audio_period = tone.frame_samples / 44100 if tone else None
            for i in range(frames):
                delay = start + i / FPS - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                mirror.send(packets.video(encoded.frames[i % len(encoded.frames)], frame_timestamp(i, base, FPS)))
                while tone and tone.count * audio_period <= time.monotonic() - start:
                    if tone.count % round(1 / audio_period) == 0:
                        sender.sync(tone.rtp, media_ntp(base, tone.count * audio_period), first=tone.count == 0)
                    sender.send(tone.next_packet())
                if i % (2 * FPS) == 2 * FPS - 1:
                    conn.feedback()
            sent_seconds = time.monotonic() - start
            # The last frames leave the pipeline's queue.
            time.sleep(1)
            cpu = (cpu_seconds(pid) - cpu_start) / (time.monotonic() - start)
            peak_kib = status_kib(pid, "VmHWM")
            if not receiver.wait_for("Begin streaming to GStreamer video pipeline", timeout=1):
                raise RuntimeError("the receiver never began streaming:\n" + "\n".join(receiver.lines[-20:]))
            mirror.close()
        finally:
            timing.close()
            if sender:
                sender.close()
    return idle_kib, peak_kib, frames / sent_seconds, cpu


def mirror(pair, receiver, encoded):
    idle_kib, peak_kib, rate, cpu = stream(pair, receiver, encoded, FRAMES / FPS)
    return {
        FIGURE: f"{peak_kib / 1024:.1f} MiB",
        "taviro_rss_before_mirroring": f"{idle_kib / 1024:.1f} MiB",
        "taviro_1080p60_sent_rate": f"{rate:.1f} frames/s",
        "taviro_cpu_while_mirroring_1080p60": f"{cpu:.2f} cores",
    }


def main(argv):
    from sender.mirror import EncodedStream

    with tempfile.TemporaryDirectory() as tmp:
        encoded = EncodedStream("h264", encode(Path(tmp) / "source.h264"), WIDTH, HEIGHT)
    return run_receiver(FIGURE, str(Path(argv[1]) / "taviro-classic"), ["-avdec"],
                        lambda pair, receiver: mirror(pair, receiver, encoded))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
