#pragma once

// The update state's ties to the rest of the application: the check asked
// for by the settings window or the schedule, the tick's update step and the
// event pump's update branch. UI thread only.

#include "app.h"

// Nothing while a check or installation runs; a downloaded release is
// offered again; without a manager a manual check says why nothing happens.
void check_for_updates(App& app, bool manual);

// The tick's update step with its clock reading: time limits, the automatic
// schedule and a due installation, which stops the receiver.
void supervise_updates(App& app, Instant now);

// The pump's update branch: applies the event, then lets a receiver held
// stopped for an installation that no longer runs start again.
void handle_update_event(App& app, Update event);
