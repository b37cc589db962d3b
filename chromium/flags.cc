#include "chromium/flags.h"

#include <algorithm>

namespace kestrova::chromium {
namespace {

constexpr std::string_view kUserDataDir = "--user-data-dir=";
constexpr std::string_view kDisableFeatures = "--disable-features=";

// Features whose background requests or rewrites would reach the proxy on
// their own, or change what the page asked for (http upgraded to https).
constexpr const char* kOurDisabledFeatures[] = {
    "Translate", "OptimizationHints", "MediaRouter", "NetworkTimeServiceQuerying",
    "AutofillServerCommunication", "CertificateTransparencyComponentUpdater", "HttpsUpgrades",
    "InterestFeedContentSuggestions", "PrivacySandboxSettings4"};

// Switches without which the adapter cannot work, or which keep Chromium
// from calling Google's services and from waiting on a desktop that a
// headless browser does not have.
std::vector<std::string> ourSwitches(const std::string& proxy, const std::string& spki_hash) {
  std::vector<std::string> out = {"--headless", "--no-sandbox"};
  if (!proxy.empty()) {
    out.push_back("--remote-debugging-pipe");
    out.push_back("--proxy-server=http://" + proxy);
    // Chromium sends loopback hosts past a proxy unless told not to.
    out.push_back("--proxy-bypass-list=<-loopback>");
  }
  out.push_back("--ignore-certificate-errors-spki-list=" + spki_hash);
  for (const char* s : {
      "--disable-quic",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-domain-reliability",
      "--metrics-recording-only",
      "--password-store=basic",
      "--use-mock-keychain",
      "--mute-audio",
  }) {
    out.push_back(s);
  }
  return out;
}

void splitInto(std::string_view list, std::vector<std::string>& out) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

Args ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  for (const std::string& arg : argv) {
    std::string_view v = arg;
    if (v.rfind(kUserDataDir, 0) == 0) {
      a.user_data_dir = arg.substr(kUserDataDir.size());
    } else if (v.rfind(kDisableFeatures, 0) == 0) {
      splitInto(v.substr(kDisableFeatures.size()), a.disabled_features);
    } else if (v.rfind("-", 0) == 0) {
      if (v != "--") a.switches.push_back(arg);
    } else {
      a.urls.push_back(arg);
    }
  }
  return a;
}

std::vector<std::string> ChromiumArgs(const Args& args, const std::string& proxy,
                                      const std::string& spki_hash) {
  std::vector<std::string> out = args.switches;
  for (std::string& s : ourSwitches(proxy, spki_hash)) out.push_back(std::move(s));
  std::vector<std::string> features = args.disabled_features;
  for (const char* f : kOurDisabledFeatures) splitInto(f, features);
  std::string list;
  for (const std::string& f : features) list += (list.empty() ? "" : ",") + f;
  out.push_back(std::string(kDisableFeatures) + list);
  out.push_back(std::string(kUserDataDir) + args.user_data_dir);
  // An empty page to start from: the start URLs come once the session is
  // set up, so that the seed and the page script are in place first.
  if (!proxy.empty()) out.push_back("about:blank");
  return out;
}

}  // namespace kestrova::chromium
