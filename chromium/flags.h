#pragma once
// The command line: what the launcher passes (Chromium switches, the
// profile directory and start URLs) and what Chromium is started with.

#include <string>
#include <vector>

namespace kestrova::chromium {

struct Args {
  std::vector<std::string> switches;  // the user's, in order, less the ones below
  std::vector<std::string> disabled_features;  // from every --disable-features
  std::string user_data_dir;
  std::vector<std::string> urls;  // arguments that are not switches
};

Args ParseArgs(const std::vector<std::string>& argv);

// Chromium's arguments: the user's switches, then ours (which win where
// both name one: Chromium takes a switch's last value), one merged
// --disable-features, the profile directory. `proxy` is the proxy's
// host:port, `spki_hash` the key its certificates carry. No start URL:
// the session opens them once it is set up. Without `proxy`, the same
// browser talks to servers directly (no DevTools pipe, no proxy, no
// about:blank): what tests compare the proxied browser with.
std::vector<std::string> ChromiumArgs(const Args& args, const std::string& proxy,
                                      const std::string& spki_hash);

}  // namespace kestrova::chromium
