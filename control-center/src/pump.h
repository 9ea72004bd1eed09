#pragma once

#include <memory>

struct App;

// Drains the event channel on the UI thread and applies each event in full
// before the next. A call from inside a running pump returns at once; the
// outer one takes the new events.
void pump_events(const std::weak_ptr<App>& weak);
