"""What the receiver's MP4 recordings hold, as ffprobe and ffmpeg read them."""
import json
import subprocess


def probe(path, *args):
    result = subprocess.run(["ffprobe", "-v", "error", *args, "-of", "json", str(path)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0 and not result.stderr, result.stderr
    return json.loads(result.stdout)


def streams(path):
    """[(codec name, frame count)] of the file's streams, in order."""
    found = probe(path, "-show_entries", "stream=codec_name,nb_frames,duration")["streams"]
    return [(s["codec_name"], int(s.get("nb_frames", "0").replace("N/A", "0"))) for s in found]


def audio_packets(path):
    """[(time, duration, size)] of the audio stream's packets (seconds, bytes)."""
    packets = probe(path, "-select_streams", "a", "-show_packets")["packets"]
    return [(float(p["pts_time"]), float(p["duration_time"]), int(p["size"])) for p in packets]


def decode_errors(path):
    """What ffmpeg reports while it decodes the whole file: nothing for a sound file."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "null", "-"],
                            capture_output=True, text=True, timeout=120)
    return result.stdout + result.stderr
