// The update feed of the test program: VANTOREL_TEST_UPDATE_URL (base URL),
// VANTOREL_TEST_UPDATE_KEY (Base64 public key), VANTOREL_TEST_UPDATE_CA (a
// PEM file of the test server's CA) and VANTOREL_TEST_UPDATE_LIMITS
// ("check,download,request" in milliseconds; the request limit covers feed
// and package requests alike), each optional.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "updates/update_feed.h"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string file_text(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

UpdateFeed update_feed() {
  UpdateFeed feed;
  feed.base_url = variable("VANTOREL_TEST_UPDATE_URL");
  feed.public_key = variable("VANTOREL_TEST_UPDATE_KEY");
  feed.extra_ca_pem = file_text(variable("VANTOREL_TEST_UPDATE_CA"));
  std::istringstream limits(variable("VANTOREL_TEST_UPDATE_LIMITS"));
  long long check = 0, download = 0, request = 0;
  char comma = 0;
  if (limits >> check >> comma >> download >> comma >> request) {
    feed.check_limit = std::chrono::milliseconds(check);
    feed.download_limit = std::chrono::milliseconds(download);
    feed.request_limits = RequestLimits{std::chrono::milliseconds(request), std::chrono::milliseconds(request)};
  }
  return feed;
}
