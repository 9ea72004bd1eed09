// Drives the update framework against a test server, as the control center
// does: the signed source and the update manager on a worker thread, and
// the updater's start-up hook first, so that a copy of this program can stand
// for the installed program. One operation per run; results are JSON lines
// on standard output.
//
//   update_driver fetch <channel> <id> <version> <staging id>
//   update_driver check <program folder> [cancel after ms]
//   update_driver download <program folder> [cancel after ms]
//   update_driver apply <program folder> [hold]
//   update_driver                 (as restarted by the updater)
//
// The server comes from VANTOREL_TEST_UPDATE_URL, _KEY and _CA (a PEM file);
// UPDATE_DRIVER_LIMITS ("feed ms,package ms") shortens the request limits.
// The data folder is the control center's ($LOCALAPPDATA/Vantorel). Started
// without arguments, it appends "driver <pid> <fd 0> <fd 1> <fd 2>" to the
// file named by UPDATE_DRIVER_STARTED and ends. "hold" keeps it running after
// the apply step until its standard input ends.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "logging.h"
#include "updates/updater.h"
#include "win.h"

namespace {

void print(const QJsonObject& object) {
  std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

QJsonObject error_line(const std::string& text) { return {{"error", QString::fromStdString(text)}}; }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::unique_ptr<SignedSource> make_source() {
  RequestLimits limits;
  if (const std::string text = env("UPDATE_DRIVER_LIMITS"); !text.empty()) {
    limits.feed = std::chrono::milliseconds(std::stoll(text));
    limits.package = std::chrono::milliseconds(std::stoll(text.substr(text.find(',') + 1)));
  }
  auto ca = win::read_file(env("VANTOREL_TEST_UPDATE_CA"));
  return std::make_unique<SignedSource>(env("VANTOREL_TEST_UPDATE_URL"), env("VANTOREL_TEST_UPDATE_KEY"),
                                        ca ? ca.value() : "", limits);
}

using CancelAfter = std::optional<std::chrono::milliseconds>;

CancelAfter cancel_after(int argc, char** argv, int index) {
  if (argc <= index) return std::nullopt;
  return std::chrono::milliseconds(std::atoll(argv[index]));
}

// Runs the operation on a thread of its own, as the control center's
// workers do. With a time, sets the cancel flag if the operation still runs
// then, as the control center does when an operation runs out of time.
void on_worker(const std::function<void()>& operation, const updater::CancelFlag& cancel = nullptr,
               CancelAfter after = std::nullopt) {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread canceller([&] {
    if (!after) return;
    std::unique_lock guard(lock);
    if (!finished.wait_for(guard, *after, [&] { return done; })) cancel->store(true);
  });
  std::thread(operation).join();
  {
    std::lock_guard guard(lock);
    done = true;
  }
  finished.notify_all();
  canceller.join();
}

QJsonObject release_json(const updater::Release& release) {
  return {{"version", QString::fromStdString(release.version)},
          {"file_name", QString::fromStdString(release.file_name)},
          {"sha256", QString::fromStdString(release.sha256)},
          {"size", static_cast<double>(release.size)}};
}

// What a test needs to know of a program the updater started again: that it
// runs, and where its standard streams lead.
int record_start() {
  std::string line = "driver " + std::to_string(::getpid());
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code error;
    line += " " + std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  }
  FILE* file = std::fopen(env("UPDATE_DRIVER_STARTED").c_str(), "a");
  if (!file) return 1;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
  return 0;
}

int fetch(char** argv) {
  on_worker([&] {
    auto feed = make_source()->fetch_signed_feed(argv[2], InstalledApp{argv[3], argv[4], argv[2]}, argv[5], nullptr);
    print(feed ? QJsonObject{{"entries", static_cast<int>(feed.value().assets.size())}} : error_line(feed.error()));
  });
  return 0;
}

// The manager of the installed copy, or nothing after printing why not.
std::shared_ptr<updater::UpdateManager> manager_of(const char* program_dir) {
  auto manager = updater::UpdateManager::create(program_dir, win::data_folder(), make_source());
  if (!manager) {
    Logger::write_record(LogLevel::Info, "Vantorel::updater", "Updates deaktiviert (nicht installiert): " + manager.error());
    print({{"disabled", QString::fromStdString(manager.error())}});
    return nullptr;
  }
  return manager.value();
}

// The release of a check, or nothing after printing the outcome.
std::optional<updater::Release> check(updater::UpdateManager& manager, CancelAfter after = std::nullopt) {
  std::optional<updater::Release> release;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  on_worker(
      [&] {
        auto result = manager.check(cancel);
        if (!result)
          print(error_line(result.error()));
        else if (!result.value())
          print({{"release", QJsonValue::Null}});
        else
          release = result.value();
      },
      cancel, after);
  return release;
}

int download(int argc, char** argv) {
  auto manager = manager_of(argv[2]);
  if (!manager) return 0;
  auto release = check(*manager);
  if (!release) return 0;
  print({{"release", release_json(*release)}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  on_worker(
      [&] {
        auto error =
            manager->download(*release, [](std::int16_t percent) { print({{"progress", percent}}); }, cancel);
        print(error ? error_line(*error) : QJsonObject{{"downloaded", true}});
      },
      cancel, cancel_after(argc, argv, 3));
  return 0;
}

int apply(int argc, char** argv) {
  auto manager = manager_of(argv[2]);
  if (!manager) return 0;
  auto release = check(*manager);
  if (!release) return 0;
  auto error = manager->apply(*release);
  print(error ? error_line(*error) : QJsonObject{{"applied", true}});
  if (argc == 4 && std::string_view(argv[3]) == "hold")
    while (std::fgetc(stdin) != EOF) {
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = updater::run_startup_hook(argc, argv)) return *code;
  if (argc == 1) return record_start();
  QCoreApplication application(argc, argv);
  if (auto failure = open_log()) {
    std::fprintf(stderr, "update_driver: log folder %s: %s\n", failure->folder.c_str(), failure->error.c_str());
    return 1;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "fetch" && argc == 6) return fetch(argv);
  if (command == "check" && (argc == 3 || argc == 4)) {
    if (auto manager = manager_of(argv[2]))
      if (auto release = check(*manager, cancel_after(argc, argv, 3))) print({{"release", release_json(*release)}});
    return 0;
  }
  if (command == "download" && (argc == 3 || argc == 4)) return download(argc, argv);
  if (command == "apply" && (argc == 3 || argc == 4)) return apply(argc, argv);
  std::fputs("usage: update_driver fetch|check|download|apply ...\n", stderr);
  return 2;
}
