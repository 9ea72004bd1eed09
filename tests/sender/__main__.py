"""Command line for trying the receiver by hand; see --help."""

import argparse
import pathlib
import pprint
import signal
import sys
import time

from .client import ConnectionClosed, RtspConnection
from .discovery import resolve
from .music import RTP_RATE, Music, track
from .session import Mirroring

EPILOG = """\
The receiver is either HOST and PORT (an address or host name, and the
receiver's HTTP/RTSP port), or, without PORT, the name under which the
receiver shows itself to devices (its AirPlay service, found by mDNS).

examples:
  python3 -m sender 127.0.0.1 7000 info
  python3 -m sender 127.0.0.1 7000 raw OPTIONS '*'
  python3 -m sender Vantorel mirror
  python3 -m sender 192.168.1.20 7000 mirror --seconds 30 --size 1920x1080 --audio
  python3 -m sender 127.0.0.1 7000 music --seconds 20 --artist Band --cover cover.jpg
  python3 -m sender 192.168.1.20 7000 mirror --seconds 10 --audio eld --audio-delay 0.5
"""


def size(text):
    width, sep, height = text.partition("x")
    if not sep or not width.isdigit() or not height.isdigit() or int(width) < 16 or int(height) < 16:
        raise argparse.ArgumentTypeError(f"not a picture size WxH: {text!r}")
    return int(width), int(height)


def pin(text):
    if len(text) != 4 or not text.isdigit():
        raise argparse.ArgumentTypeError("the PIN has four digits")
    return text


def positive(text):
    value = float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


def session_command(commands, name, verb, summary, description):
    """A command that runs a whole session, for --seconds or until Ctrl+C."""
    parser = commands.add_parser(name, help=summary, description=description)
    parser.add_argument("--seconds", type=positive, help=f"how long to {verb} (default: until Ctrl+C)")
    return parser


def command_parser():
    p = argparse.ArgumentParser(prog="sender HOST [PORT]")
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, text in [("info", "GET /info"), ("options", "OPTIONS *"), ("feedback", "POST /feedback"),
                       ("record", "RECORD"), ("teardown", "TEARDOWN")]:
        commands.add_parser(name, help=f"send {text} and print the answer")
    raw = commands.add_parser("raw", help="send any request without a body and print the answer")
    raw.add_argument("method", metavar="METHOD")
    raw.add_argument("url", metavar="URL")
    raw.add_argument("protocol", metavar="PROTOCOL", nargs="?", default="RTSP/1.0")
    volume = commands.add_parser("volume", help="set the volume (SET_PARAMETER) in dB, 0 to -30, -144 for mute")
    volume.add_argument("db", metavar="DB", type=float)
    mirror = session_command(
        commands, "mirror", "mirror", "pair, set up and mirror a moving test picture until the time is up or Ctrl+C",
        "Pairs (with the PIN when the receiver asks for one), sets up the streams, mirrors a "
        "moving test picture encoded live by GStreamer (x264enc, or openh264enc where it is missing; x265enc "
        "for H.265) while sending POST /feedback every 2 s, and tears down at the end or on Ctrl+C.")
    mirror.add_argument("--size", type=size, default=(1280, 720), metavar="WxH", help="picture size (default 1280x720)")
    mirror.add_argument("--h265", action="store_true", help="send H.265 instead of H.264")
    mirror.add_argument("--audio", nargs="?", const="alac", choices=["alac", "eld"],
                        help="also send sound: a tone (alac, the default) or silent AAC-ELD frames (eld)")
    mirror.add_argument("--audio-delay", type=float, default=0.0, metavar="SECONDS",
                        help="start the sound this long after the first video frame (default 0)")
    mirror.add_argument("--pin", type=pin, metavar="NNNN",
                        help="the receiver's PIN; without it, the sender asks for the PIN that the receiver shows")
    music = session_command(
        commands, "music", "play", "pair, set up and play a tone with a track's metadata, cover art and progress",
        "Pairs, sets up an ALAC audio stream and plays a tone in real time while sending POST /feedback every "
        "2 s; sends the track's DMAP metadata, the cover art and its progress by SET_PARAMETER, and tears down "
        "at the end or on Ctrl+C.")
    music.add_argument("--title", default="Test Tone", help="the track's title")
    music.add_argument("--artist", default="Test Sender", help="the track's artist")
    music.add_argument("--album", help="the track's album")
    music.add_argument("--cover", type=pathlib.Path, metavar="FILE", help="a JPEG or PNG picture sent as cover art")
    return p


