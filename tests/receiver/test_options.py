"""The receiver's command line and startup-options file, run as a real process.

An accepted command line goes on to start GStreamer and the server, so the
accepted cases end with "-v": the version line and exit code 0 show that every
option before it was accepted. "-h" and "-v" end the process before GStreamer
starts.
"""
import os
import pathlib
import re
import socket
import subprocess

import pytest

BIN = pathlib.Path(os.environ.get("VANTOREL_BIN_DIR", "build/bin")) / "taviro-classic"
VERSION = 'Taviro version 1.74; for help, use option "-h"\n'
STARTUP_LINE = "An Open-Source AirPlay mirroring and audio-streaming server"
CLEARED = ("HOME", "XDG_CONFIG_HOMEDIR", "TAVIRORC", "VANTOREL_PIN", "VANTOREL_EMBEDDED")


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def run(tmp_path, home):
    """Runs the receiver in an empty working folder with an empty home folder."""
    work = tmp_path / "work"
    work.mkdir()

    def run(args, env=None, unset=()):
        environment = {k: v for k, v in os.environ.items() if k not in CLEARED}
        environment["HOME"] = str(home)
        # Hundreds of short runs: memory errors are still caught in the
        # sanitizer build, the exit-time leak scan (covered elsewhere) is skipped.
        environment["ASAN_OPTIONS"] = "detect_leaks=0"
        environment.update(env or {})
        for name in unset:
            environment.pop(name, None)
        argv = [os.fsencode(BIN)] + [a if isinstance(a, bytes) else os.fsencode(str(a)) for a in args]
        result = subprocess.run(argv, capture_output=True, env=environment, cwd=work, timeout=60)
        result.stdout = result.stdout.decode("utf-8", "surrogateescape")
        result.stderr = result.stderr.decode("utf-8", "surrogateescape")
        return result

    run.work = work
    return run


def missing(option):
    return f'*** ERROR: invalid: "{option}" had no argument\n'


def unwritable(path, form):
    return f'{path} cannot be written to:\noption "{form}" must be to a file with write access\n'


RESET_NOTE = "*** NOTE CHANGE: -reset n now means reset n seconds (not 3n seconds) after client goes offline\n"
DB_RULE = 'db value must be "low" or "low:high", low < 0 and high > low are decibel gains'
AL_RULE = (": value must be a decimal time offset in seconds, range [0,10]\n"
           "(like 5 or 4.8, which will be converted to a whole number of microseconds)\n")
BAD_DIR = "/nonexistent-taviro-folder"

