#pragma once
// What DevTools tells about the browser's requests, kept so that the proxy
// can describe each request it receives (its frame, the top-level page, who
// started it) and so that the events name requests as the manifests did.
//
// Chromium announces a request (Network.requestWillBeSent, or
// Network.webSocketCreated) before its network stack sends it, so the
// proxy claims the announcement with the same method and URL; several
// alike are taken in the order announced. Announcements of requests that
// never reach the proxy (answered from a cache, failed early) are dropped
// when DevTools reports their end.
//
// Threads: OnEvent runs on the DevTools reader thread, in the browser's
// order; Claim on proxy threads; Finish, Navigation and Frame on the event
// thread. mu_ guards everything.

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace kestrova::chromium {

// One request (one hop of a redirect chain) as DevTools announced it.
struct Announced {
  std::string devtools_id;  // Network requestId, shared by a redirect chain's hops
  std::string kestrova_id;  // devtools_id, then "/" and the hop number from the first redirect on
  std::string method;
  std::string url;
  std::string type;          // DevTools' resource type: Document, Image, Fetch, WebSocket, ...
  bool navigation = false;   // a frame's document
  bool main_frame = false;   // the frame is a top-level one
  std::string top_url;       // the top-level document's URL ("" when unknown)
  // A navigation's parent document URL ("" for a top-level one); any other
  // request's own document URL.
  std::string frame_url;
  // The URL of the document that started the request, whose origin is the
  // initiator; none for a navigation the browser started (typed, or sent
  // through DevTools).
  std::optional<std::string> initiator_url;
  json::Value page_headers = json::Value::object();  // the headers the page set
};

// A finished request, as the url.load event reports it.
struct Finished {
  Announced last;  // its last hop
  bool from_cache = false;
};

class Requests {
 public:
  void OnEvent(const std::string& method, const json::Value& params, const std::string& session);

  // Takes the first announcement of a `method` request for `url`, waiting
  // at most `limit` for it; none when it did not come (the request is not
  // a page's: Chromium's own services send those) or Close ran.
  std::optional<Announced> Claim(const std::string& method, const std::string& url,
                                 std::chrono::milliseconds limit);
  // Ends a request: its record, once (later calls get none).
  std::optional<Finished> Finish(const std::string& devtools_id);
  // The request that carried the document `loader_id` of a frame.
  std::optional<Announced> Navigation(const std::string& loader_id) const;
  // The frame's document URL and whether it is top-level.
  struct FrameInfo {
    std::string url;
    bool top = true;
  };
  std::optional<FrameInfo> Frame(const std::string& frame_id) const;
  // Wakes every Claim; no announcement is waited for any more.
  void Close();

 private:
  struct FrameNode {
    std::string parent;
    std::string url;
  };
  struct Record {
    Announced last;
    int hops = 0;
    bool from_cache = false;
  };
  void announce(const json::Value& p);
  void announceSocket(const json::Value& p, const std::string& session);
  void dropPending(const std::string& devtools_id);
  std::string topURL(std::string frame_id) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::list<Announced> pending_;                  // announced, not yet claimed
  std::map<std::string, Record> requests_;        // by devtools_id, until Finish
  std::map<std::string, Announced> navigations_;  // by loader id
  std::map<std::string, FrameNode> frames_;       // by frame id
  std::map<std::string, std::string> session_targets_;  // session -> target (= its root frame) id
};

// The request's Manifest JSON for a request with `method` and `url` as the
// proxy received it (the announcement's are DevTools' spelling).
std::string ManifestJSON(const Announced& a, std::string_view method, std::string_view url);
// Chrome's HTTP cache key: "1/0/_dk_<top site> <frame site> <url>", "1/1/"
// for a request with a body.
std::string CacheKey(const Announced& a, std::string_view method, std::string_view url);

}  // namespace kestrova::chromium