def command_list(commands):
    """The commands and their help lines, for the overall help."""
    (choices,) = [action for action in commands._actions if isinstance(action, argparse._SubParsersAction)]
    return "commands:\n" + "".join(f"  {action.dest:<10}{action.help}\n" for action in choices._choices_actions)


def parse(argv):
    """HOST, then PORT when the next word is a number, then the command."""
    commands = command_parser()
    top = argparse.ArgumentParser(
        prog="sender", usage="%(prog)s HOST [PORT] COMMAND [ARGS...]",
        description="The test sender: single control requests, or a whole mirroring session with a moving test "
        "picture.", epilog=command_list(commands) + "\n" + EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    top.add_argument("host", metavar="HOST", help="the receiver's address or host name; without PORT, its name")
    top.add_argument("rest", nargs=argparse.REMAINDER, metavar="[PORT] COMMAND [ARGS...]",
                     help="the receiver's HTTP/RTSP port, and what to do (COMMAND --help tells more)")
    first = top.parse_args(argv)
    port = None
    if first.rest and first.rest[0].isdigit():
        port = int(first.rest.pop(0))
    options = commands.parse_args(first.rest)
    options.host, options.port = first.host, port
    return options


def receiver_address(options):
    if options.port is not None:
        return options.host, options.port
    return resolve(options.host)


def print_response(response):
    print(f"{response.protocol} {response.status} {response.reason}")
    for name, value in response.headers:
        print(f"{name}: {value}")
    if response.body:
        print()
        if response.header("Content-Type") == "application/x-apple-binary-plist":
            pprint.pprint(response.plist(), sort_dicts=False)
        else:
            print(response.body.decode("latin-1"))


def ask_pin():
    """The PIN typed in; the session's feedback goes on meanwhile."""
    print("The receiver shows a PIN. PIN: ", end="", flush=True)
    line = sys.stdin.readline()
    if not line:
        raise SystemExit("sender: no PIN given")
    return line.strip()


def mirror(host, port, options):
    # Ended from outside as by Ctrl+C: streaming stops and the session is torn down.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    session = Mirroring(host, port, options.size, "h265" if options.h265 else "h264", options.audio,
                        say=lambda text: print(text, flush=True), audio_delay=options.audio_delay)
    session.run(options.seconds, options.pin, ask_pin)


def music(host, port, options):
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    session = Music(host, port)
    try:
        session.start()
        print("playing a tone", flush=True)
        session.metadata(track(options.title, options.artist, options.album))
        if options.cover:
            picture = options.cover.read_bytes()
            session.coverart(picture, "image/png" if picture.startswith(b"\x89PNG") else "image/jpeg")
        length = options.seconds or 3600
        start = session.player.rtp
        session.progress(start, start, start + round(length * RTP_RATE))
        try:
            time.sleep(length)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    finally:
        session.close()
    print("torn down", flush=True)


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    try:
        host, port = receiver_address(options)
        if options.command in ("mirror", "music"):
            {"mirror": mirror, "music": music}[options.command](host, port, options)
            return 0
        with RtspConnection(host, port) as conn:
            if options.command == "raw":
                response = conn.request(options.method, options.url, protocol=options.protocol)
            elif options.command == "volume":
                response = conn.set_parameter(f"volume: {options.db:f}\r\n")
            else:
                response = getattr(conn, options.command)()
    except (OSError, LookupError, ConnectionClosed, TimeoutError, AssertionError, RuntimeError) as error:
        print(f"sender: {error or type(error).__name__}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("sender: interrupted", file=sys.stderr)
        return 130
    print_response(response)
    return 0


if __name__ == "__main__":
    sys.exit(main())
