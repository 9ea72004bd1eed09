/*
 * Starts, commands and stops the receiver process of the App. start_receiver resets the run,
 * raises its generation, checks the program and writes the config file, then launch builds
 * arguments and environment, creates the process, tries to put it in a job and starts two pipe
 * readers and an exit waiter. The resulting events go to handle_receiver_events. stop_receiver
 * sends STOP, waits briefly for the waiter's exited flag and closes the job.
 */
#include "receiver_run.h"

#include <array>
#include <chrono>
#include <system_error>

#include "app.h"
#include "receiver_output.h"
#include "supervision.h"

namespace fs = std::filesystem;

// Read at each path lookup; when true and the classic program exists beside this one, that program
// is started instead.
std::atomic<bool> use_classic_receiver{false};

namespace {

constexpr std::string_view kStartFailed =
    "Der AirPlay-Empfänger konnte nicht gestartet werden. Bitte die App vollständig neu installieren.";
constexpr std::string_view kConfigText = "# Vantorel manages receiver options.\n";
constexpr std::chrono::milliseconds kStopWait{1200};
constexpr std::chrono::milliseconds kStopPoll{20};

// The folder of a bundled GStreamer: the program folder or its parent when
// it holds the plug-ins; nothing on a system install.
std::optional<fs::path> gstreamer_root(const fs::path& program_folder) {
  std::error_code error;
  for (const fs::path& candidate : {program_folder, program_folder.parent_path()})
    if (fs::is_directory(candidate / "lib/gstreamer-1.0", error)) return candidate;
  return std::nullopt;
}

std::string_view resolution(std::uint8_t quality) {
  // Quality 0 gives 720p at 30 fps, 1 gives 1080p, and any other value, e.g. 2 or 255, falls
  // through to 2160p.
  if (quality == 0) return "1280x720@30";
  if (quality == 1) return "1920x1080@60";
  return "3840x2160@60";
}

// Replaces or removes one "NAME=value" entry.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::optional<std::string> value) {
  const std::string prefix = std::string(name) + "=";
  // Every entry of the name is removed first, so a duplicate in the inherited environment cannot
  // survive; a nullopt value leaves the name unset.
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  if (value) environment.push_back(prefix + *value);
}

ErrorText write_receiver_config(const fs::path& data) {
  // The config file is written through a temporary file; a creation or replacement error comes
  // back as text for start_receiver to report.
  if (auto error = win::create_folders(data)) return error;
  return win::replace_file(data / "receiver.conf", data / "receiver.conf.tmp", kConfigText);
}

// Creates the process, its job and its three threads, and records the run.
// Returns the events of what went wrong.
ReceiverEvents launch(ReceiverRun& run, const fs::path& program, const Settings& settings, const fs::path& data,
                      const win::VideoHost& host, bool test_pattern) {
  using namespace receiver_event;
  ReceiverEvents events;
  win::ProcessSpec spec{program, receiver_arguments(settings, data, test_pattern),
                        receiver_environment(win::current_environment(), settings, exe_dir(), data, host.handle()),
                        data};
  auto created = win::create_process(spec);
  // No job or thread exists yet at this point and the run stays not running, so this error is the
  // only event.
  if (!created) return {Error{std::string(kStartFailed), created.error()}};
  win::ChildProcess child = std::move(created).value();

  auto job = win::Job::create();
  // The receiver still starts without a job, with a warning; the reset drops any job a previous
  // run left.
  if (!job) {
    events.push_back(Log{"WARN: Prozessüberwachung konnte nicht initialisiert werden."});
    run.job.reset();
  } else {
    run.job = std::move(job).value();
    if (auto error = run.job->assign(child.pid))
      events.push_back(Log{"WARN: Empfänger konnte nicht dem Prozess-Job zugeordnet werden: " + *error});
  }

  // Copied so the threads post with this run's number even after a later start raises
  // run.generation.
  const std::uint64_t generation = run.generation;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  // Held here as well as by the waiter, so that a waiter that cannot be
  // started leaves the readers to this function.
  auto readers = std::make_shared<std::array<std::thread, 2>>();
  try {
    (*readers)[0] = std::thread(read_receiver_output, std::move(child.stdout_read), generation);
    (*readers)[1] = std::thread(read_receiver_output, std::move(child.stderr_read), generation);
    // An earlier run's waiter is detached, not joined, so a start never blocks on the old process;
    // assigning to a joinable std::thread would call std::terminate.
    if (run.waiter.joinable()) run.waiter.detach();
    run.waiter = std::thread([pid = child.pid, readers, exited, generation] {
      wait_for_receiver_exit(pid, std::move((*readers)[0]), std::move((*readers)[1]), exited, generation);
    });
  } catch (const std::system_error& error) {
    // Without its threads nobody would see the run end: it ends at once,
    // and with it the readers' pipes.
    run.job.reset();
    // The joins are needed because destroying a joinable std::thread ends the program; run.running
    // stays false, so start_receiver logs no start.
    for (std::thread& reader : *readers)
      if (reader.joinable()) reader.join();
    events.push_back(Error{std::string(kStartFailed), error.what()});
    return events;
  }
  // Only a fully launched run gets its stdin pipe, exited flag and running state, which
  // start_receiver checks afterwards.
  run.stdin_pipe = std::move(child.stdin_write);
  run.exited = std::move(exited);
  run.running = true;
  run.started_at = Clock::now();
  return events;
}

}  // namespace

