#include "updates/update_check.h"

void check_for_updates(App& app, bool manual) {
  UpdateState& update = app.update;
  if (update.busy || update.installing) return;
  if (update.ready) {
    update.notice_visible = true;
    return;
  }
  if (manual) update.message = kUpdatesNeedInstallation;
}
