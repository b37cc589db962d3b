#pragma once
// The browser's side of the session, driven through DevTools: it attaches
// to every target (pages, frames in renderers of their own, workers), keeps
// the request bookkeeping current, runs the init reply's script in every
// page and frame before the page's own scripts (with the global `kestrova`
// whose `__op` sends "kernel" messages), applies the seed before the first
// navigation, and reports what happens as events: page.transition,
// url.load, cookie.*, localstorage.*, screenshot.create, finalize.
//
// Threads: OnEvent runs on the DevTools reader thread; it does the
// bookkeeping (Requests) and queues the event for the event thread, which
// handles events one at a time in the browser's order and may wait on
// DevTools calls. A page's kernel instructions run on tasks of their own.
// Start and Finish are called from the main thread. targets_mu_ guards the
// target table; the cookie snapshot belongs to the event thread.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/sync/sync.h"

namespace kestrova::browserside {
class ControlClient;
}

namespace kestrova::chromium {

class DevTools;
class Requests;

struct SessionOptions {
  // All three must outlive the session.
  const browserside::ControlClient* control = nullptr;
  Requests* requests = nullptr;
  DevTools* devtools = nullptr;
  std::string script;                          // the init reply's; "" runs nothing in pages
  json::Value seed = json::Value::array();     // the init reply's seed events
  std::string download_dir;                    // where downloads go
  std::string screenshot_dir;                  // "" or where each screenshot is also written, 1.png on
  std::function<void(const std::string&)> log;  // diagnostics; may be empty
};

class Session {
 public:
  explicit Session(SessionOptions opts);
  ~Session();  // stops the event thread
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The DevTools event callback.
  void OnEvent(const std::string& method, const json::Value& params, const std::string& session);

  // Attaches to the browser's targets, applies the seed and opens `urls`,
  // the first in the tab the browser started with, the others in new tabs.
  Error Start(const std::vector<std::string>& urls);

  // Sends what is still to be reported (the last cookie changes) and, when
  // `told` (the browser was told to end), a "finalize" event; returns once
  // every event queued before it has been sent.
  void Finish(bool told);

 private:
  struct Event {
    std::string method;
    json::Value params;
    std::string session;
    std::function<void()> job;  // instead of an event: work to run in the events' order
  };
  struct Target {
    std::string id;
    std::string type;    // page, iframe, worker, ...
    bool ready = false;  // set up and running; guarded by targets_mu_
  };
  // The current document of a top-level frame: the request that carried it.
  struct Document {
    std::string kestrova_id;
    std::string method;
  };

  void loop();
  void handle(const Event& ev);
  void attach(const json::Value& params);
  void frameNavigated(const json::Value& params, const std::string& session);
  void sameDocument(const json::Value& params, const std::string& session);
  void loaded(const std::string& session);
  void keepScreenshot(std::string_view png_b64);
  void finished(const json::Value& params);
  void storage(const std::string& method, const json::Value& params);
  void bindingCalled(const json::Value& params, const std::string& session);
  // Compares the cookie jar with the last snapshot and, when `report`,
  // sends a cookie.* event per difference.
  void reportCookies(bool report = true);
  Error applySeed(const std::string& session);
  // A document of `url` committed: the seed's storage script for its origin
  // has run and is removed.
  void seedRan(const std::string& url);
  std::string pageSession(const std::string& target_id, std::chrono::milliseconds limit);
  bool isTopFrame(const std::string& session, const std::string& frame_id);
  void send(std::string_view type, std::string_view data_json, std::string_view attachment_b64 = "");
  void log(const std::string& line) const;

  const SessionOptions opts_;
  sync::Queue<Event> events_;
  sync::Task thread_;

  std::mutex targets_mu_;
  std::condition_variable targets_cv_;  // a target became ready
  std::map<std::string, std::shared_ptr<Target>> targets_;  // by session id; guarded
  std::map<std::string, std::string> target_sessions_;      // target id -> session id; guarded

  std::mutex seed_mu_;
  // storage key -> (session, script identifier); guarded by seed_mu_
  std::map<std::string, std::pair<std::string, std::string>> seed_scripts_;

  // Event thread only.
  std::map<std::string, Document> documents_;  // by top-level frame id
  std::map<std::string, std::string> cookies_;  // the last snapshot: key -> data JSON
  bool cookies_dirty_ = true;
  int screenshots_ = 0;
};

// The script run in pages before their own: the global `kestrova` (env
// "browser", `__op` through the DevTools binding `binding`), then `script`.
std::string PageScriptSource(std::string_view binding, std::string_view script);

}  // namespace kestrova::chromium