ReceiverRun::~ReceiverRun() { release(); }

// Closing stdin and the job first lets the receiver and its waiter end; exited is dropped here
// while the waiter keeps its own shared copy.
void ReceiverRun::release() {
  stdin_pipe.close();
  job.reset();
  // A waiter still running (program end) finishes on its own: it only posts
  // into a channel that may be gone by then.
  if (waiter.joinable()) waiter.detach();
  exited.reset();
}

fs::path exe_dir() {
  auto path = win::current_executable_path();
  if (!path) return {};
  return path.value().parent_path();
}

fs::path receiver_exe_path() {
  const fs::path folder = exe_dir();
  std::error_code error;
  // Falls back to the standard receiver when the classic one is requested but is no regular file
  // there.
  if (use_classic_receiver.load()) {
    fs::path classic = folder / kClassicReceiverExe;
    if (fs::is_regular_file(classic, error)) return classic;
  }
  return folder / kReceiverExe;
}

std::vector<std::string> receiver_arguments(const Settings& settings, const fs::path& data, bool test_pattern) {
  if (test_pattern) return {"--vantorel-selftest"};
  std::vector<std::string> args{"-rc",
                                (data / "receiver.conf").string(),
                                "-n",
                                settings.name,
                                "-nh",
                                "-p",
                                "48000",
                                "-s",
                                std::string(resolution(settings.quality)),
                                "-fps",
                                settings.quality == 0 ? "30" : "60",
                                "-vs",
                                "glimagesink force-aspect-ratio=true",
                                "-as",
                                "autoaudiosink",
                                "-key",
                                (data / "receiver.pem").string()};
  if (settings.quality >= 2) args.emplace_back("-h265");
  if (settings.softwareDecoder) args.emplace_back("-avdec");
  // Any local user can read a command line: a fixed PIN goes through the
  // environment, and "-pin" alone lets the receiver look there.
  if (settings.pinEnabled) args.emplace_back("-pin");
  return args;
}

