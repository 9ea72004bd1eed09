#pragma once

// The firewall status check: asks the firewall backend on a worker thread of
// its own whether senders reach the receiver that the next start would run,
// and posts exactly one FirewallStatus to the UI thread. Called on the UI
// thread by the window-ready step, the wizard, the diagnostics window and the
// event pump after a set-up.

void start_firewall_check();
