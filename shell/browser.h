#pragma once
// The stand-in browser: loads pages through the tool's control socket the
// way Content Shell does (one "stream" message per request, then HTTP/1.1
// over the data socket it names), reports page transitions, URL loads,
// cookies and screenshots as events, and writes one results line per
// request so that tests can compare what a page received in record and in
// replay. The script of the init reply runs in every top-level page (see
// shell/page.h) and hears the page's load event.
//
// Threads: Visit/Post/... are called from one thread (the scenario runner);
// each page load fans its subresources out to `parallel` worker threads,
// and its script runs on an event loop of its own, whose instructions only
// use the control client (stateless).
// Abort may be called from any thread (the signal watcher). Shared state:
// the cookie jar (its own mutex), the results file and the set of open data
// connections (mu_), the abort signal.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/json/json.h"
#include "base/sync/sync.h"
#include "browserside/control.h"
#include "shell/cookies.h"
#include "shell/http1.h"
#include "shell/request.h"

namespace kestrova::net {
class Conn;
}

namespace kestrova::shell {

class PageScript;
struct PageTiming;

struct BrowserOptions {
  std::string control_socket = "/tmp/control.sock";
  std::string user_data_dir;  // holds the cookie jar; "" keeps cookies in memory only
  std::string results_path;   // "" writes no results
  int parallel = 6;           // subresource loads at once, as Chrome per host
  // Per control call, per load, and for a page script's load listeners and
  // the reports they send.
  std::chrono::milliseconds timeout{30000};
  bool verbose = false;
};

// The outcome of one request (one hop of a redirect chain).
struct Load {
  RequestSpec spec;
  std::string request_id;
  std::string exchange_id;
  std::optional<Response> response;
  std::string body;  // decoded
  Error err;
};

class Browser {
 public:
  explicit Browser(BrowserOptions opts);
  ~Browser();

  // Sends "init_browser", keeps the reply's script and applies its seed
  // (cookie.set events) to the cookie jar.
  Error Init();
  // Navigates the top frame to `url` and loads what the page links,
  // iframes and their links included. Failures go to the results file.
  void Visit(const std::string& url);
  // Submits a form from the current page: a POST navigation.
  void Post(const std::string& url, const std::string& body, const std::string& content_type);
  Error Screenshot();
  // Sends a kernel instruction; returns the reply's result.
  Result<std::optional<json::Value>> Kernel(const json::Value& instruction);
  // Sends an event; a missing "event_id" or "time" is filled in.
  Error SendEvent(json::Value event);
  Error Finalize();
  // Waits up to `d`; returns early (false) once aborted.
  bool Sleep(std::chrono::milliseconds d) const;

  // From any thread: starts nothing new and cuts off loads in flight.
  void Abort();
  bool aborted() const { return stop_.Fired(); }
  const std::string& script() const { return script_; }
  CookieJar& cookies() { return jar_; }

 private:
  void navigate(RequestSpec nav);
  // Runs the init reply's script in the page that `hops` ended on; nullptr
  // when there is no script or it failed to set up (logged).
  std::unique_ptr<PageScript> startScript(const std::vector<Load>& hops, PageTiming& timing);
  // Follows redirects; returns every hop, the last one being the answer.
  std::vector<Load> fetch(RequestSpec spec);
  Load loadOnce(const RequestSpec& spec);
  Error exchange(Load& l, const std::string& socket_path);
  void afterLoad(const Load& l);
  void loadSubresources(const browserside::Url& top, const Load& doc);
  Error sendEvent(std::string_view type, std::string_view data_json,
                  std::string_view attachment_b64 = "");
  void writeResult(const Load& l);
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  const BrowserOptions opts_;
  const browserside::ControlClient control_;
  CookieJar jar_;
  std::string script_;
  std::optional<browserside::Url> current_;  // the top-level page; scenario thread only
  sync::Signal stop_;

  std::mutex mu_;
  std::set<net::Conn*> open_;  // guarded by mu_: data connections in flight
  std::mutex file_mu_;         // serialises writes of the results and cookie files
  io::Fd results_;
};

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);

}  // namespace kestrova::shell