# (arguments, exit code, standard output, standard error)
REJECTED = [
    # general rules
    (["-bogus"], 1, "", 'unknown option -bogus, stopping (for help use option "-h")\n'),
    (["-N", "x"], 1, "", 'unknown option -N, stopping (for help use option "-h")\n'),
    (["-n", "Living", "room"], 1, "", 'unknown option room, stopping (for help use option "-h")\n'),
    ([b"-n", b"\xff"], 1, "",
     'Error: detected a non-ascii or non-UTF-8 string "\udcff" while parsing input arguments\n'),
    # the UTF-8 check comes before any option is applied
    ([b"-v", b"x\xc0\xaf"], 1, "",
     'Error: detected a non-ascii or non-UTF-8 string "x\udcc0\udcaf" while parsing input arguments\n'),
    ([b"-bogus", b"\xed\xa0\x80"], 1, "",
     'Error: detected a non-ascii or non-UTF-8 string "\udced\udca0\udc80" while parsing input arguments\n'),
    *[([option], 1, missing(option), "") for option in
      ["-n", "-s", "-fps", "-vs", "-vp", "-vd", "-vc", "-as", "-f", "-r", "-allow", "-block", "-scrsv", "-vol"]],
    (["-n", "-nh"], 1, missing("-n"), ""),
    (["-vs", "-v"], 1, missing("-vs"), ""),
    # identity, network and client access
    (["-p", "65534"], 1, '*** ERROR: invalid "-p 65534", all 3 ports must be in range [1024,65535]\n', ""),
    (["-p", "7000,65535"], 1, '*** ERROR: invalid "-p 7000,65535", all 3 ports must be in range [1024,65535]\n', ""),
    (["-p", "1023"], 1, '*** ERROR: invalid "-p 1023", all 3 ports must be in range [1024,65535]\n', ""),
    (["-p", "7000,7001,7002,"], 1,
     '*** ERROR: invalid "-p 7000,7001,7002,", all 3 ports must be in range [1024,65535]\n', ""),
    (["-p", "tcp", "80"], 1, '*** ERROR: invalid "-p tcp 80", all 3 ports must be in range [1024,65535]\n', ""),
    (["-p", "tcp"], 1, "", 'invalid "-p tcp": missing second argument (ports must be specified after "tcp") \n'),
    (["-p", "udp", "-v"], 1, "", 'invalid "-p udp": missing second argument (ports must be specified after "udp") \n'),
    *[(["-m", mac], 1, "",
       f'invalid mac address "{mac}": address must have form "xx:xx:xx:xx:xx:xx", x = 0-9, A-F or a-f\n')
      for mac in ["aa:bb:cc:dd:ee", "aa-bb-cc-dd-ee-ff", "gg:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff:"]],
    *[(["-pin", pin], 1, "", f'invalid "-pin {pin}"; -pin nnnn : nnnn range [0001:9999], (4 digits)\n')
      for pin in ["0000", "10000", "abcd", "12.5"]],
    # a rejected password is not echoed
    (["-pw", "abc"], 1, "", 'invalid client-access password "***": length must be at least 4 characters\n'),
    (["-reg", f"{BAD_DIR}/register"], 1, "", unwritable(f"{BAD_DIR}/register", "-reg <fn>")),
    (["-key", f"{BAD_DIR}/key.pem"], 1, "", unwritable(f"{BAD_DIR}/key.pem", "-key <fn>")),
    (["-key", "/tmp"], 1, "", unwritable("/tmp", "-key <fn>")),
    (["-dacp", f"{BAD_DIR}/dacp"], 1, "", unwritable(f"{BAD_DIR}/dacp", "-dacp <fn>")),
    (["-ble", f"{BAD_DIR}/ble"], 1, "", unwritable(f"{BAD_DIR}/ble", "-ble<fn>")),
    (["-p2p"], 1, "",
     'invalid: the "-p2p" option is only available on macOS hosts with Taviro compiled to use Bonjour services\n'),
    (["-reset"], 1, missing("-reset"), RESET_NOTE),
    (["-reset", "-1"], 1, missing("-reset"), RESET_NOTE),
    (["-reset", "5s"], 1, "",
     RESET_NOTE + 'invalid "-reset 5s"; -reset n must have n >= 0,  default n = 15 seconds\n'),
    # video
    *[(["-s", size], 1, "", f'invalid "-s {size}"; -s wxh : max w,h=9999; -s wxh@r : max r=255\n')
      for size in ["1920x1080@0", "10000x100", "0x100", "100x0", "1920x1080@256", "1920", "1920x", "1920x1080@",
                   "1920x1080x2", "01920x1080", "1920x1080@0060", "1920x1080@60@60"]],
    *[(["-fps", rate], 1, "", f'invalid "-fps {rate}"; -fps n : max n=255, default n=30\n')
      for rate in ["0", "256", "30.5"]],
    (["-f", "X"], 1, "", 'invalid "-f X" , unknown flip type, choices are H, V, I\n'),
    (["-r", "U"], 1, "", 'invalid "-r U" , unknown rotation  type, choices are R, L\n'),
    (["-vrtp"], 1, missing("-vrtp"),
     'option "-vrtp" must be followed by a pipeline for sending the video stream:\n'
     'e.g., "<rtph26[4,5]pay options> ! udpsink host=127.0.0.1 port=5000"\n'),
    *[([option, delay], 1, "",
       f"invalid {option} {delay}: requested delays must be smaller than +/- 1000 millisecs\n")
      for option, delay in [("-vsync", "1000"), ("-vsync", "-1000"), ("-async", "1000.5"), ("-async", "-2000")]],
    *[(["-scrsv", mode], 1, "",
       'invalid: option "-scrsv" is currently only implemented for Linux/*BSD systems with D-Bus service\n')
      for mode in ["0", "1", "2"]],
    (["-scrsv", "3"], 1, "", 'invalid "-scrsv 3"; values 0, 1, 2 allowed\n'),
    # audio
    *[(["-al", *value], 1, "", f"invalid -al {shown}{AL_RULE}")
      for value, shown in [(["11"], "11"), (["abc"], "abc"), ([], ""), (["-1"], "-1"), (["10.0000011"], "10.0000011")]],
    *[(["-db", *value], 1, "", f'invalid "-db": this option requires a value: {DB_RULE}\n')
      for value in [[], ["-x"], ["-10x"]]],
    *[(["-db", value], 1, "", f'invalid "-db {value}": {DB_RULE}\n')
      for value in ["5", "0", "-10:-20", "-10:-10", "-10:", "-10:-5:0", "-10:x"]],
    *[(["-vol", value], 1, "",
       f'invalid "-vol {value}", value must be between 0.0 (mute) and 1.0 (full volume)\n')
      for value in ["1.5", "abc", "0.5x"]],
    (["-vol", "-0.5"], 1, missing("-vol"), ""),
    (["-artp"], 1, missing("-artp"),
     'option "-artp" must be followed by a pipeline for sending the audio stream:\n'
     'e.g., "<rtpL16pay options> ! udpsink host=127.0.0.1 port=5002"\n'),
    (["-md"], 1, missing("-md"), "option -md must be followed by a filename for metadata text output\n"),
    (["-md", f"{BAD_DIR}/meta"], 1, "", unwritable(f"{BAD_DIR}/meta", "-md <fn>")),
    (["-ca", f"{BAD_DIR}/cover"], 1, "", unwritable(f"{BAD_DIR}/cover", "-ca <fn>")),
    # HTTP Live Streaming
    (["-hls", "4"], 1, "", 'invalid "-hls 4"; -hls n only allows "playbin" video player versions 2 or 3\n'),
    (["-hls", "1"], 1, "", 'invalid "-hls 1"; -hls n only allows "playbin" video player versions 2 or 3\n'),
    # recording, dumps and diagnostics
    (["-mp4", f"{BAD_DIR}/rec"], 1, "", unwritable(f"{BAD_DIR}/rec", "-mp4 <fn>")),
    (["-vdmp", "0"], 1, "", 'invalid "-vdmp 0 "; -vdmp n  needs a non-zero value of n\n'),
    (["-admp", "0", "dump"], 1, "", 'invalid "-admp 0 dump"; -admp n  needs a non-zero value of n\n'),
    (["-vdmp", f"{BAD_DIR}/dump"], 1, "", unwritable(f"{BAD_DIR}/dump", "-vdmp <fn>")),
    (["-admp", "9", f"{BAD_DIR}/dump"], 1, "", unwritable(f"{BAD_DIR}/dump", "-admp <fn>")),
    *[(["-d", level], 1, "", f'invalid "-d {level}"; -d n : max n=1 (suppress packet data in debug output)\n')
      for level in ["0", "2", "x"]],
    (["-t"], 1, "",
     'The taviro option "-t" has been removed: it was a workaround for an  Avahi issue.\n'
     "The correct solution is to open network port UDP 5353 in the firewall for mDNS queries\n"),
]


