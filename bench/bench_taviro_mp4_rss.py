"""Peak resident memory of the receiver program while it mirrors 1920x1080 at
60 frames per second for 60 s and records it to MP4 (-mp4), with and without
an audio stream.

As bench_taviro_rss.py (the same receiver, namespaces, sender and 10 s of
encoded stream, here sent six times over), with "-mp4" added. With audio, the
sender also sends silent AAC-ELD frames, as a mirrored screen with sound does;
without, the receiver's audio is on but no audio frame comes, so the recording
has an audio track that never gets data. The figures are VmHWM one second
after the last frame; then the sender closes its connection, which finishes
the recording, and the frames in the file are counted (ffprobe).

Usage: bench_taviro_mp4_rss.py BIN_DIR (the folder with taviro-classic)."""

import subprocess
import sys
import tempfile
from pathlib import Path

from bench_taviro_rss import HEIGHT, WIDTH, encode, stream
from netns_receiver import run_receiver

SECONDS = 60


def recorded_frames(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=nb_frames",
                             "-of", "csv=p=0", str(path)], capture_output=True, text=True, timeout=120)
    return int(result.stdout.strip() or 0)


def record(pair, receiver, encoded, audio, name, folder):
    _, peak_kib, rate, _ = stream(pair, receiver, encoded, SECONDS, audio)
    if not receiver.wait_for("Stopped recording", timeout=30):
        raise RuntimeError("the recording was not finished:\n" + "\n".join(receiver.lines[-20:]))
    (path,) = Path(folder).glob("recording.1.*.mp4")
    return {
        name: f"{peak_kib / 1024:.1f} MiB",
        f"{name}_sent_rate": f"{rate:.1f} frames/s",
        f"{name}_recorded": f"{recorded_frames(path)} frames",
        f"{name}_file": f"{path.stat().st_size / 2**20:.1f} MiB",
    }


def main(argv):
    from sender.mirror import EncodedStream

    with tempfile.TemporaryDirectory() as tmp:
        encoded = EncodedStream("h264", encode(Path(tmp) / "source.h264"), WIDTH, HEIGHT)
    program = str(Path(argv[1]) / "taviro-classic")
    for audio, name in ((False, "taviro_peak_rss_1080p60_mp4_60s"), (True, "taviro_peak_rss_1080p60_mp4_60s_audio")):
        with tempfile.TemporaryDirectory() as folder:
            run_receiver(name, program, ["-avdec", "-mp4", f"{folder}/recording"],
                         lambda pair, receiver: record(pair, receiver, encoded, audio, name, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
