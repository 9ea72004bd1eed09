#pragma once

#include "app.h"

// The 100 ms tick on the UI thread: the deadlines and the windows' upkeep.
void tick(App& app);