@pytest.mark.parametrize("args, code, stdout, stderr", REJECTED, ids=lambda v: repr(v) if isinstance(v, list) else None)
def test_rejected_options(run, args, code, stdout, stderr):
    result = run(args)
    assert (result.returncode, result.stdout, result.stderr) == (code, stdout, stderr)


@pytest.mark.parametrize("args", [["-hls"], ["-hls", "2"], ["-lang", "fr:en"], ["-slang"]], ids=" ".join)
def test_hls_options_are_accepted(run, args):
    result = run(args + ["-v"])
    assert (result.returncode, result.stderr) == (0, "")


def test_dump_limit_without_file_keeps_default_name(run):
    result = run(["-vdmp", "5", "-v"])
    assert (result.returncode, result.stdout) == (0, missing("-vdmp") + VERSION)


@pytest.mark.parametrize("option, name", [("-ble", ".taviro.ble"), ("-dacp", ".taviro.dacp")])
def test_default_files_need_a_home_folder(run, tmp_path, option, name):
    result = run([option], unset=["HOME"])
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "failed to obtain home directory\n")
    gone = tmp_path / "gone"
    result = run([option], env={"HOME": str(gone)})
    expected = (f"{gone}/{name} cannot be written to\n" if option == "-ble"
                else unwritable(f"{gone}/{name}", "-dacp <fn>"))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", expected)


