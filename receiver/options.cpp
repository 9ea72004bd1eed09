/*
 * Keeps each receiver setting as a global with its default and fills them from the command line.
 * parse_arguments first checks that every argument is UTF-8, then walks the arguments with an Args
 * cursor: each option name is looked up in option_handlers, and its handler consumes its own
 * values by moving the cursor, so the loop resumes behind the last value taken. Options are
 * applied in order, so a later option overwrites what an earlier one set. Handlers report bad
 * input with quit, which prints to standard error and exits, or with log_option_error followed by
 * exit. resolve_keyfile turns the marker that "-key" without a file name leaves into a path under
 * the home folder.
 */
#include "options.h"

#include "option_checks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

std::string server_name = "Taviro";
bool do_append_hostname = true;
std::string videosink = "autovideosink";
// Set by "-vs" to the part after the sink name, with its leading blank.
std::string videosink_options;
std::string audiosink = "autoaudiosink";
std::string video_parser = "h264parse";
std::string video_decoder = "decodebin";
std::string video_converter = "videoconvert";
// [0] holds the code set by "-f" and [1] the code set by "-r"; 0 where the option was not given.
int32_t videoflip[2] = {0, 0};
bool fullscreen = false;
bool use_audio = true;
bool use_video = true;
bool video_sync = true;
bool audio_sync = false;
// Delays from "-vsync" (aac) and "-async" (alac) in nanoseconds: milliseconds truncated to whole
// microseconds, then multiplied by 1000.
int64_t audio_delay_aac = 0;
int64_t audio_delay_alac = 0;
// Audio latency from "-al" in microseconds; -1 when the option was not given.
int32_t audiodelay = -1;
// Width, height and refresh rate from "-s", the frame rate from "-fps" and 1 at [4] from "-o"; 0
// for anything not given.
uint16_t display[5] = {0, 0, 0, 0, 0};
// All zero until "-p" sets them.
uint16_t tcp[3] = {0, 0, 0};
uint16_t udp[3] = {0, 0, 0};
std::string mac_address;
bool use_random_hw_addr = false;
// 1 after "-pin", 2 after "-pw" with a password, 3 after "-pw" alone, 0 otherwise.
uint8_t pin_pw = 0;
bool setup_legacy_pairing = false;
// A fixed PIN plus 10000, so "-pin 0042" stores 10042; 0 when no fixed PIN was given.
uint16_t pin = 0;
std::string password;
bool registration_list = false;
std::string pairing_register;
std::vector<std::string> registered_keys;
// "-key" without a file name stores "0" here, which resolve_keyfile replaces.
std::string keyfile;
std::string dacpfile;
std::string ble_filename;
bool restrict_clients = false;
std::vector<std::string> allowed_clients;
std::vector<std::string> blocked_clients;
bool nohold = false;
bool nofreeze = false;
bool new_window_closing_behavior = true;
// Seconds from "-reset"; 0 is accepted.
uint32_t missed_feedback_limit = MISSED_FEEDBACK_LIMIT_DEFAULT;
bool debug_log = false;
bool suppress_packet_debug_data = false;
bool show_client_FPS_data = false;
bool h265_support = false;
bool hls_support = false;
int playbin_version = 2;
std::string lang_requested;
std::string lang_subtitles;
std::string custom_profile_string;
// Position of the "-rpi" code in its list plus 1; 0 when not given.
int pi_model = 0;
// Decibel range from "-db": db_low below 0 and db_high above db_low.
double db_low = -30.0;
double db_high = 0.0;
bool taper_volume = false;
// Decibels from "-vol", 0 for full volume.
double initial_volume = 0.0;
bool mux_to_file = false;
std::string mux_filename = "recording";
bool dump_video = false;
// Frames per dump file from "-vdmp n"; 0 when no n was given.
unsigned int video_dump_limit = 0;
std::string video_dumpfile_name = "videodump";
bool dump_audio = false;
unsigned int audio_dump_limit = 0;
std::string audio_dumpfile_name = "audiodump";
bool render_coverart = false;
std::string coverart_filename;
std::string metadata_filename;
std::string rtp_pipeline;
std::string audio_rtp_pipeline;
bool bt709_fix = false;
bool srgb_fix = false;

