// The shipped program's update feed. The server name is reserved (".invalid")
// until the update server exists; the feed's signing key never leaves the
// maker's release machine, only its public half is here.

#include "updates/update_feed.h"

UpdateFeed update_feed() {
  UpdateFeed feed;
  feed.base_url = "https://updates.vantorel.invalid";
  feed.public_key = "PobgptLWs1fDWtGHU/E2cabzH2lMgd6QeDz2/wYYk3Q=";
  return feed;
}