# (arguments, extra standard output before the version line, standard error)
ACCEPTED = [
    ([], "", ""),
    (["-n", "Living room", "-nh"], "", ""),
    (["-n", "Wohnzimmer Ä"],
     'WARNING: a non-ascii (UTF-8) server-name "Wohnzimmer Ä" was specified: ensure correct locale settings to '
     "display it\n", ""),
    (["-n", "tab\there"],
     'WARNING: a non-ascii (UTF-8) server-name "tab\there" was specified: ensure correct locale settings to '
     "display it\n", ""),
    (["-p"], "", ""),
    (["-p", "48000"], "", ""),
    (["-p", "07000"], "", ""),
    (["-p", "7000,7002,7005"], "", ""),
    (["-p", "tcp", "7000", "-p", "udp", "7100,7200"], "", ""),
    (["-m"], "", ""),
    (["-m", "0a:1B:2c:3D:4e:5F"], "", ""),
    (["-pin"], "", ""),
    (["-pin", "1234"], "", ""),
    (["-pin", "0001", "-pw"], "", ""),
    (["-pw", "abcd"], "", ""),
    (["-reg"], "", ""),
    (["-key"], "", ""),
    (["-restrict", "no", "-allow", "a", "-block", "b", "-nohold", "-nofreeze", "-nc", "no"], "", ""),
    (["-reset", "0"], "", RESET_NOTE),
    (["-s", "1280x720", "-s", "3840x2160@60", "-s", "1x1@1", "-fps", "60", "-o", "-h265"], "", ""),
    (["-vs", "glimagesink force-aspect-ratio=true", "-vp", "h264parse", "-vd", "decodebin", "-vc", "videoconvert"],
     "", ""),
    (["-vs", "0", "-as", "0", "-a", "-avdec", "-v4l2", "-bt709", "-srgb", "no", "-fs"], "", ""),
    (["-f", "I", "-r", "L", "-FPSdata"], "", ""),
    (["-vsync", "-20", "-async", "no", "-vsync", "999.9", "-async"], "", ""),
    (["-vsync", "-n", "x"], "", ""),
    (["-al", "0.25", "-al", "10", "-taper"], "", ""),
    (["-db", "-20:-5"], "db range -20.000000:-5.000000\n", ""),
    (["-db", "-40"], "db range -40.000000:0.000000\n", ""),
    (["-vol", "0.5", "-vol", "0"],
     "initial_volume attenuation -15.000000 db\ninitial_volume attenuation -144.000000 db\n", ""),
    (["-custom", "HEVC: 1440,720;VP9:1080;AV1:0"],
     'custom HLS profile string is valid, stored as: "HEVC:1440,720;VP9:1080;AV1:0"\n', ""),
    (["-rpi", "5"], "", ""),
    (["-d", "-d", "1"], "", ""),
    (["-ca"], "", ""),
    (["-ca", "cover.jpg", "-md", "meta.txt", "-ble", "beacon", "-ble", "off"], "", ""),
    (["-mp4", "-mp4", "recording"], "", ""),
    (["-vrtp", "config-interval=1 ! udpsink host=127.0.0.1 port=5000", "-artp", "pt=96 ! udpsink port=5002"], "", ""),
]


