// What each accepted option does to the option variables. parse_arguments
// works on process-wide variables, so every case runs in a child process of
// its own (a death test) and starts from the static defaults.
#include "options.h"
#include "options_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// Takes the arguments by value so each data() gives a writable char* that lives through the call;
// the program name goes in front as argv[0] and a null pointer ends the array, as in a real argv.
void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "taviro-classic");
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    parse_arguments(static_cast<int>(args.size()), argv.data());
}

// Joins anything std::size accepts with commas and no leading separator, e.g. {7000,7001,7002}
// gives "7000,7001,7002"; an empty container gives "".
template <typename T>
std::string join(const T &values) {
    std::ostringstream out;
    for (size_t i = 0; i < std::size(values); i++) out << (i ? "," : "") << values[i];
    return out.str();
}

// One command line, a function turning the resulting variables into text, and the text it must
// equal.
struct EffectCase {
    std::vector<std::string> args;
    std::function<std::string()> observe;  // the variables the case is about
    std::string expected;
    const char *pin_env = nullptr;         // value of VANTOREL_PIN, unset when none
};

// Runs each case in a child: the child prints what it observed and exits 0
// only when that is what was expected, so a failure shows the observation.
void expect_effects(const std::vector<EffectCase> &cases) {
    for (const auto &c : cases) {
        std::string label;
        for (const auto &arg : c.args) label += arg + " ";
        // The block runs in a child process, so parser changes never leak into the next case;
        // stdout is silenced so only the observation reaches stderr, the "" matcher accepts any
        // stderr, and the exit code alone decides.
        EXPECT_EXIT(
            {
                c.pin_env ? setenv("VANTOREL_PIN", c.pin_env, 1) : unsetenv("VANTOREL_PIN");
                freopen("/dev/null", "w", stdout);
                parse(c.args);
                const std::string seen = c.observe();
                fprintf(stderr, "observed [%s]", seen.c_str());
                exit(seen == c.expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "args: " << label << " expected [" << c.expected << "]";
    }
}

// Formats "tcp list/udp list"; the defaults give "0,0,0/0,0,0".
std::string ports() { return join(tcp) + "/" + join(udp); }
// With an empty password the text ends in a blank, which is why expected strings such as "1 1
// 11234 " carry one.
std::string pairing() {
    return std::to_string(pin_pw) + " " + std::to_string(setup_legacy_pairing) + " " + std::to_string(pin) + " " +
           password;
}

// "-p" alone sets both fixed lists, "-p 48000" gives three consecutive ports to both, and "-p tcp
// 7000,7002" fills only tcp, adding one to the last port for the third.
TEST(OptionEffects, NetworkAndIdentity) {
    // A following option is not swallowed as a value ("-restrict -nh" still applies -nh); "-nc"
    // stores 0 and "-nc no" 1; a second -m turns the random address off and takes the given one;
    // -rc consumes its file name even when it starts with a dash.
    expect_effects({
        {{"-n", "Wohnzimmer Ä"}, [] { return server_name; }, "Wohnzimmer Ä"},
        {{"-nh"}, [] { return std::to_string(do_append_hostname); }, "0"},
        {{}, ports, "0,0,0/0,0,0"},
        {{"-p"}, ports, "7100,7000,7001/7011,6001,6000"},
        {{"-p", "-nh"}, ports, "7100,7000,7001/7011,6001,6000"},
        {{"-p", "48000"}, ports, "48000,48001,48002/48000,48001,48002"},
        {{"-p", "tcp", "7000,7002"}, ports, "7000,7002,7003/0,0,0"},
        {{"-p", "udp", "7000,7002,7005"}, ports, "0,0,0/7000,7002,7005"},
        {{"-m"}, [] { return std::to_string(use_random_hw_addr) + mac_address; }, "1"},
        {{"-m", "-m", "0A:bb:cc:dd:ee:ff"}, [] { return std::to_string(use_random_hw_addr) + mac_address; },
         "00A:bb:cc:dd:ee:ff"},
        {{"-key"}, [] { return keyfile; }, "0"},
        {{"-restrict"}, [] { return std::to_string(restrict_clients); }, "1"},
        {{"-restrict", "no"}, [] { return std::to_string(restrict_clients); }, "0"},
        {{"-restrict", "-nh"}, [] { return std::to_string(restrict_clients) + std::to_string(do_append_hostname); },
         "10"},
        {{"-allow", "a", "-block", "b", "-allow", "c"},
         [] { return join(allowed_clients) + "/" + join(blocked_clients); }, "a,c/b"},
        {{"-nohold", "-nofreeze"}, [] { return std::to_string(nohold) + std::to_string(nofreeze); }, "11"},
        {{"-nc"}, [] { return std::to_string(new_window_closing_behavior); }, "0"},
        {{"-nc", "no"}, [] { return std::to_string(new_window_closing_behavior); }, "1"},
        {{"-reset", "0"}, [] { return std::to_string(missed_feedback_limit); }, "0"},
        {{}, [] { return std::to_string(missed_feedback_limit); }, "15"},
        {{"-rc", "-odd.conf", "-n", "After"}, [] { return server_name; }, "After"},
    });
}

// A fixed PIN is stored with 10000 added, so "0001" becomes 10001 and 0 means none. VANTOREL_PIN
// is used only with a bare -pin, loses to a value on the command line, and is ignored unless it is
// four digits other than "0000".
TEST(OptionEffects, PinAndPassword) {
    // -pw alone gives mode 3 with no password, "-pw abcd" mode 2; -pw after -pin clears
    // setup_legacy_pairing but keeps the PIN.
    expect_effects({
        {{"-pin", "1234"}, pairing, "1 1 11234 "},
        {{"-pin", "0001"}, pairing, "1 1 10001 "},
        {{"-pin", "9999"}, pairing, "1 1 19999 "},
        {{"-pin"}, pairing, "1 1 0 "},
        // A fixed PIN can come from the environment instead of the command line.
        {{"-pin"}, pairing, "1 1 10042 ", "0042"},
        {{"-pin"}, pairing, "1 1 19999 ", "9999"},
        {{"-pin", "0007"}, pairing, "1 1 10007 ", "0042"},
        {{"-nh"}, pairing, "0 0 0 ", "0042"},
        {{"-pin"}, pairing, "1 1 0 ", "0000"},
        {{"-pin"}, pairing, "1 1 0 ", "42"},
        {{"-pin"}, pairing, "1 1 0 ", "10042"},
        {{"-pin"}, pairing, "1 1 0 ", "12a4"},
        {{"-pin"}, pairing, "1 1 0 ", ""},
        {{"-pw"}, pairing, "3 0 0 "},
        {{"-pw", "-nh"}, pairing, "3 0 0 "},
        {{"-pw", "abcd"}, pairing, "2 0 0 abcd"},
        {{"-pin", "1234", "-pw"}, pairing, "3 0 11234 "},
        {{"-reg"}, [] { return std::to_string(registration_list) + pairing_register; }, "1"},
    });
}

// -vs puts the first word in videosink and the rest, leading blank included, in videosink_options;
// a later -vs with only a name keeps the earlier options. -s fills two or three display entries,
// -fps the fourth, -o the fifth.
TEST(OptionEffects, Video) {
    auto sink = [] { return videosink + "|" + videosink_options; };
    auto size = [] { return join(display); };
    // -avdec and -v4l2 set all three element names at once; -vp, -vd and -vc set one each.
    auto decoding = [] { return video_parser + " " + video_decoder + " " + video_converter; };
    expect_effects({
        {{"-vs", "d3d11videosink force-aspect-ratio=true"}, sink, "d3d11videosink| force-aspect-ratio=true"},
        {{"-vs", "glimagesink force-aspect-ratio=true", "-vs", "ximagesink"}, sink,
         "ximagesink| force-aspect-ratio=true"},
        {{"-vs", "fakesink"}, sink, "fakesink|"},
        {{"-s", "1280x720"}, size, "1280,720,0,0,0"},
        {{"-s", "1920x1080@60", "-fps", "30", "-o"}, size, "1920,1080,60,30,1"},
        {{"-s", "1x1@1"}, size, "1,1,1,0,0"},
        {{"-fps", "255"}, size, "0,0,0,255,0"},
        {{"-avdec"}, decoding, "h264parse avdec_h264 videoconvert"},
        {{"-v4l2"}, decoding, "h264parse v4l2h264dec v4l2convert"},
        {{"-vp", "p", "-vd", "d", "-vc", "c"}, decoding, "p d c"},
        {{"-f", "H"}, [] { return join(videoflip); }, "5,0"},
        {{"-f", "V", "-r", "R"}, [] { return join(videoflip); }, "4,2"},
        {{"-f", "I", "-r", "L"}, [] { return join(videoflip); }, "3,1"},
        {{"-h265", "-fs", "-bt709", "-FPSdata"},
         [] {
             return std::to_string(h265_support) + std::to_string(fullscreen) + std::to_string(bt709_fix) +
                    std::to_string(show_client_FPS_data);
         },
         "1111"},
        {{"-srgb"}, [] { return std::to_string(srgb_fix); }, "1"},
        {{"-srgb", "-srgb", "no"}, [] { return std::to_string(srgb_fix); }, "0"},
    });
}

// -vsync and -async values are multiplied by 1,000,000, so "1.5" gives 1500000; digits past the
// third decimal are dropped ("999.9999" gives 999999000), and "-async no" keeps an earlier delay.
TEST(OptionEffects, SyncAndAudio) {
    auto vsync = [] { return std::to_string(video_sync) + " " + std::to_string(audio_delay_aac); };
    auto async = [] { return std::to_string(audio_sync) + " " + std::to_string(audio_delay_alac); };
    // -al scales the same way and stays -1 when absent; one -db number sets only db_low; the -vol
    // cases pin 0, 0.5 and 1 to -144, -15 and 0.
    expect_effects({
        {{"-vsync", "-20"}, vsync, "1 -20000000"},
        {{"-vsync", "1.5"}, vsync, "1 1500000"},
        {{"-vsync", "999.9999"}, vsync, "1 999999000"},
        {{"-vsync", "no"}, vsync, "0 0"},
        {{"-vsync", "-n", "X"}, [] { return std::to_string(video_sync) + server_name; }, "1X"},
        {{"-async"}, async, "1 0"},
        {{"-async", "250"}, async, "1 250000000"},
        {{"-async", "20", "-async", "no"}, async, "0 20000000"},
        {{"-al", "0.25"}, [] { return std::to_string(audiodelay); }, "250000"},
        {{"-al", "10"}, [] { return std::to_string(audiodelay); }, "10000000"},
        {{"-al", "0"}, [] { return std::to_string(audiodelay); }, "0"},
        {{}, [] { return std::to_string(audiodelay); }, "-1"},
        {{"-db", "-20:-5"}, [] { return std::to_string(db_low) + " " + std::to_string(db_high); },
         "-20.000000 -5.000000"},
        {{"-db", "-40"}, [] { return std::to_string(db_low) + " " + std::to_string(db_high); },
         "-40.000000 0.000000"},
        {{"-vol", "0"}, [] { return std::to_string(initial_volume); }, "-144.000000"},
        {{"-vol", "0.5"}, [] { return std::to_string(initial_volume); }, "-15.000000"},
        {{"-vol", "1"}, [] { return std::to_string(initial_volume); }, "0.000000"},
        {{"-as", "fakesink", "-taper"}, [] { return audiosink + std::to_string(taper_volume); }, "fakesink1"},
        {{"-a"}, [] { return std::to_string(use_audio); }, "0"},
    });
}

// A bare -d flips debug_log, so two cancel; "-d 1" also sets suppress_packet_debug_data and a
// later bare -d clears both; -custom drops blanks but keeps an empty codec name.
TEST(OptionEffects, DiagnosticsAndProfiles) {
    auto debug = [] { return std::to_string(debug_log) + std::to_string(suppress_packet_debug_data); };
    expect_effects({
        {{"-d"}, debug, "10"},
        {{"-d", "-d"}, debug, "00"},
        {{"-d", "1"}, debug, "11"},
        {{"-d", "1", "-d"}, debug, "00"},
        {{"-custom", "HEVC:1440,720;VP9:1080;AV1:0"}, [] { return custom_profile_string; },
         "HEVC:1440,720;VP9:1080;AV1:0"},
        {{"-custom", "HEVC: 1440, 720 ; :480"}, [] { return custom_profile_string; }, "HEVC:1440,720;:480"},
        {{"-rpi", "3"}, [] { return std::to_string(pi_model); }, "1"},
        {{"-rpi", "40"}, [] { return std::to_string(pi_model); }, "4"},
        {{"-rpi", "50"}, [] { return std::to_string(pi_model); }, "6"},
    });
}

// The options file and the command line go through the same parser, file
// first, so lists accumulate and toggles apply twice.
TEST(OptionEffects, FileThenCommandLine) {
    // mkdtemp rewrites the trailing XXXXXX of this writable array in place with the new folder's
    // name.
    char dir[] = "/tmp/taviro-rc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/tavirorc";
    // Options appear without their dash, beside a comment, a quoted value and leading blanks; the
    // expected text needs both allow entries, debug_log flipped back to 0, and the file's "
    // sync=false" kept behind the command line's sink.
    std::ofstream(path) << "# standing options\nallow from-file\nd\nn \"Living room\"\n  vs \"fakesink sync=false\"\n";
    EXPECT_EXIT(
        {
            freopen("/dev/null", "w", stdout);
            read_config_file(path, "taviro-classic");
            parse({"-allow", "from-command-line", "-d", "-vs", "glimagesink"});
            const std::string seen = join(allowed_clients) + "|" + std::to_string(debug_log) + "|" + server_name +
                                     "|" + videosink + videosink_options;
            fprintf(stderr, "observed [%s]", seen.c_str());
            exit(seen == "from-file,from-command-line|0|Living room|glimagesink sync=false" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Runs in the parent once the child has exited.
    std::filesystem::remove_all(dir);
}

// keyfile "0" asks for ".taviro.pem" in XDG_CONFIG_HOMEDIR, else in HOME; with neither the call
// fails and keyfile becomes empty, while an explicit path or an empty keyfile comes back unchanged
// with true.
TEST(ResolveKeyfile, DefaultFileInTheHomeFolder) {
    struct Case {
        const char *keyfile, *xdg, *home;
        bool resolved;
        std::string expected;
    };
    const Case cases[] = {
        {"0", nullptr, "/x/home", true, "/x/home/.taviro.pem"},
        {"0", "/x/config", "/x/home", true, "/x/config/.taviro.pem"},
        // Without a home folder the key is not kept, never written to a file "0".
        {"0", nullptr, nullptr, false, ""},
        {"/x/own.pem", nullptr, nullptr, true, "/x/own.pem"},
        {"", nullptr, "/x/home", true, ""},
    };
    for (const auto &c : cases) {
        // Each case runs in a child because it changes the environment and the process-wide
        // keyfile.
        EXPECT_EXIT(
            {
                c.xdg ? setenv("XDG_CONFIG_HOMEDIR", c.xdg, 1) : unsetenv("XDG_CONFIG_HOMEDIR");
                c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
                keyfile = c.keyfile;
                const bool resolved = resolve_keyfile();
                fprintf(stderr, "observed [%d %s]", resolved, keyfile.c_str());
                exit(resolved == c.resolved && keyfile == c.expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "keyfile " << c.keyfile;
    }
}

}  // namespace
