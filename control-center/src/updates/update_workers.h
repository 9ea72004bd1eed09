#pragma once

// The update operations on worker threads: the check and the download, each
// on a detached thread of its own that shares only the manager (shared
// ownership) and posts its results as UpdateEvents with the number of its
// operation. Started from the UI thread through `UpdateOperations`.

#include <chrono>
#include <cstdint>
#include <memory>

#include "updates/update_state.h"
#include "updates/updater.h"

// Posts CheckFinished: the release when one is available, else none, or the
// error's text.
void run_update_check(const std::shared_ptr<updater::UpdateManager>& manager, std::uint64_t generation,
                      const updater::CancelFlag& cancel);

// Posts each changed progress value, then DownloadFinished; the progress of
// a download always comes before its end.
void run_update_download(const std::shared_ptr<updater::UpdateManager>& manager, const updater::Release& release,
                         std::uint64_t generation, const updater::CancelFlag& cancel);

// The state's operations bound to this manager: check and download on
// detached worker threads, apply on the calling thread.
UpdateOperations update_operations(std::shared_ptr<updater::UpdateManager> manager);

// Waits until no check or download runs any more, at most `limit`; false
// when one still runs. A cancelled download removes its file on the way out.
bool wait_for_update_workers(std::chrono::milliseconds limit);
