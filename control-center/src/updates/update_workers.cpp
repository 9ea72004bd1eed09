/*
 * Runs update checks and downloads on detached threads and posts their results to the UI thread's
 * event queue, tagged with the operation number. A global counter, raised on the calling thread
 * before each thread starts and lowered when the thread's callable is destroyed, lets the program
 * wait at shutdown, up to a limit, for workers to finish.
 */
#include "updates/update_workers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "events.h"

namespace {

void post(std::uint64_t generation, UpdateEvent event) { post_app_event(Update{std::move(event), generation}); }

// The workers still running, so that the program can let a cancelled one
// clean up before it ends.
struct RunningWorkers {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};
RunningWorkers running;

// Counted from the start on the UI thread until the worker's body returns.
class WorkerMark {
 public:
  WorkerMark() {
    const std::lock_guard lock(running.mutex);
    ++running.count;
  }
  WorkerMark(const WorkerMark&) = delete;
  WorkerMark& operator=(const WorkerMark&) = delete;
  // notify_all wakes wait_for_update_workers so it tests the count again.
  ~WorkerMark() {
    const std::lock_guard lock(running.mutex);
    --running.count;
    running.ended.notify_all();
  }
};

template <typename Body>
void start_worker(Body body) {
  // Made on the calling thread before the thread exists, so a waiter cannot miss a worker not yet
  // scheduled; the lambda owns the mark, and it is released once the thread's callable is
  // destroyed after the body returns.
  auto mark = std::make_shared<WorkerMark>();
  std::thread([mark = std::move(mark), body = std::move(body)]() mutable { body(); }).detach();
}

}  // namespace

bool wait_for_update_workers(std::chrono::milliseconds limit) {
  std::unique_lock lock(running.mutex);
  // Returns true at once when none run, and false only if the limit ends with workers still
  // counted.
  return running.ended.wait_for(lock, limit, [] { return running.count == 0; });
}

void run_update_check(const std::shared_ptr<updater::UpdateManager>& manager, std::uint64_t generation,
                      const updater::CancelFlag& cancel) {
  post(generation, update_event::CheckFinished{manager->check(cancel)});
}

void run_update_download(const std::shared_ptr<updater::UpdateManager>& manager, const updater::Release& release,
                         std::uint64_t generation, const updater::CancelFlag& cancel) {
  // The framework calls the sink on this thread, so every value is posted
  // before the end below.
  const updater::ProgressSink forward_download_progress = [generation](std::int16_t percent) {
    post(generation, update_event::Progress{percent});
  };
  post(generation, update_event::DownloadFinished{manager->download(release, forward_download_progress, cancel)});
}

// Each closure holds its own copy of the shared manager, and each worker copies it again, so the
// manager outlives any running operation.
UpdateOperations update_operations(std::shared_ptr<updater::UpdateManager> manager) {
  return UpdateOperations{
      .start_check =
          [manager](std::uint64_t generation, updater::CancelFlag cancel) {
            start_worker([manager, generation, cancel] { run_update_check(manager, generation, cancel); });
          },
      .start_download =
          [manager](const updater::Release& release, std::uint64_t generation, updater::CancelFlag cancel) {
            start_worker([manager, release, generation, cancel] {
              run_update_download(manager, release, generation, cancel);
            });
          },
      .apply = [manager](const updater::Release& release) { return manager->apply(release); },
  };
}
