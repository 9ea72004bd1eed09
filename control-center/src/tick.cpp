#include "tick.h"

void tick(App& app) {
  // Receiver and update supervision run first and the video host and tool
  // bar placement after the owned windows, once they are built.
  const Instant now = Clock::now();
  expire_notice(app, now);
  attach_owned_windows(app);
}
