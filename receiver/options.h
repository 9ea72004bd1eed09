#pragma once
// The receiver's option variables: static defaults, then the startup-options
// file, then the command line (parse_arguments applies both).
#include <cstdint>
#include <string>
#include <vector>

// Program version shown by "-v", "-h" and the start-up line.
constexpr const char TAVIRO_VERSION[] = "1.74";
// Seconds without client feedback before a reset, unless "-reset" says otherwise.
constexpr uint32_t MISSED_FEEDBACK_LIMIT_DEFAULT = 15;

extern std::string server_name;
extern bool do_append_hostname;
extern std::string videosink;
extern std::string videosink_options;
extern std::string audiosink;
extern std::string video_parser;
extern std::string video_decoder;
extern std::string video_converter;
extern int32_t videoflip[2];
extern bool fullscreen;
extern bool use_audio;
extern bool use_video;
extern bool video_sync;
extern bool audio_sync;
extern int64_t audio_delay_aac;
extern int64_t audio_delay_alac;
extern int32_t audiodelay;
extern uint16_t display[5];
extern uint16_t tcp[3];
extern uint16_t udp[3];
extern std::string mac_address;
extern bool use_random_hw_addr;
extern uint8_t pin_pw;
extern bool setup_legacy_pairing;
extern uint16_t pin;
extern std::string password;
extern bool registration_list;
extern std::string pairing_register;
extern std::vector<std::string> registered_keys;
extern std::string keyfile;
extern std::string dacpfile;
extern std::string ble_filename;
extern bool restrict_clients;
extern std::vector<std::string> allowed_clients;
extern std::vector<std::string> blocked_clients;
extern bool nohold;
extern bool nofreeze;
extern bool new_window_closing_behavior;
extern uint32_t missed_feedback_limit;
extern bool debug_log;
extern bool suppress_packet_debug_data;
extern bool show_client_FPS_data;
extern bool h265_support;
extern bool hls_support;
extern int playbin_version;
extern std::string lang_requested;
extern std::string lang_subtitles;
extern std::string custom_profile_string;
extern int pi_model;
extern double db_low;
extern double db_high;
extern bool taper_volume;
extern double initial_volume;
extern bool mux_to_file;
extern std::string mux_filename;
extern bool dump_video;
extern unsigned int video_dump_limit;
extern std::string video_dumpfile_name;
extern bool dump_audio;
extern unsigned int audio_dump_limit;
extern std::string audio_dumpfile_name;
extern bool render_coverart;
extern std::string coverart_filename;
extern std::string metadata_filename;
extern std::string rtp_pipeline;
extern std::string audio_rtp_pipeline;
extern bool bt709_fix;
extern bool srgb_fix;

// Applies argv[1..argc-1] to the variables; returns only when every argument
// was accepted, otherwise prints the reason and ends the process.
void parse_arguments(int argc, char *argv[]);

// Replaces the "-key" marker "0" (no file name given) by the default key file
// "/.taviro.pem" in the home folder. Without a home folder the key cannot be
// kept: keyfile is emptied and false returned, for the caller to report.
bool resolve_keyfile();
