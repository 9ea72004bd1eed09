#pragma once

#include "events.h"

// The test binary's event channel. The first channel of a process keeps the
// sending slot for good, so every test of the binary shares this one.
inline AppEventReceiver& test_event_channel() {
  static AppEventReceiver channel = create_app_event_channel();
  return channel;
}
