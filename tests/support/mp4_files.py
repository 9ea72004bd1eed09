"""What the receiver's MP4 recordings hold, as ffprobe and ffmpeg read them,
and MP4 files of an H.264 stream built box by box, with the avcC record a
test chooses."""
import json
import struct
import subprocess

from sender.mirror import nal_type, split_annexb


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


def box(kind, *payload):
    body = b"".join(payload)
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full_box(kind, version, flags, *payload):
    return box(kind, struct.pack(">I", version << 24 | flags), *payload)


def counted(units, length_size=2):
    """The units, each behind its length in `length_size` bytes."""
    return b"".join(len(u).to_bytes(length_size, "big") + u for u in units)


def avcc_record(sps_list, pps_list, length_size=4):
    """An avcC record: the units of each list behind 2-byte lengths,
    `length_size`-byte lengths in the samples."""
    first = sps_list[0] if sps_list else b"\x67\x42\x00\x1e"
    return (bytes([1, first[1], first[2], first[3], 0xFC | length_size - 1, 0xE0 | len(sps_list)])
            + counted(sps_list) + bytes([len(pps_list)]) + counted(pps_list))


def h264_frames(annexb):
    """The frames of an Annex-B stream (a frame ends with its slice), each a
    list of its units, and its sequence and picture parameter sets."""
    frames, pending, sps, pps = [], [], [], []
    for unit in split_annexb(annexb):
        kind = nal_type(unit, False)
        if kind in (7, 8):
            (sps if kind == 7 else pps).append(unit)
        elif kind != 9:
            pending.append(unit)
            if kind in (1, 5):
                frames.append(pending)
                pending = []
    return frames, sps, pps


def h264_mp4(path, annexb, width, height, record=None, fps=30, frames=None):
    """An MP4 file of one H.264 track: the frames of an Annex-B stream, their
    parameter sets taken out of the samples into the avcC record, or `record`
    in its place, or the samples `frames` instead; the track says width x
    height."""
    own_frames, sps, pps = h264_frames(annexb)
    frames = frames if frames is not None else [counted(units, 4) for units in own_frames]
    record = record if record is not None else avcc_record(sps[:1], pps[:1])
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    duration = len(frames)
    sample_entry = box(b"avc1", bytes(6), struct.pack(">HHH12sHHIIIH32sHh", 1, 0, 0, bytes(12), width, height,
                                                      0x480000, 0x480000, 0, 1, bytes(32), 0x18, -1),
                       box(b"avcC", record))

    def movie(offset):
        stbl = box(b"stbl", full_box(b"stsd", 0, 0, struct.pack(">I", 1), sample_entry),
                   full_box(b"stts", 0, 0, struct.pack(">III", 1, len(frames), 1)),
                   full_box(b"stsc", 0, 0, struct.pack(">IIII", 1, 1, len(frames), 1)),
                   full_box(b"stsz", 0, 0, struct.pack(f">II{len(frames)}I", 0, len(frames),
                                                       *(len(f) for f in frames))),
                   full_box(b"stco", 0, 0, struct.pack(">II", 1, offset)))
        minf = box(b"minf", full_box(b"vmhd", 0, 1, bytes(8)),
                   box(b"dinf", full_box(b"dref", 0, 0, struct.pack(">I", 1), full_box(b"url ", 0, 1))), stbl)
        mdia = box(b"mdia", full_box(b"mdhd", 0, 0, struct.pack(">IIIIHH", 0, 0, fps, duration, 0x55C4, 0)),
                   full_box(b"hdlr", 0, 0, bytes(4), b"vide", bytes(12), b"VideoHandler\0"), minf)
        tkhd = full_box(b"tkhd", 0, 3, struct.pack(">IIIII8sHHHH", 0, 0, 1, 0, duration * 1000 // fps, bytes(8),
                                                   0, 0, 0, 0), matrix, struct.pack(">II", width << 16, height << 16))
        mvhd = full_box(b"mvhd", 0, 0, struct.pack(">IIIIIH10s", 0, 0, 1000, duration * 1000 // fps, 0x10000,
                                                   0x100, bytes(10)), matrix, bytes(24), struct.pack(">I", 2))
        return box(b"moov", mvhd, box(b"trak", tkhd, mdia))

    ftyp = box(b"ftyp", b"isom", struct.pack(">I", 512), b"isomiso2avc1mp41")
    offset = len(ftyp) + len(movie(0)) + 8
    path.write_bytes(ftyp + movie(offset) + box(b"mdat", *frames))


def fragmented(path, codec, width=320, height=240, frames=30, container="mp4"):
    """A fragmented MP4 (or QuickTime file, whose boxes are the same) of
    black frames in the codec (an ffmpeg encoder name)."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"color=black:s={width}x{height}:r=30", "-frames:v", str(frames), "-c:v", codec, "-movflags",
                    "frag_keyframe+empty_moov", "-f", container, str(path)], check=True, timeout=300)


def with_sizes(path, marker, offset, width, height, fixed_point=False):
    """The file with the width and height at `offset` behind each `marker`
    replaced: 16-bit, or 16.16 fixed point."""
    data, at = bytearray(path.read_bytes()), 0
    layout, scale = (">II", 1 << 16) if fixed_point else (">HH", 1)
    while (at := data.find(marker, at)) >= 0:
        at += len(marker)
        data[at + offset:at + offset + struct.calcsize(layout)] = struct.pack(layout, width * scale, height * scale)
    path.write_bytes(data)


def motion_jpeg(path, side):
    """Motion JPEG in fragmented MP4 whose track says 320 x 240 and whose
    frames say side x side: each baseline frame header (SOF0, 8-bit, 3
    components) holds height, then width, whatever data follows."""
    fragmented(path, "mjpeg")
    with_sizes(path, b"\xff\xc0\x00\x11\x08", 0, side, side)


def prores(path, side):
    """ProRes frames of side x side (two) in fragmented MP4, as ffmpeg
    writes it with QuickTime's brand, whose track says 320 x 240: the sample
    entry and the track header hold the size."""
    fragmented(path, "prores", side, side, frames=2, container="mov")
    with_sizes(path, b"apcn", 24, 320, 240)
    with_sizes(path, b"tkhd", 76, 320, 240, fixed_point=True)


def top_level_boxes(path):
    """The kinds of the file's top-level boxes, in order."""
    data = path.read_bytes()
    kinds, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        elif size == 0:
            size = len(data) - at
        if size < 8:
            break
        kinds.append(kind.decode("latin-1"))
        at += size
    return kinds


def finalised(path):
    """Whether the recording's end was written: a finished file holds one
    index (moov) behind its data; a cut one still its fragments (moof)."""
    kinds = top_level_boxes(path)
    return kinds[-1:] == ["moov"] and "moof" not in kinds
