#pragma once

// The elevated firewall set-up as the control center starts it: marks the
// check as running, logs the start and has the firewall backend start this
// program again with administrator rights; every outcome arrives as one
// FirewallSetupDone event. UI thread only.

struct App;

void start_firewall_setup(App& app, bool make_private);
