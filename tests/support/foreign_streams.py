"""Small videos by address holding what the receiver's player must never
decode or show, each a file the player fetches itself: DVB subtitle
pictures in MPEG-TS whose region is side x side (and the same segment
without them), each in a media playlist, raw video in MOV whose track says side x side, a YUV4MPEG
segment whose header says side x side, and an MP4 of H.264 with an avcC
record inside its samples, after which the samples carry a larger sequence
parameter set behind 2-byte lengths (the record's) rather than the track's
4-byte ones."""

import struct
import subprocess

from sender import mirror
from support import mp4_files

# 8192 x 8192, constrained baseline, set number 0.
LARGE_SPS = bytes.fromhex("67420028d7a00200004019")


def media_playlist(folder, segment):
    """A media playlist of the one segment, named after it; its name."""
    name = segment.rsplit(".", 1)[0] + ".m3u8"
    (folder / name).write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n{segment}\n#EXT-X-ENDLIST\n")
    return name


def black_h264_ts(path, frames=90):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:s=64x64:r=30",
                    "-frames:v", str(frames), "-c:v", "libx264", "-f", "mpegts", str(path)], check=True, timeout=120)


def dvb_display_set(side):
    """A DVB subtitle display set (its segments, without the PES data's
    identifier and end marker, which the muxer writes): page 1 showing one
    region of side x side, 4-bit, filled, and its colour table."""
    def segment(kind, payload):
        return bytes([0x0F, kind]) + struct.pack(">HH", 1, len(payload)) + payload
    page = bytes([5, 0x0B]) + bytes(2) + struct.pack(">HH", 0, 0)
    region = bytes([0, 0x0F]) + struct.pack(">HH", side, side) + bytes([0x4B, 0, 1, 0x17])
    colours = bytes([0, 0x0F, 1, 0xE1, 0x80, 0x80, 0x80, 0x00])
    return segment(0x10, page) + segment(0x11, region) + segment(0x12, colours) + segment(0x80, b"")


def dvb_subtitles(folder, side):
    """Three seconds of black H.264 in MPEG-TS with a DVB subtitle stream of one
    region of side x side, and the same video without it: the names of
    their media playlists."""
    plain = folder / "plain.ts"
    black_h264_ts(plain)
    subtitles = folder / "subtitles.dvb"
    subtitles.write_bytes(dvb_display_set(side))
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(plain), "-f", "dvbsub", "-i",
                    str(subtitles), "-map", "0", "-map", "1", "-c", "copy", "-f", "mpegts",
                    str(folder / "subtitled.ts")], check=True, timeout=120)
    return media_playlist(folder, "subtitled.ts"), media_playlist(folder, "plain.ts")


def raw_video(folder, side):
    """Ten raw 64 x 64 UYVY frames in fragmented MOV whose sample entry and
    track header say side x side."""
    path = folder / "raw.mov"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:s=64x64:r=30",
                    "-frames:v", "10", "-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-movflags",
                    "frag_keyframe+empty_moov", "-f", "mov", str(path)], check=True, timeout=120)
    mp4_files.with_sizes(path, b"2vuy", 24, side, side)
    mp4_files.with_sizes(path, b"tkhd", 76, side, side, fixed_point=True)
    return path.name


def yuv4mpeg(folder, side):
    """A YUV4MPEG segment whose header says side x side, four frames of 64 x
    64 behind it."""
    frame = b"FRAME\n" + bytes(64 * 64 * 3 // 2)
    path = folder / "frames.y4m"
    path.write_bytes(f"YUV4MPEG2 W{side} H{side} F30:1 Ip A1:1 C420jpeg\n".encode() + frame * 4)
    return path.name


def record_inside_samples(folder):
    """An MP4 of 64 x 64 H.264 (x264, 4-byte lengths): ten frames, then a
    sample that is an avcC record of the stream's own parameter sets with
    2-byte lengths, then the rest of the frames behind 2-byte lengths, the
    first behind the 8192 x 8192 set and the picture parameter set."""
    stream = folder / "frames.h264"
    subprocess.run(["gst-launch-1.0", "-q", *mirror.test_pattern(64, 64, frames=60, pattern="black"), "!",
                    *mirror.encoder("h264", 30)[:-1],
                    "video/x-h264,profile=constrained-baseline,stream-format=byte-stream", "!", "filesink",
                    f"location={stream}"], check=True, capture_output=True, timeout=120)
    annexb = stream.read_bytes()
    frames, sps, pps = mp4_files.h264_frames(annexb)
    # The decoder takes a sample as a record only when the record's second
    # profile byte is 0.
    record = bytearray(mp4_files.avcc_record(sps[:1], pps[:1], length_size=2))
    record[2] = 0
    # x264 starts a new picture every 30 frames: frame 30 is an IDR picture.
    later = [mp4_files.counted(units, 2) for units in [[LARGE_SPS, pps[0], *frames[30]], *frames[31:]]]
    samples = [mp4_files.counted(units, 4) for units in frames[:10]] + [bytes(record)] + later
    path = folder / "inside.mp4"
    mp4_files.h264_mp4(path, annexb, 64, 64, frames=samples)
    return path.name