@pytest.mark.parametrize("args, stdout, stderr", ACCEPTED, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_accepted_options(run, args, stdout, stderr):
    result = run(args + ["-v"])
    assert (result.returncode, result.stdout, result.stderr) == (0, stdout + VERSION, stderr)


def test_control_center_command_line(run, tmp_path):
    conf = tmp_path / "receiver.conf"
    conf.write_text("# Vantorel manages receiver options.\n")
    key = tmp_path / "receiver.pem"
    args = ["-rc", conf, "-n", "Vantorel", "-nh", "-p", "48000", "-s", "1920x1080@60", "-fps", "60",
            "-vs", "glimagesink force-aspect-ratio=true", "-as", "autoaudiosink", "-key", key, "-h265", "-avdec",
            "-pin", "-v"]
    result = run(args, env={"VANTOREL_PIN": "4711"})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"Taviro: reading configuration from  {conf}\n" + VERSION
    assert "4711" not in result.stdout
    assert not key.exists(), "the write-access test leaves no key file behind"


def test_write_access_keeps_an_existing_file(run, tmp_path):
    key = tmp_path / "receiver.pem"
    key.write_text("existing key")
    result = run(["-key", key, "-v"])
    assert (result.returncode, result.stdout) == (0, VERSION)
    assert key.read_text() == "existing key"


@pytest.mark.parametrize("value", ["42", "00000", "12a4", "0000", ""])
def test_unusable_pin_in_environment_is_reported_not_shown(run, value):
    result = run(["-pin", "-v"], env={"VANTOREL_PIN": value})
    assert (result.returncode, result.stdout) == (0, VERSION)
    assert "VANTOREL_PIN" in result.stderr and "four-digit" in result.stderr
    assert value == "" or value not in result.stderr


@pytest.mark.parametrize("args", [["-custom"], ["-custom", "-v"]])
def test_custom_without_value_explains_and_exits_0(run, args):
    result = run(args)
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr.startswith(
        'invalid "-custom" must be followed by s string encoding maximum HLS resolution choices:\n')
    assert "HEVC:1440,720;VP9:1080;AV1:0" in result.stderr


@pytest.mark.parametrize("profile, stored, errors", [
    ("XYZ:100", "XYZ:100", "*** ERROR: XYZ is not a valid codec\n"),
    ("HEVC:720,1080", "HEVC:720,1080", "*** ERROR: HEVC : invalid heights, 1080 > 720\n"),
    ("HEVC:1440;MP2:1;AVC:1,2", "HEVC:1440;MP2:1;AVC:1,2",
     "*** ERROR: MP2 is not a valid codec\n*** ERROR: AVC : invalid heights, 2 > 1\n"),
    ("HEVC", "HEVC", ""),
    ("HEVC:1440;", "HEVC:1440;", ""),
    ("HEVC:1,2,3", "HEVC:1,2,3", ""),
    ("HEVC:x", "HEVC:x", ""),
    ("AVC:1080 " + "x" * 70, "AVC:1080" + "x" * 55, ""),
])
def test_invalid_custom_profile(run, profile, stored, errors):
    result = run(["-custom", profile])
    assert (result.returncode, result.stdout) == (1, errors)
    assert result.stderr.startswith(f'*** invalid custom HLS profile string "{stored}"\n\n')


@pytest.mark.parametrize("args, code, start", [
    (["-rpi"], 0, 'invalid: "-rpi" must be followed by a model code:\n'),
    (["-rpi", "x"], 1, 'invalid "-rpi x"; -rpi must be followed by an integer model code:\n'),
    (["-rpi", "6"], 1, "invalid Raspberry Pi model code 6:\n"),
])
def test_rpi_model_codes(run, args, code, start):
    result = run(args)
    assert (result.returncode, result.stdout) == (code, "")
    assert result.stderr.startswith(start) and "50" in result.stderr


def test_version(run):
    result = run(["-v", "-bogus"])
    assert (result.returncode, result.stdout, result.stderr) == (0, VERSION, "")


# The order of the options in the usage text.
USAGE_ORDER = ("-n -nh -h265 -mp4 -hls -lang -slang -custom -custom -rpi -rpi -scrsv -pin -p2p -reg -pw -vsync -vsync "
               "-async -async -db -taper -vol -s -o -fs -p -p -avdec -vp -vd -vc -vs -vs -vrtp -v4l2 -bt709 -srgb "
               "-srgb -as -as -artp -al -ca -md -reset -nofreeze -nc -nc -nohold -restrict -allow -block -FPSdata "
               "-fps -f -r -m -key -dacp -ble -d -vdmp -admp -v -h -rc").split()


@pytest.mark.parametrize("option", ["-h", "--help", "-?", "-help"])
def test_usage(run, option):
    result = run(["-n", "x", option, "-bogus"])
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == "Taviro 1.74: An open-source AirPlay mirroring server."
    assert lines[2] == f"Usage: {BIN} [-n name] [-s wxh] [-p [n]] [(other options)]"
    assert lines[3] == "Options:"
    assert "-p n      Use TCP and UDP ports n,n+1,n+2. range 1024-65535" in lines
    assert "-reset n  Reset after n seconds of client silence (default n=15, 0=never)" in lines
    body = lines[4:-3]
    options = [line for line in body if not line.startswith(" ")]
    # Each option stands apart from its values, as the parser reads it.
    assert [line for line in options if not re.match(r"-[-\w?]+( |$)", line)] == []
    assert [line.split(" ")[0] for line in options] == USAGE_ORDER
    assert all(line.startswith(" " * 10) for line in body if not line.startswith("-")), "continuations indented"
    tail = " ".join(lines[-3:])
    for text in ("$TAVIRORC", "~/.tavirorc", "~/.config/tavirorc", '"#"'):
        assert text in tail
    assert STARTUP_LINE not in result.stdout


# --- startup-options file ---

def reading(path):
    return f"Taviro: reading configuration from  {path}\n"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_no_file_anywhere(run):
    result = run(["-v"])
    assert (result.returncode, result.stdout, result.stderr) == (0, VERSION, "")


@pytest.mark.parametrize("present, chosen", [
    ([".tavirorc"], ".tavirorc"),
    ([".config/tavirorc"], ".config/tavirorc"),
    ([".tavirorc", ".config/tavirorc"], ".tavirorc"),
])
def test_file_in_home_folder(run, home, present, chosen):
    for name in present:
        write(home / name, "nh\n")
    result = run(["-v"])
    assert (result.returncode, result.stdout) == (0, reading(home / chosen) + VERSION)


def test_config_home_takes_the_place_of_home(run, home, tmp_path):
    write(home / ".tavirorc", "nh\n")
    config = tmp_path / "config"
    config.mkdir()
    assert run(["-v"], env={"XDG_CONFIG_HOMEDIR": str(config)}).stdout == VERSION
    write(config / ".config/tavirorc", "nh\n")
    result = run(["-v"], env={"XDG_CONFIG_HOMEDIR": str(config)})
    assert result.stdout == reading(config / ".config/tavirorc") + VERSION
    # An empty folder variable counts as unset: the home folder serves, for
    # the options file and for the default file names alike.
    result = run(["-dacp", "-v"], env={"XDG_CONFIG_HOMEDIR": ""})
    assert (result.returncode, result.stdout, result.stderr) == (0, reading(home / ".tavirorc") + VERSION, "")


def test_tavirorc_variable(run, home, tmp_path):
    write(home / ".tavirorc", "nh\n")
    named = write(tmp_path / "named.conf", "nh\n")
    assert run(["-v"], env={"TAVIRORC": str(named)}).stdout == reading(named) + VERSION
    # a missing file named by the variable: the search goes on to the home folder
    assert run(["-v"], env={"TAVIRORC": str(tmp_path / "gone")}).stdout == reading(home / ".tavirorc") + VERSION


def test_rc_option_wins_and_only_the_first_counts(run, home, tmp_path):
    write(home / ".tavirorc", "nh\n")
    named = write(tmp_path / "named.conf", "nh\n")
    chosen = write(tmp_path / "chosen.conf", "nh\n")
    result = run(["-rc", chosen, "-rc", tmp_path / "gone", "-v"], env={"TAVIRORC": str(named)})
    assert (result.returncode, result.stdout, result.stderr) == (0, reading(chosen) + VERSION, "")


def test_rc_file_missing_exits_1(run, tmp_path):
    result = run(["-n", "x", "-rc", tmp_path / "gone", "-v"])
    assert (result.returncode, result.stderr) == (1, "")
    assert result.stdout == f"*** ERROR: startup file {tmp_path / 'gone'} specified by option -rc was not found\n"


def test_rc_without_file_name_exits_1(run):
    result = run(["-v", "-rc"])
    assert (result.returncode, result.stderr) == (1, "")
    assert result.stdout == "*** ERROR: option -rc requires a filename  (-rc <filename>)\n"


def test_file_that_cannot_be_opened_is_skipped(run, tmp_path):
    path = tmp_path / "socket.conf"  # exists, but opening it fails even for root
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(path))
        result = run(["-rc", path, "-v"])
    assert (result.returncode, result.stdout) == (0, VERSION)
    assert result.stderr == f"Taviro: failed to open configuration file at {path}\n"