std::vector<std::string> receiver_environment(const std::vector<std::string>& inherited, const Settings& settings,
                                              const fs::path& program_folder, const fs::path& data,
                                              win::NativeHandle video_host) {
  std::vector<std::string> environment = inherited;
  // The inherited PATH is replaced, not extended: the program folder first, then fixed system
  // folders.
  set_variable(environment, "PATH", program_folder.string() + ":/usr/local/bin:/usr/bin:/bin");
  if (auto root = gstreamer_root(program_folder)) {
    set_variable(environment, "GST_PLUGIN_SYSTEM_PATH_1_0", (*root / "lib/gstreamer-1.0").string());
    // Set empty beside the bundled system path when a bundled GStreamer is found.
    set_variable(environment, "GST_PLUGIN_PATH_1_0", "");
    set_variable(environment, "GST_PLUGIN_SCANNER_1_0", (*root / "libexec/gstreamer-1.0/gst-plugin-scanner").string());
  }
  set_variable(environment, "GST_REGISTRY_1_0", (data / "gstreamer-registry.bin").string());
  set_variable(environment, "VANTOREL_EMBEDDED", "1");
  set_variable(environment, "VANTOREL_HWND", std::to_string(static_cast<std::int64_t>(video_host)));
  set_variable(environment, "VANTOREL_IPAD_FILL", settings.ipadFill ? "1" : "0");
  // An enabled PIN that is empty leaves VANTOREL_PIN unset, so "-pin" alone applies; an inherited
  // value is removed either way.
  const bool fixed_pin = settings.pinEnabled && !settings.pin.empty();
  set_variable(environment, "VANTOREL_PIN", fixed_pin ? std::optional(settings.pin) : std::nullopt);
  return environment;
}

void start_receiver(App& app) {
  using namespace receiver_event;
  // A receiver held stopped for an update installation stays stopped.
  if (app.ui_preview || app.update_stop_pending) return;
  set_status(app, "Startet", kStatusStarting);
  if (!app.video_host) {
    fail(app, kStartFailed, "Video-Host fehlt");
    return;
  }
  const Settings settings = app.settings;
  ReceiverRun& run = app.receiver_run;
  ReceiverEvents events;
  // A start while a run is running changes no run state and passes an empty list on after the
  // status is set.
  if (!run.running) {
    // Every field the previous run left is reset before anything can fail, so an error event meets
    // a clean run.
    ++run.generation;
    run.ready = false;
    run.stopping = false;
    run.muted = settings.muted;
    run.output_tail.clear();
    run.shown_pin.clear();
    run.fatal_reported = false;
    run.stop_requested_at.reset();
    const fs::path program = receiver_exe_path();
    const fs::path data = win::data_folder();
    std::error_code error;
    if (!fs::is_regular_file(program, error)) {
      events.push_back(Error{"taviro.exe fehlt. Bitte die App vollständig neu installieren.", program.string()});
    } else if (auto config_error = write_receiver_config(data)) {
      events.push_back(Error{"Die Empfänger-Konfiguration konnte nicht erstellt werden.", *config_error});
    } else {
      events = launch(run, program, settings, data, *app.video_host, app.test_pattern);
      if (run.running) {
        const std::string_view kind =
            program.filename() == kClassicReceiverExe ? "klassischer Empfänger" : "Standard-Empfänger";
        events.push_back(Log{app.test_pattern ? std::string("Synthetischer Bildtest gestartet; kein AirPlay-Test.")
                                              : "AirPlay-Empfänger startet: " + settings.name + " (" +
                                                    std::string(kind) + ")"});
      }
    }
  }
  handle_receiver_events(app, std::move(events));
}

ReceiverEvents send_receiver_command(ReceiverRun& run, std::string_view command) {
  // No pipe means no run, or a stop or release closed it; the command is then dropped without an
  // event.
  if (!run.stdin_pipe) return {};
  // A line break would split it into several receiver commands, so such a command is dropped
  // without an event.
  if (command.find_first_of("\r\n") != std::string_view::npos) return {};
  const ErrorText error = win::write_all(run.stdin_pipe.get(), std::string(command) + "\n");
  if (!error || run.stopping) return {};
  return {receiver_event::Error{"Der Empfänger reagiert nicht auf die Steuerung. Bitte neu starten.", *error}};
}

void stop_receiver(ReceiverRun& run) {
  run.stopping = true;
  if (!run.running) return;
  send_receiver_command(run, "STOP");
  run.stdin_pipe.close();
  const Instant until = Clock::now() + kStopWait;
  while (Clock::now() < until && !(run.exited && run.exited->load())) std::this_thread::sleep_for(kStopPoll);
  run.job.reset();  // closing the job ends whatever still runs in it
  // Cleared here rather than by the exit event, so a start right after a stop launches a new run.
  run.running = false;
}
