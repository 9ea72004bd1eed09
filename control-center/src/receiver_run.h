#pragma once

// The receiver as a child process: which program runs, its options file,
// command line and environment, the record of the current run, the command
// writer and the blocking stop at program end.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instant.h"
#include "receiver_events.h"
#include "settings.h"
#include "win.h"

struct App;

// The current (or last) run of the receiver. Only the UI thread touches it;
// the run's threads share only `exited`.
struct ReceiverRun {
  win::UniqueFd stdin_pipe;  // write end of the receiver's standard input
  std::optional<win::Job> job;
  std::string output_tail;
  std::string shown_pin;  // the PIN of this run's last PIN line, kept out of logged output
  std::optional<Instant> started_at;
  std::optional<Instant> stop_requested_at;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> exited;
  std::thread waiter;  // joined once the run's exit was handled
  bool running = false;
  bool ready = false;
  bool stopping = false;
  bool muted = false;
  bool fatal_reported = false;

  ReceiverRun() = default;
  ReceiverRun(const ReceiverRun&) = delete;
  ReceiverRun& operator=(const ReceiverRun&) = delete;
  // Closes what the run still holds: its input, its job (which ends a
  // receiver still running) and its waiter.
  ~ReceiverRun();
  void release();
};

// Set from the classic-receiver setting; read only by receiver_exe_path.
extern std::atomic<bool> use_classic_receiver;

inline constexpr std::string_view kReceiverExe = "taviro";
inline constexpr std::string_view kClassicReceiverExe = "taviro-classic";

// The folder of the running control center; empty when it cannot be told.
std::filesystem::path exe_dir();
// The classic receiver when it is chosen and exists, else the default one
// (whether or not it exists).
std::filesystem::path receiver_exe_path();

// The receiver's command line (after the program) for these settings; a
// fixed PIN never appears on it (it travels in the environment).
std::vector<std::string> receiver_arguments(const Settings& settings, const std::filesystem::path& data_folder,
                                            bool test_pattern);
// The receiver's whole environment: this process's with the receiver's
// variables set (or, for VANTOREL_PIN, removed).
std::vector<std::string> receiver_environment(const std::vector<std::string>& inherited, const Settings& settings,
                                              const std::filesystem::path& program_folder,
                                              const std::filesystem::path& data_folder, win::NativeHandle video_host);

void start_receiver(App& app);
// Writes one command line; the events hold the error of a failed write.
ReceiverEvents send_receiver_command(ReceiverRun& run, std::string_view command);
// The blocking stop at program end: STOP, input closed, up to 1.2 s, then
// the job is terminated.
void stop_receiver(ReceiverRun& run);
