#include "updates/update_workers.h"

#include <thread>

#include "events.h"

namespace {

void post(std::uint64_t generation, UpdateEvent event) { post_app_event(Update{std::move(event), generation}); }

}  // namespace

void run_update_check(const std::shared_ptr<updater::UpdateManager>& manager, std::uint64_t generation,
                      const updater::CancelFlag& cancel) {
  post(generation, update_event::CheckFinished{manager->check(cancel)});
}

void run_update_download(const std::shared_ptr<updater::UpdateManager>& manager, const updater::Release& release,
                         std::uint64_t generation, const updater::CancelFlag& cancel) {
  // The framework calls the sink on this thread, so every value is posted
  // before the end below. Repeats of the same value are left out.
  std::int16_t last = -1;
  const updater::ProgressSink forward_download_progress = [generation, &last](std::int16_t percent) {
    if (percent == last) return;
    last = percent;
    post(generation, update_event::Progress{percent});
  };
  post(generation, update_event::DownloadFinished{manager->download(release, forward_download_progress, cancel)});
}

UpdateOperations update_operations(std::shared_ptr<updater::UpdateManager> manager) {
  return UpdateOperations{
      .start_check =
          [manager](std::uint64_t generation, updater::CancelFlag cancel) {
            std::thread([manager, generation, cancel] { run_update_check(manager, generation, cancel); }).detach();
          },
      .start_download =
          [manager](const updater::Release& release, std::uint64_t generation, updater::CancelFlag cancel) {
            std::thread([manager, release, generation, cancel] {
              run_update_download(manager, release, generation, cancel);
            }).detach();
          },
      .apply = [manager](const updater::Release& release) { return manager->apply(release); },
  };
}