# (file content, command-line arguments, exit code, standard output after the reading line, standard error)
FILE_CASES = [
    ("# Vantorel manages receiver options.\n", ["-v"], 0, VERSION, ""),
    ("# only\n#comments\n\n", ["-v"], 0, VERSION, ""),
    ("  nh\np 48000\n", ["-v"], 0, VERSION, ""),
    ("nh\r\np 48000\r\n", ["-v"], 0, VERSION, ""),
    ('n "Living room"\nvs "glimagesink force-aspect-ratio=true"\n', ["-v"], 0, VERSION, ""),
    ("n 'Living room'\n", ["-v"], 0, VERSION, ""),
    ("n Living room\n", ["-v"], 1, "", 'unknown option room, stopping (for help use option "-h")\n'),
    (" # not a comment\n", ["-v"], 1, "", 'unknown option -#, stopping (for help use option "-h")\n'),
    ("-n x\n", ["-v"], 1, "", 'unknown option --n, stopping (for help use option "-h")\n'),
    ("rc /nonexistent/other.conf\nnh\n", ["-v"], 0, VERSION, ""),
    ("nh\nrc\n", ["-v"], 1, missing("-rc"), ""),
    ("pin 0000\n", ["-v"], 1, "", 'invalid "-pin 0000"; -pin nnnn : nnnn range [0001:9999], (4 digits)\n'),
    ("p 80\n", ["-v"], 1, '*** ERROR: invalid "-p 80", all 3 ports must be in range [1024,65535]\n', ""),
    ("hls\n", ["-v"], 0, VERSION, ""),
    ("v\n", ["-bogus"], 0, VERSION, ""),
    # the file's options come first: an error on the command line still ends the process
    ("nh\n", ["-bogus"], 1, "", 'unknown option -bogus, stopping (for help use option "-h")\n'),
]


@pytest.mark.parametrize("content, args, code, stdout, stderr", FILE_CASES, ids=lambda v: repr(v)[:30])
def test_file_content(run, tmp_path, content, args, code, stdout, stderr):
    path = write(tmp_path / "options.conf", content)
    result = run(["-rc", path] + args)
    assert (result.returncode, result.stdout, result.stderr) == (code, reading(path) + stdout, stderr)


def test_file_with_invalid_utf8_exits_1(run, tmp_path):
    path = tmp_path / "options.conf"
    path.write_bytes(b"n \xff\n")
    result = run(["-rc", path, "-v"])
    assert (result.returncode, result.stdout) == (1, reading(path))
    assert result.stderr == 'Error: detected a non-ascii or non-UTF-8 string "\udcff" while parsing input arguments\n'
