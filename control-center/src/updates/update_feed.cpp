/*
 * Builds the update manager from the feed's address, key, certificates and request limits at
 * start-up; the state takes the feed's time limits even when no manager results.
 */
#include "updates/update_feed.h"

#include <memory>

#include "logging.h"
#include "receiver_run.h"
#include "updates/update_workers.h"
#include "win.h"

void set_up_updates(UpdateState& update, const UpdateFeed& feed) {
  update.check_limit = feed.check_limit;
  update.download_limit = feed.download_limit;
  auto manager = updater::UpdateManager::create(
      exe_dir(), win::data_folder(),
      std::make_unique<SignedSource>(feed.base_url, feed.public_key, feed.extra_ca_pem, feed.request_limits));
  // A failed create leaves update.manager empty, so later checks do nothing or report
  // kUpdatesNeedInstallation.
  if (!manager) {
    Logger::write_record(LogLevel::Info, kUpdaterTarget, "Updates deaktiviert (nicht installiert): " + manager.error());
    return;
  }
  update.manager = update_operations(std::move(manager).value());
}
