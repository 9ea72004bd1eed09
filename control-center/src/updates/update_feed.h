#pragma once

// Where this program looks for updates, and the update manager made from it
// at start-up. Each program defines `update_feed`: the shipped control
// center holds the update server's address and the feed's public key as
// built-in constants; the test program, built only under tests/, takes them
// from its environment. UI thread.

#include <chrono>
#include <string>

#include "updates/signed_source.h"
#include "updates/update_state.h"

struct UpdateFeed {
  std::string base_url;      // HTTPS, without a trailing "/"
  std::string public_key;    // Base64 of the 32-byte Ed25519 key that signs the feed
  std::string extra_ca_pem;  // certificates trusted besides the system's; empty for none
  RequestLimits request_limits;
  std::chrono::milliseconds check_limit = kUpdateCheckLimit;
  std::chrono::milliseconds download_limit = kUpdateDownloadLimit;
};

UpdateFeed update_feed();

// Makes the update manager for the installed copy beside this program, with
// the feed's signed source; the program runs without updates (an INFO record
// says why) when it is not an installed copy.
void set_up_updates(UpdateState& update, const UpdateFeed& feed);
