#include "options.h"

#include <cstdio>
#include <cstdlib>

std::string server_name = "Taviro";
bool do_append_hostname = true;
std::string videosink = "autovideosink";
std::string videosink_options;
std::string audiosink = "autoaudiosink";
std::string video_parser = "h264parse";
std::string video_decoder = "decodebin";
std::string video_converter = "videoconvert";
int32_t videoflip[2] = {0, 0};
bool fullscreen = false;
bool use_audio = true;
bool use_video = true;
bool video_sync = true;
bool audio_sync = false;
int64_t audio_delay_aac = 0;
int64_t audio_delay_alac = 0;
int32_t audiodelay = -1;
uint16_t display[5] = {0, 0, 0, 0, 0};
uint16_t tcp[3] = {0, 0, 0};
uint16_t udp[3] = {0, 0, 0};
std::string mac_address;
bool use_random_hw_addr = false;
uint8_t pin_pw = 0;
bool setup_legacy_pairing = false;
uint16_t pin = 0;
std::string password;
bool registration_list = false;
std::string pairing_register;
std::vector<std::string> registered_keys;
std::string keyfile;
std::string dacpfile;
std::string ble_filename;
bool restrict_clients = false;
std::vector<std::string> allowed_clients;
std::vector<std::string> blocked_clients;
bool nohold = false;
bool nofreeze = false;
bool new_window_closing_behavior = true;
uint32_t missed_feedback_limit = 15;
bool debug_log = false;
bool suppress_packet_debug_data = false;
bool show_client_FPS_data = false;
bool h265_support = false;
bool hls_support = false;
int playbin_version = 3;
std::string lang_requested;
std::string lang_subtitles;
std::string custom_profile_string;
int pi_model = 0;
double db_low = -30.0;
double db_high = 0.0;
bool taper_volume = false;
double initial_volume = 0.0;
bool mux_to_file = false;
std::string mux_filename = "recording";
bool dump_video = false;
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

void parse_arguments(int argc, char *argv[]) {
    // The option table arrives with the options module; until then every
    // argument is refused rather than silently ignored.
    for (int i = 1; i < argc; i++) {
        fprintf(stderr, "unknown option %s, stopping (for help use option \"-h\")\n", argv[i]);
        exit(1);
    }
}
