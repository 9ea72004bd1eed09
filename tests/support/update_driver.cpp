// Drives the update framework against a test server, as the control center
// does: the signed source and the update manager on a worker thread, and
// the updater's start-up hook first, so that a copy of this program can stand
// for the installed program. One operation per run; results are JSON lines
// on standard output.
//
//   update_driver fetch <channel> <id> <version> <staging id>
//   update_driver check <program folder>
//   update_driver download <program folder> [cancel after ms]
//   update_driver apply <program folder>
//   update_driver                 (as restarted by the updater)
//
// The server comes from VANTOREL_TEST_UPDATE_URL, _KEY and _CA (a PEM file);
// UPDATE_DRIVER_LIMITS ("feed ms,package ms") shortens the request limits.
// The data folder is the control center's ($LOCALAPPDATA/Vantorel). Started
// without arguments, it appends "driver <pid> <fd 0> <fd 1> <fd 2>" to the
// file named by UPDATE_DRIVER_STARTED and ends.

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

// Runs the operation on a thread of its own, as the control center's
// workers do.
void on_worker(const std::function<void()>& operation) { std::thread(operation).join(); }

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
std::optional<updater::Release> check(updater::UpdateManager& manager, const updater::CancelFlag& cancel) {
  std::optional<updater::Release> release;
  on_worker([&] {
    auto result = manager.check(cancel);
    if (!result)
      print(error_line(result.error()));
    else if (!result.value())
      print({{"release", QJsonValue::Null}});
    else
      release = result.value();
  });
  return release;
}

int download(int argc, char** argv) {
  auto manager = manager_of(argv[2]);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (!manager) return 0;
  auto release = check(*manager, cancel);
  if (!release) return 0;
  print({{"release", release_json(*release)}});
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  // Sets the cancel flag after the given time, as the control center does
  // when an operation runs out of time.
  std::thread canceller([&] {
    if (argc < 4) return;
    std::unique_lock guard(lock);
    if (!done_changed.wait_for(guard, std::chrono::milliseconds(std::atoll(argv[3])), [&] { return done; }))
      cancel->store(true);
  });
  on_worker([&] {
    auto error = manager->download(*release, [](std::int16_t percent) { print({{"progress", percent}}); }, cancel);
    print(error ? error_line(*error) : QJsonObject{{"downloaded", true}});
  });
  {
    std::lock_guard guard(lock);
    done = true;
  }
  done_changed.notify_all();
  canceller.join();
  return 0;
}

int apply(char** argv) {
  auto manager = manager_of(argv[2]);
  if (!manager) return 0;
  auto release = check(*manager, nullptr);
  if (!release) return 0;
  auto error = manager->apply(*release);
  print(error ? error_line(*error) : QJsonObject{{"applied", true}});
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
  if (command == "check" && argc == 3) {
    if (auto manager = manager_of(argv[2]))
      if (auto release = check(*manager, nullptr)) print({{"release", release_json(*release)}});
    return 0;
  }
  if (command == "download" && (argc == 3 || argc == 4)) return download(argc, argv);
  if (command == "apply" && argc == 3) return apply(argv);
  std::fputs("usage: update_driver fetch|check|download|apply ...\n", stderr);
  return 2;
}