namespace {

// Printed after a missing or rejected "-custom" value; valid_custom_profile checks the same rules.
constexpr char custom_profile_format[] =
    "  s = \"codec:h30[,h60];codec:h30[,h60];...\" (at most 64 characters; blanks are ignored)\n"
    "  codec: AVC, HEVC, VP9, AV1, or empty for any codec\n"
    "  h30, h60: largest video heights for 30 fps and 60 fps streams (h60 <= h30)\n"
    "  example: HEVC:1440,720;VP9:1080;AV1:0";

constexpr char rpi_model_codes[] =
    "  3 or 30: Raspberry Pi 3;  4 or 40: Raspberry Pi 4;  5 or 50: Raspberry Pi 5";

// Prints a printf-style message on standard error and ends the process with code; quit(0, ...) is
// used where an option only asks for an explanation.
[[noreturn]] __attribute__((format(printf, 2, 3))) void quit(int code, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    exit(code);
}

void print_usage(const char *argv0) {
    printf("Taviro %s: An open-source AirPlay mirroring server.\n", TAVIRO_VERSION);
    printf("=========== Vantorel project: the Taviro AirPlay receiver ===========\n");
    printf("Usage: %s [-n name] [-s wxh] [-p [n]] [(other options)]\n", argv0);
    printf("Options:\n");
    // The raw string is a printf format with three %u fields, filled by the port range and the
    // default reset time in this order; a literal percent sign added to the text must be written
    // as %%.
    printf(R"(-n name   Specify the network name of the AirPlay server
-nh       Do not add "@hostname" at the end of the AirPlay server name
-h265     Support h265 (4K) video (with h265 versions of the h264 plugins)
-mp4 [fn] Record the mirrored video and its audio to the MP4 file fn
          (default fn = "recording"); a music stream is recorded alone
-hls [v]  Support HTTP Live Streaming (video played from a web address);
          v = 2 or 3 chooses the "playbin" player version (default 2)
-lang xx  Preferred audio languages for HLS, e.g. "fr:es:en" (default:
          the system's language list)
-slang xx Preferred subtitle languages for HLS, e.g. "de:en" (default: none)
-custom s Limit the HLS video heights per codec: s is explained by "-custom"
-custom   Explain the string s of "-custom s"
-rpi n    Set the Raspberry Pi model code n
-rpi      List the Raspberry Pi model codes
-scrsv n  Inhibit the screensaver while mirroring (not on this platform)
-pin [nnnn] Use a 4-digit pin code to control client access (default: no);
          without nnnn a PIN from $VANTOREL_PIN, else a new random PIN
          for each pairing
-p2p      Allow peer-to-peer connections (only on macOS with Bonjour)
-reg [fn] Keep a register in $HOME/.taviro.register (or in file fn) of
          pin-registered clients
-pw [pwd] Require the password pwd for client access (default: none);
          without pwd a new random PIN at every connection
-vsync [x] Mirror mode: sync audio to video using timestamps (default);
          x is an optional audio delay: decimal milliseconds, -1000 < x < 1000
-vsync no Switch off audio/video timestamp sync in mirror mode
-async [x] Audio-only mode: sync audio to the client's video (default: off);
          x is an optional audio delay: decimal milliseconds, -1000 < x < 1000
-async no Switch off audio/video sync in audio-only mode
-db l[:h] Set the minimum volume to l dB and the maximum to h dB
          (default -30:0, l < 0, h > l)
-taper    Use a "tapered" AirPlay volume control profile
-vol v    Set the initial audio volume, 0.0 (mute) to 1.0 (full volume)
-s wxh[@r] Request to the client: a display of width w, height h and
          refresh rate r (default 1920x1080@60, 3840x2160 with -h265)
-o        Set the display "overscanned" mode on (not usually needed)
-fs       Full-screen (only with the Wayland, VAAPI, KMS and Direct3D sinks)
-p        Use the legacy ports UDP 6000,6001,7011 TCP 7000,7001,7100
-p n      Use TCP and UDP ports n,n+1,n+2. range %u-%u
          use "-p n1,n2,n3" to set each port, "n1,n2" for n3 = n2+1;
          "-p tcp n" or "-p udp n" sets only the TCP or UDP ports
-avdec    Force software h264 video decoding with libav decoder
-vp prs   Use the h264 parser prs (default h264parse)
-vd dec   Use the GStreamer h264 decoder dec (default: chosen by decodebin)
-vc cnv   Use the GStreamer videoconverter cnv (default videoconvert)
-vs sink  Choose the GStreamer videosink (default autovideosink);
          sink may hold options after a blank: "sink option=value"
-vs 0     Streamed audio only, with no video display window
-vrtp pl  Send the video on by RTP as the client encoded it (not decoded):
          pl follows the rtph264pay or rtph265pay element, its options first,
          e.g. "config-interval=1 ! udpsink host=127.0.0.1 port=5000"
-v4l2     Use the Video4Linux2 decoder and converter for h264 video
-bt709    Work around decoders that mishandle the bt709 color standard
-srgb     Display full-range (sRGB) color (default: the stream's range)
-srgb no  Do not force full-range color
-as sink  Choose the GStreamer audiosink (default autoaudiosink)
-as 0     (or -a) Turn audio off, streamed video only
-artp pl  Send the decoded audio by RTP: pl follows the rtpL16pay element,
          its options first, e.g. "pt=96 ! udpsink host=127.0.0.1 port=5002"
-al x     Audio latency in seconds (default 0.25 s) reported to the client
-ca [fn]  Show cover art of audio streams in a window, or write it to the
          file fn
-md fn    Write the metadata of audio streams to the text file fn
-reset n  Reset after n seconds of client silence (default n=%u, 0=never)
-nofreeze Do not keep the last picture ("freeze") after a reset
-nc       Do not close the video window when the client stops mirroring
-nc no    Close the video window when the client stops mirroring (default)
-nohold   Let a new client take over from the current one
-restrict Accept only clients allowed with "-allow" (default: accept all)
-allow id Allow the client with device id id (when "-restrict" is used)
-block id Always refuse the client with device id id
-FPSdata  Show the frame-rate data that the client reports
-fps n    Set the maximum frame rate for the client (default 30)
-f {H|V|I} Flip the video: H horizontally, V vertically, I both (180 degrees)
-r {R|L}  Rotate the video 90 degrees to the right (R) or left (L)
-m [mac]  Use the hardware address mac (form xx:xx:xx:xx:xx:xx) to identify
          the server; without mac a random one
-key [fn] Keep the server's public key in fn (default $HOME/.taviro.pem)
          so that it stays the same across runs
-dacp [fn] Export the client's DACP remote-control data to fn
          (default $HOME/.taviro.dacp)
-ble [fn] Write the data for Bluetooth LE service discovery to fn
          (default $HOME/.taviro.ble); "-ble off" writes none
-d [n]    Debug output (n = 1: without the packet data)
-vdmp [n] [fn] Dump the h264 video to fn.h264 (default "videodump"); with
          n, new files fn.1.h264, fn.2.h264, ... of n frames each
-admp [n] [fn] Dump the audio to fn.x (default "audiodump"; x = alac or aac);
          with n, new files of n frames each
-v        Show the version
-h        Show this help
-rc fn    Read startup options from the file fn
Startup options in $TAVIRORC, ~/.tavirorc or ~/.config/tavirorc are applied
first, one option per line without the initial "-", with its values;
lines that start with "#" are ignored.
)",
           LOWEST_PORT, HIGHEST_PORT, MISSED_FEEDBACK_LIMIT_DEFAULT);
}

// The argument list being parsed, standing on the current option.
struct Args {
    // argv[i] is the option being handled; handlers move i over the values they consume, and the
    // loop in parse_arguments then steps past the last one.
    int argc;
    char **argv;
    int i;

    const char *option() const { return argv[i]; }
    // The next argument whatever it looks like, or none at the end.
    const char *peek() const { return i + 1 < argc ? argv[i + 1] : nullptr; }
    // Moves onto the next argument and returns it; callers make sure it exists first.
    const char *take() { return argv[++i]; }
    // The next argument when it is a value, i.e. does not begin with "-".
    const char *optional_value() {
        const char *next = peek();
        // "-p" followed by "-nh" thus leaves "-nh" to be parsed as an option of its own.
        return next && next[0] != '-' ? take() : nullptr;
    }
    // A value that must follow; without one the general error line, then the
    // help text when given, and exit 1.
    const char *required_value(const char *help = nullptr) {
        // option_has_value has already logged the missing-value line when this exits.
        if (!option_has_value(i, argc, argv[i], argv)) {
            if (help) fputs(help, stderr);
            exit(1);
        }
        return take();
    }
    // Consumes a following "no".
    bool takes_no() {
        const char *next = peek();
        // Only the exact word "no" is consumed; anything else stays for the next handler.
        if (!next || strcmp(next, "no") != 0) return false;
        take();
        return true;
    }
};

// A decimal number that makes up the whole text (no exponent, no infinity).
bool parse_decimal(std::string_view text, double &value) {
    const char *end = text.data() + text.size();
    // std::chars_format::fixed accepts "4.8" or "-12" but no exponent; a leading "+" or blank
    // fails, and ptr == end rejects trailing text. isfinite refuses "inf" and "nan", which
    // from_chars still reads.
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    return ec == std::errc() && ptr == end && std::isfinite(value);
}

void require_write_access(const std::string &path, const char *form) {
    // The program ends with the option's form in the message, so no later option is handled after
    // an unusable path.
    if (!file_has_write_access(path))
        quit(1, "%s cannot be written to:\noption \"%s\" must be to a file with write access\n", path.c_str(), form);
}

std::string home_file(const char *name) {
    auto home = get_homedir();
    // name is appended directly, so it must begin with "/".
    if (!home) quit(1, "failed to obtain home directory\n");
    return *home + name;
}

// A fixed PIN handed over in the environment, where other users cannot read it.
std::optional<unsigned> pin_from_environment() {
    const char *text = getenv("VANTOREL_PIN");
    if (!text) return std::nullopt;
    unsigned int value = 9999;
    // The value needs exactly four characters and 1 to 9999 by value: "0042" is 42, while "0000"
    // and "42" are refused with the note.
    if (strlen(text) == 4 && get_value(text, value)) return value;
    fputs("VANTOREL_PIN is ignored: it must hold a four-digit PIN from 0001 to 9999\n", stderr);
    return std::nullopt;
}

bool valid_mac_address(std::string_view mac) {
    // Six hex pairs of either case separated by colons, 17 characters in all: every third
    // character must be ':'.
    if (mac.size() != 17) return false;
    for (size_t k = 0; k < mac.size(); k++)
        if (k % 3 == 2 ? mac[k] != ':' : !isxdigit(static_cast<unsigned char>(mac[k]))) return false;
    return true;
}

// "wxh" or "wxh@r" into display[0..2]; the refresh rate stays without "@r".
bool parse_display_size(std::string_view text) {
    // "1920x1080@60" splits into "1920" and "1080@60", and the latter into "1080" and "60".
    const auto size = split_string(text, 'x');
    if (size.size() != 2) return false;
    const auto height_rate = split_string(size[1], '@');
    unsigned int width = 9999, height = 9999, rate = 255;
    // Width and height take at most 4 digits within 1..9999 and the rate at most 3 digits within
    // 1..255, through the get_value limits preset above.
    if (height_rate.size() > 2 || size[0].size() > 4 || !get_value(size[0], width) || height_rate[0].size() > 4 ||
        !get_value(height_rate[0], height))
        return false;
    if (height_rate.size() == 2 && (height_rate[1].size() > 3 || !get_value(height_rate[1], rate))) return false;
    // display is written only after every part passed, so a rejected value leaves it unchanged.
    display[0] = static_cast<uint16_t>(width);
    display[1] = static_cast<uint16_t>(height);
    if (height_rate.size() == 2) display[2] = static_cast<uint16_t>(rate);
    return true;
}

// "-vsync" and "-async": sync on, "no" off, or a delay in milliseconds.
void parse_sync(Args &a, bool &sync, int64_t &delay) {
    const char *option = a.option();
    // sync is switched on even when neither "no" nor a delay follows.
    sync = true;
    const char *next = a.peek();
    double milliseconds;
    if (a.takes_no()) {
        sync = false;
    } else if (next && parse_decimal(next, milliseconds)) {
        a.take();
        // Truncated to whole microseconds: 12.3456 ms becomes 12345 us and then 12345000 ns;
        // magnitudes of 1000 ms and more are refused.
        const double microseconds = std::trunc(milliseconds * 1000);
        if (std::fabs(microseconds) > 999999)
            quit(1, "invalid %s %s: requested delays must be smaller than +/- 1000 millisecs\n", option, next);
        delay = static_cast<int64_t>(microseconds) * 1000;
    }
}

// "-vdmp" and "-admp": [n] [fn], n a non-zero frame limit per file.
void parse_dump(Args &a, bool &dump, unsigned int &limit, std::string &file_name, const char *form) {
    const char *option = a.option();
    dump = true;
    // A value that is not a number is the file name; a number is a frame limit and may be followed
    // by the file name.
    const char *value = a.optional_value();
    if (!value) return;
    unsigned int frames = 0;
    // With limit 0 get_value accepts any number that fits, so 0 is rejected separately below.
    if (!get_value(value, frames)) {
        file_name = value;
    } else {
        const char *next = a.peek();
        if (frames == 0) quit(1, "invalid \"%s 0 %s\"; %s n  needs a non-zero value of n\n", option, next ? next : "", option);
        limit = frames;
        // When no file name follows, option_has_value logs its missing-argument line and the
        // default name stays.
        if (option_has_value(a.i, a.argc, option, a.argv)) file_name = a.take();
    }
    // Checked also for the default name, as a path in the current folder.
    require_write_access(file_name, form);
}

void parse_languages(Args &a, std::string &languages) {
    const char *value = a.optional_value();
    languages = value ? value : "";
    // Blanks are removed, so "fr: es" becomes "fr:es"; without a value the list is emptied.
    std::erase(languages, ' ');
}

// Every entry is checked so that all bad codecs are logged, not only the first.
bool valid_custom_profile(const std::string &profile) {
    bool valid = true;
    for (const std::string &entry : split_string(profile, ';')) {
        const auto parts = split_string(entry, ':');
        // An entry needs exactly one colon, so the empty entry that a trailing ";" leaves makes
        // the profile invalid.
        if (parts.size() != 2) {
            valid = false;
            continue;
        }
        const std::string &codec = parts[0];
        if (codec != "" && codec != "AVC" && codec != "HEVC" && codec != "VP9" && codec != "AV1") {
            log_option_error("%s is not a valid codec", codec.c_str());
            valid = false;
        }
        const auto heights = split_string(parts[1], ',');
        unsigned int height[2] = {0, 0};
        bool numbers = heights.size() <= 2;
        // The zeros in height act as get_value limits that accept any height that fits; a third
        // height or a non-number fails.
        for (size_t k = 0; numbers && k < heights.size(); k++) numbers = get_value(heights[k], height[k]);
        if (!numbers) {
            valid = false;
        } else if (heights.size() == 2 && height[1] > height[0]) {
            log_option_error("%s : invalid heights, %u > %u", codec.c_str(), height[1], height[0]);
            valid = false;
        }
    }
    return valid;
}

// Shared by all four help spellings; ends the program with code 0.
void show_help(Args &a) {
    print_usage(a.argv[0]);
    exit(0);
}

using Handler = void (*)(Args &);

struct OptionHandler {
    std::string_view name;
    // Options are matched by their exact name, so "-vs" and "-v" never collide.
    Handler handle;
};

void set_legacy_ports() {
    // Used by "-p" without a value.
    const uint16_t legacy_tcp[3] = {7100, 7000, 7001}, legacy_udp[3] = {7011, 6001, 6000};
    std::copy(legacy_tcp, legacy_tcp + 3, tcp);
    std::copy(legacy_udp, legacy_udp + 3, udp);
}

// parse_arguments searches this table by name from the start; each handler is called standing on
// its own option name.
constexpr OptionHandler option_handlers[] = {
    // Identity, network and client access.
    {"-n",
     [](Args &a) {
         const char *name = a.required_value();
         bool ascii = false;
         is_utf8(name, &ascii);  // every argument was found valid UTF-8 before
         if (!ascii)
             printf("WARNING: a non-ascii (UTF-8) server-name \"%s\" was specified: ensure correct locale settings to "
                    "display it\n",
                    name);
         server_name = name;
     }},
    {"-nh", [](Args &) { do_append_hostname = false; }},
    {"-p",
     [](Args &a) {
         const char *value = a.optional_value();
         if (!value) return set_legacy_ports();
         if (strcmp(value, "tcp") == 0 || strcmp(value, "udp") == 0) {
             const char *list = a.optional_value();
             if (!list)
                 quit(1, "invalid \"-p %s\": missing second argument (ports must be specified after \"%s\") \n", value,
                      value);
             // The first letter picks the array, so "tcp" fills only tcp and "udp" only udp;
             // get_ports logs its own error before the exit.
             if (!get_ports(std::string("-p ") + value, list, value[0] == 't' ? tcp : udp)) exit(1);
             return;
         }
         if (!get_ports("-p", value, tcp)) exit(1);
         // A plain list sets both protocols to the same three ports.
         std::copy(tcp, tcp + 3, udp);
     }},
    {"-m",
     [](Args &a) {
         const char *mac = a.optional_value();
         // Without an address the flag asks for a random one, and mac_address keeps its previous
         // value.
         use_random_hw_addr = !mac;
         if (!mac) return;
         if (!valid_mac_address(mac))
             quit(1,
                  "invalid mac address \"%s\": address must have form \"xx:xx:xx:xx:xx:xx\", x = 0-9, A-F or a-f\n",
                  mac);
         mac_address = mac;
     }},
    {"-pin",
     [](Args &a) {
         pin_pw = 1;
         setup_legacy_pairing = true;
         if (const char *value = a.optional_value()) {
             unsigned int number = 9999;
             // The limit 9999 makes get_value accept 1 to 9999 written with up to 10 digits.
             if (!get_value(value, number))
                 quit(1, "invalid \"-pin %s\"; -pin nnnn : nnnn range [0001:9999], (4 digits)\n", value);
             // 10000 is added so that every fixed PIN, even 0001, is stored as a non-zero number.
             pin = static_cast<uint16_t>(10000 + number);
         } else if (auto number = pin_from_environment()) {
             pin = static_cast<uint16_t>(10000 + *number);
         }
     }},
    {"-pw",
     [](Args &a) {
         // "-pw" clears the flag that "-pin" sets, so whichever of the two comes last decides
         // pin_pw.
         setup_legacy_pairing = false;
         const char *value = a.optional_value();
         if (!value) {
             pin_pw = 3;
             return;
         }
         // A rejected password is never echoed: only its length shows.
         if (strlen(value) < 4)
             quit(1, "invalid client-access password \"%s\": length must be at least %u characters\n",
                  std::string(strlen(value), '*').c_str(), 4u);
         password = value;
         pin_pw = 2;
     }},
    {"-reg",
     [](Args &a) {
         registration_list = true;
         const char *file = a.optional_value();
         pairing_register = file ? file : "";
         if (file) require_write_access(file, "-reg <fn>");
     }},
    {"-key",
     [](Args &a) {
         const char *file = a.optional_value();
         // "0" marks the default key file for resolve_keyfile.
         keyfile = file ? file : "0";
         if (file) require_write_access(file, "-key <fn>");
     }},
    {"-dacp",
     [](Args &a) {
         const char *file = a.optional_value();
         // home_file ends the program when no home folder is known.
         dacpfile = file ? file : home_file("/.taviro.dacp");
         require_write_access(dacpfile, "-dacp <fn>");
     }},
    {"-ble",
     [](Args &a) {
         const char *file = a.optional_value();
         // "off" clears the name, so no file name is kept.
         if (file && strcmp(file, "off") == 0) {
             ble_filename.clear();
         } else if (file) {
             require_write_access(file, "-ble<fn>");
             ble_filename = file;
         } else {
             // static: the home folder is read only once, at the first "-ble" without a file name.
             static const std::optional<std::string> home = get_homedir();
             if (!home) quit(1, "failed to obtain home directory\n");
             const std::string path = *home + "/.taviro.ble";
             if (!file_has_write_access(path)) quit(1, "%s cannot be written to\n", path.c_str());
             ble_filename = path;
         }
     }},
    {"-restrict", [](Args &a) { restrict_clients = !a.takes_no(); }},
    {"-allow", [](Args &a) { allowed_clients.emplace_back(a.required_value()); }},
    {"-block", [](Args &a) { blocked_clients.emplace_back(a.required_value()); }},
    {"-nohold", [](Args &) { nohold = true; }},
    {"-p2p",
     [](Args &) {
         quit(1, "invalid: the \"-p2p\" option is only available on macOS hosts with Taviro compiled to use Bonjour "
                 "services\n");
     }},
    {"-reset",
     [](Args &a) {
         // The note is printed each time "-reset" appears, before its value is checked.
         fputs("*** NOTE CHANGE: -reset n now means reset n seconds (not 3n seconds) after client goes offline\n",
               stderr);
         const char *value = a.required_value();
         unsigned int seconds = 0;
         // The limit 0 accepts any number that fits, including 0.
         if (!get_value(value, seconds))
             quit(1, "invalid \"-reset %s\"; -reset n must have n >= 0,  default n = %u seconds\n", value,
                  MISSED_FEEDBACK_LIMIT_DEFAULT);
         missed_feedback_limit = seconds;
     }},
    {"-nofreeze", [](Args &) { nofreeze = true; }},
    {"-nc", [](Args &a) { new_window_closing_behavior = a.takes_no(); }},

    // Video.
    {"-s",
     [](Args &a) {
         const char *value = a.required_value();
         // parse_display_size changes display only on success.
         if (!parse_display_size(value))
             quit(1, "invalid \"-s %s\"; -s wxh : max w,h=9999; -s wxh@r : max r=255\n", value);
     }},
    {"-fps",
     [](Args &a) {
         const char *value = a.required_value();
         // 1..255, stored in display[3].
         unsigned int rate = 255;
         if (!get_value(value, rate)) quit(1, "invalid \"-fps %s\"; -fps n : max n=255, default n=30\n", value);
         display[3] = static_cast<uint16_t>(rate);
     }},
    {"-o", [](Args &) { display[4] = 1; }},
    {"-h265", [](Args &) { h265_support = true; }},
    {"-vs",
     [](Args &a) {
         const std::string_view sink = a.required_value();
         // Only the first blank splits: "sink a=1 b=2" gives the sink "sink" and the options " a=1
         // b=2" with their leading blank.
         const size_t blank = sink.find(' ');
         videosink = sink.substr(0, blank);
         if (blank != std::string_view::npos) videosink_options = sink.substr(blank);
     }},
    {"-vp", [](Args &a) { video_parser = a.required_value(); }},
    {"-vd", [](Args &a) { video_decoder = a.required_value(); }},
    {"-vc", [](Args &a) { video_converter = a.required_value(); }},
    {"-avdec",
     [](Args &) {
         video_parser = "h264parse";
         // Sets all three video elements, overriding any earlier "-vp", "-vd" and "-vc".
         video_decoder = "avdec_h264";
         video_converter = "videoconvert";
     }},
    {"-v4l2",
     [](Args &) {
         video_decoder = "v4l2h264dec";
         // The parser is left as it is.
         video_converter = "v4l2convert";
     }},
    {"-bt709", [](Args &) { bt709_fix = true; }},
    {"-srgb", [](Args &a) { srgb_fix = !a.takes_no(); }},
    {"-fs", [](Args &) { fullscreen = true; }},
    {"-f",
     [](Args &a) {
         // The view covers a whole argv string, so data() passed to %s ends with its NUL.
         const std::string_view flip = a.required_value();
         // Flip codes go to videoflip[0] and the rotation codes of "-r" to videoflip[1], so a flip
         // and a rotation can be combined.
         if (flip == "H") videoflip[0] = 5;
         else if (flip == "V") videoflip[0] = 4;
         else if (flip == "I") videoflip[0] = 3;
         else quit(1, "invalid \"-f %s\" , unknown flip type, choices are H, V, I\n", flip.data());
     }},
    {"-r",
     [](Args &a) {
         const std::string_view rotation = a.required_value();
         if (rotation == "R") videoflip[1] = 2;
         else if (rotation == "L") videoflip[1] = 1;
         else quit(1, "invalid \"-r %s\" , unknown rotation  type, choices are R, L\n", rotation.data());
     }},
    {"-vrtp",
     [](Args &a) {
         // The help text is printed after the general missing-value line.
         rtp_pipeline = a.required_value(
             "option \"-vrtp\" must be followed by a pipeline for sending the video stream:\n"
             "e.g., \"<rtph26[4,5]pay options> ! udpsink host=127.0.0.1 port=5000\"\n");
     }},
    {"-vsync", [](Args &a) { parse_sync(a, video_sync, audio_delay_aac); }},
    {"-FPSdata", [](Args &) { show_client_FPS_data = true; }},
    {"-scrsv",
     [](Args &a) {
         const std::string_view mode = a.required_value();
         // Every form ends the program; the valid modes get a note that the feature is not
         // available here.
         if (mode == "0" || mode == "1" || mode == "2")
             quit(1, "invalid: option \"-scrsv\" is currently only implemented for Linux/*BSD systems with D-Bus "
                     "service\n");
         quit(1, "invalid \"-scrsv %s\"; values 0, 1, 2 allowed\n", mode.data());
     }},

    // Audio.
    {"-as", [](Args &a) { audiosink = a.required_value(); }},
    {"-a", [](Args &) { use_audio = false; }},
    {"-async", [](Args &a) { parse_sync(a, audio_sync, audio_delay_alac); }},
    {"-al",
     [](Args &a) {
         // The raw next argument is kept for the error message, because optional_value refuses one
         // that begins with "-".
         const char *shown = a.peek();
         const char *value = a.optional_value();
         double seconds = 0, microseconds = -1;
         // 4.8 seconds becomes 4800000 microseconds; no value or a non-decimal keeps -1 and fails
         // the range check, as does anything above 10 seconds.
         if (value && parse_decimal(value, seconds)) microseconds = std::trunc(seconds * 1e6);
         if (microseconds < 0 || microseconds > 1e7)
             quit(1,
                  "invalid -al %s: value must be a decimal time offset in seconds, range [0,10]\n(like 5 or 4.8, "
                  "which will be converted to a whole number of microseconds)\n",
                  shown ? shown : "");
         audiodelay = static_cast<int32_t>(microseconds);
     }},
    {"-db",
     [](Args &a) {
         static const char rule[] =
             "db value must be \"low\" or \"low:high\", low < 0 and high > low are decibel gains";
         // Gains below 0 dB begin with "-", so the value is taken whatever it looks like.
         const char *value = a.peek();
         // A missing value still yields one empty part, so parts[0] always exists.
         const auto parts = split_string(value ? value : "", ':');
         double low = 0, high = 0;
         // A following option such as "-nh" is not a decimal and counts as a missing value, while
         // "-20" is a decimal and is taken.
         if (!value || (value[0] == '-' && !parse_decimal(parts[0], low)))
             quit(1, "invalid \"-db\": this option requires a value: %s\n", rule);
         a.take();
         // "-20" alone gives -20:0 and "-20:-5" gives -20:-5; "5" fails because low is not below
         // 0, and "-5:-10" because high is not above low.
         bool valid = parts.size() <= 2 && parse_decimal(parts[0], low) && low < 0;
         if (valid && parts.size() == 2) valid = parse_decimal(parts[1], high) && high > low;
         if (!valid) quit(1, "invalid \"-db %s\": %s\n", value, rule);
         db_low = low;
         db_high = high;
         printf("db range %f:%f\n", db_low, db_high);
     }},
    {"-taper", [](Args &) { taper_volume = true; }},
    {"-vol",
     [](Args &a) {
         const char *value = a.required_value();
         double volume;
         if (!parse_decimal(value, volume) || volume < 0.0 || volume > 1.0)
             quit(1, "invalid \"-vol %s\", value must be between 0.0 (mute) and 1.0 (full volume)\n", value);
         // Linear in decibels: 1.0 gives 0 dB and 0.5 gives -15 dB, while 0.0 is set to -144 dB
         // instead of -30.
         initial_volume = volume == 0.0 ? -144.0 : 30.0 * volume - 30.0;
         printf("initial_volume attenuation %f db\n", initial_volume);
     }},
    {"-artp",
     [](Args &a) {
         audio_rtp_pipeline = a.required_value(
             "option \"-artp\" must be followed by a pipeline for sending the audio stream:\n"
             "e.g., \"<rtpL16pay options> ! udpsink host=127.0.0.1 port=5002\"\n");
     }},
    {"-ca",
     [](Args &a) {
         const char *file = a.optional_value();
         // Without a file the cover art is rendered; with one, render_coverart is false and the
         // file name is kept.
         render_coverart = !file;
         if (!file) return;
         require_write_access(file, "-ca <fn>");
         coverart_filename = file;
     }},
    {"-md",
     [](Args &a) {
         const char *file = a.required_value("option -md must be followed by a filename for metadata text output\n");
         require_write_access(file, "-md <fn>");
         metadata_filename = file;
     }},

    // HTTP Live Streaming.
    {"-hls",
     [](Args &a) {
         hls_support = true;
         const char *value = a.optional_value();
         if (!value) return;
         unsigned int version = 3;
         // The limit 3 caps the version, and 1 is refused separately, leaving 2 and 3.
         if (!get_value(value, version) || version < 2)
             quit(1, "invalid \"-hls %s\"; -hls n only allows \"playbin\" video player versions 2 or 3\n", value);
         playbin_version = static_cast<int>(version);
     }},
    {"-lang", [](Args &a) { parse_languages(a, lang_requested); }},
    {"-slang", [](Args &a) { parse_languages(a, lang_subtitles); }},
    {"-custom",
     [](Args &a) {
         const char *value = a.optional_value();
         // Without a value the format is explained and the program ends with code 0.
         if (!value)
             quit(0, "invalid \"-custom\" must be followed by s string encoding maximum HLS resolution choices:\n%s\n",
                  custom_profile_format);
         // Cut to 64 characters before blanks are removed, so blanks count toward the limit.
         std::string profile = std::string(value).substr(0, 64);
         std::erase_if(profile, [](unsigned char c) { return isspace(c) != 0; });
         if (!valid_custom_profile(profile))
             quit(1, "*** invalid custom HLS profile string \"%s\"\n\n%s\n", profile.c_str(), custom_profile_format);
         custom_profile_string = profile;
         printf("custom HLS profile string is valid, stored as: \"%s\"\n", profile.c_str());
     }},
    {"-rpi",
     [](Args &a) {
         const char *value = a.optional_value();
         if (!value) quit(0, "invalid: \"-rpi\" must be followed by a model code:\n%s\n", rpi_model_codes);
         unsigned int code = 0;
         if (!get_value(value, code))
             quit(1, "invalid \"-rpi %s\"; -rpi must be followed by an integer model code:\n%s\n", value,
                  rpi_model_codes);
         constexpr unsigned int codes[] = {3, 30, 4, 40, 5, 50};
         const auto found = std::find(std::begin(codes), std::end(codes), code);
         if (found == std::end(codes)) quit(1, "invalid Raspberry Pi model code %s:\n%s\n", value, rpi_model_codes);
         // The code's index plus 1: 3 gives 1, 30 gives 2 and 4 gives 3, up to 50 giving 6.
         pi_model = static_cast<int>(found - std::begin(codes)) + 1;
     }},

    // Recording, dumps and diagnostics.
    {"-mp4",
     [](Args &a) {
         mux_to_file = true;
         const char *file = a.optional_value();
         if (!file) return;
         require_write_access(file, "-mp4 <fn>");
         mux_filename = file;
     }},
    {"-vdmp", [](Args &a) { parse_dump(a, dump_video, video_dump_limit, video_dumpfile_name, "-vdmp <fn>"); }},
    {"-admp", [](Args &a) { parse_dump(a, dump_audio, audio_dump_limit, audio_dumpfile_name, "-admp <fn>"); }},
    {"-d",
     [](Args &a) {
         const char *value = a.optional_value();
         if (!value) {
             // Without a value each "-d" toggles debug output, so "-d -d" leaves it off.
             debug_log = !debug_log;
             suppress_packet_debug_data = false;
             return;
         }
         unsigned int level = 1;
         // With limit 1 only the value 1 is accepted; 0 fails as well.
         if (!get_value(value, level))
             quit(1, "invalid \"-d %s\"; -d n : max n=1 (suppress packet data in debug output)\n", value);
         // Both flags on: debug output without the packet data.
         debug_log = suppress_packet_debug_data = true;
     }},
    {"-t",
     [](Args &) {
         quit(1,
              "The taviro option \"-t\" has been removed: it was a workaround for an  Avahi issue.\n"
              "The correct solution is to open network port UDP 5353 in the firewall for mDNS queries\n");
     }},
    {"-v",
     [](Args &) {
         printf("Taviro version %s; for help, use option \"-h\"\n", TAVIRO_VERSION);
         exit(0);
     }},
    {"-h", show_help},
    {"--help", show_help},
    {"-?", show_help},
    {"-help", show_help},
    // Already used to choose the startup-options file: skipped with its file
    // name, whatever that looks like.
    {"-rc", [](Args &a) { a.peek() ? a.take() : a.required_value(); }},
};

}  // namespace

void parse_arguments(int argc, char *argv[]) {
    // Every argument is checked before any handler runs, so one invalid argument stops the program
    // before any setting changes or any file is probed.
    for (int i = 1; i < argc; i++) {
        if (!is_utf8(argv[i])) {
            fprintf(stderr, "Error: detected a non-ascii or non-UTF-8 string \"%s\" while parsing input arguments\n",
                    argv[i]);
            exit(1);
        }
    }
    // Handlers move a.i over their values, so the increment here lands on the next option.
    for (Args a{argc, argv, 1}; a.i < argc; a.i++) {
        const std::string_view name = a.option();
        const auto handler = std::find_if(std::begin(option_handlers), std::end(option_handlers),
                                          [&](const OptionHandler &h) { return h.name == name; });
        if (handler == std::end(option_handlers))
            quit(1, "unknown option %s, stopping (for help use option \"-h\")\n", a.option());
        handler->handle(a);
    }
}

bool resolve_keyfile() {
    // Only the "0" that "-key" without a file name leaves is resolved; a given file name or the
    // empty default stays as it is.
    if (keyfile != "0") return true;
    auto home = get_homedir();
    // Without a home folder keyfile becomes empty and false is returned.
    keyfile = home ? *home + "/.taviro.pem" : "";
    return home.has_value();
}
