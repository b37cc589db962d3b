#include "chromium/requests.h"

#include "browserside/manifest.h"
#include "browserside/url.h"

namespace kestrova::chromium {
namespace {

std::string str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// "scheme://host[:port]" of a URL; "null" for one without an origin of its
// own (about:blank, data:) or that does not parse.
std::string originOf(std::string_view url) {
  Result<browserside::Url> u = browserside::ParseUrl(url);
  return u.ok() ? u->Origin() : "null";
}

std::string siteOf(std::string_view url) {
  Result<browserside::Url> u = browserside::ParseUrl(url);
  return u.ok() ? u->Site() : "null";
}

// The sites of the top-level frame and of the frame that makes the request.
std::pair<std::string, std::string> sites(const Announced& a, std::string_view url) {
  std::string top = siteOf(a.navigation && a.main_frame ? url : std::string_view(a.top_url));
  std::string frame = siteOf(a.navigation ? url : std::string_view(a.frame_url));
  return {top, frame};
}

}  // namespace

void Requests::OnEvent(const std::string& method, const json::Value& p, const std::string& session) {
  std::lock_guard lk(mu_);
  if (method == "Network.requestWillBeSent") {
    announce(p);
  } else if (method == "Network.webSocketCreated") {
    announceSocket(p, session);
  } else if (method == "Network.requestServedFromCache") {
    std::string id = str(p, "requestId");
    if (auto it = requests_.find(id); it != requests_.end()) it->second.from_cache = true;
    dropPending(id);
  } else if (method == "Network.responseReceived") {
    std::string id = str(p, "requestId");
    const json::Value& r = p.value("response", json::Value::object());
    if (flag(r, "fromDiskCache") || flag(r, "fromPrefetchCache") || flag(r, "fromServiceWorker")) {
      if (auto it = requests_.find(id); it != requests_.end()) it->second.from_cache = true;
      dropPending(id);
    }
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    dropPending(str(p, "requestId"));
  } else if (method == "Target.attachedToTarget") {
    const json::Value& info = p.value("targetInfo", json::Value::object());
    std::string target = str(info, "targetId");
    session_targets_[str(p, "sessionId")] = target;
    if (str(info, "type") == "page") frames_[target].url = str(info, "url");
  } else if (method == "Page.frameAttached") {
    frames_[str(p, "frameId")].parent = str(p, "parentFrameId");
  } else if (method == "Page.frameNavigated") {
    const json::Value& f = p.value("frame", json::Value::object());
    FrameNode& node = frames_[str(f, "id")];
    node.url = str(f, "url");
    if (std::string parent = str(f, "parentId"); !parent.empty()) node.parent = parent;
  } else if (method == "Page.navigatedWithinDocument") {
    frames_[str(p, "frameId")].url = str(p, "url");
  } else if (method == "Page.frameDetached") {
    // A frame that moves to a renderer of its own is "swapped", not gone.
    if (str(p, "reason") != "swap") frames_.erase(str(p, "frameId"));
  }
}

void Requests::announce(const json::Value& p) {
  const json::Value& req = p.value("request", json::Value::object());
  Announced a;
  a.devtools_id = str(p, "requestId");
  a.method = str(req, "method");
  a.url = str(req, "url");
  a.type = str(p, "type");
  a.navigation = a.type == "Document";
  if (auto h = req.find("headers"); h != req.end() && h->is_object()) a.page_headers = *h;

  Record& rec = requests_[a.devtools_id];
  const bool redirected = p.contains("redirectResponse");
  std::optional<std::string> first_initiator = rec.last.initiator_url;
  if (redirected) {
    ++rec.hops;
    dropPending(a.devtools_id);  // an earlier hop that a cache answered
  } else {
    rec = Record{};
  }
  a.kestrova_id = rec.hops == 0 ? a.devtools_id : a.devtools_id + "/" + std::to_string(rec.hops);

  std::string frame_id = str(p, "frameId");
  auto node = frames_.find(frame_id);
  std::string parent = node != frames_.end() ? node->second.parent : "";
  a.main_frame = parent.empty();
  if (a.navigation) {
    a.top_url = a.main_frame ? a.url : topURL(frame_id);
    a.frame_url = a.main_frame ? "" : frames_[parent].url;
    if (redirected) {
      a.initiator_url = first_initiator;
    } else if (str(p.value("initiator", json::Value::object()), "type") != "other") {
      a.initiator_url = a.main_frame ? (node != frames_.end() ? node->second.url : "") : a.frame_url;
    }
    navigations_[str(p, "loaderId")] = a;
  } else {
    a.frame_url = str(p, "documentURL");
    a.top_url = node != frames_.end() ? topURL(frame_id) : a.frame_url;
    a.initiator_url = a.frame_url;
  }
  rec.last = a;
  pending_.push_back(std::move(a));
  cv_.notify_all();
}

void Requests::announceSocket(const json::Value& p, const std::string& session) {
  Announced a;
  a.devtools_id = a.kestrova_id = str(p, "requestId");
  a.method = "GET";
  a.url = str(p, "url");
  a.type = "WebSocket";
  std::string frame_id = session_targets_.count(session) ? session_targets_[session] : "";
  auto node = frames_.find(frame_id);
  a.frame_url = node != frames_.end() ? node->second.url : "";
  a.top_url = node != frames_.end() ? topURL(frame_id) : a.frame_url;
  a.main_frame = node == frames_.end() || node->second.parent.empty();
  a.initiator_url = a.frame_url;
  requests_[a.devtools_id] = Record{a, 0, false};
  pending_.push_back(std::move(a));
  cv_.notify_all();
}

void Requests::dropPending(const std::string& devtools_id) {
  pending_.remove_if([&](const Announced& a) { return a.devtools_id == devtools_id; });
}

std::string Requests::topURL(std::string frame_id) const {
  std::string url;
  for (int depth = 0; depth < 64; ++depth) {  // a cycle would be a bookkeeping fault: stop
    auto it = frames_.find(frame_id);
    if (it == frames_.end()) break;
    url = it->second.url;
    if (it->second.parent.empty()) break;
    frame_id = it->second.parent;
  }
  return url;
}

std::optional<Announced> Requests::Claim(const std::string& method, const std::string& url,
                                         std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<Announced> got;
  cv_.wait_for(lk, limit, [&] {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->method == method && it->url == url) {
        got = std::move(*it);
        pending_.erase(it);
        return true;
      }
    }
    return closed_;
  });
  return got;
}

std::optional<Finished> Requests::Finish(const std::string& devtools_id) {
  std::lock_guard lk(mu_);
  auto it = requests_.find(devtools_id);
  if (it == requests_.end()) return std::nullopt;
  Finished f{std::move(it->second.last), it->second.from_cache};
  requests_.erase(it);
  dropPending(devtools_id);
  return f;
}

std::optional<Announced> Requests::Navigation(const std::string& loader_id) const {
  std::lock_guard lk(mu_);
  auto it = navigations_.find(loader_id);
  if (it == navigations_.end()) return std::nullopt;
  return it->second;
}

std::optional<Requests::FrameInfo> Requests::Frame(const std::string& frame_id) const {
  std::lock_guard lk(mu_);
  auto it = frames_.find(frame_id);
  if (it == frames_.end()) return std::nullopt;
  return FrameInfo{it->second.url, it->second.parent.empty()};
}

void Requests::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::string CacheKey(const Announced& a, std::string_view method, std::string_view url) {
  auto [top, frame] = sites(a, url);
  // A request with a body carries an upload identifier in Chrome's key.
  bool upload = method == "POST" || method == "PUT" || method == "PATCH";
  return std::string(upload ? "1/1/" : "1/0/") + "_dk_" + top + " " + frame + " " + std::string(url);
}

std::string ManifestJSON(const Announced& a, std::string_view method, std::string_view url) {
  browserside::ManifestFields m;
  m.url = url;
  m.method = method;
  std::tie(m.top_frame_site, m.frame_site) = sites(a, url);
  m.is_subframe_document_resource = a.navigation && !a.main_frame;
  m.is_main_frame_navigation = a.navigation && a.main_frame;
  m.extra_headers = a.page_headers;
  m.possibly_top_frame_origin = originOf(a.navigation && a.main_frame ? url : std::string_view(a.top_url));
  if (!m.is_main_frame_navigation) m.frame_origin = originOf(a.frame_url);
  if (a.initiator_url) m.initiator = originOf(*a.initiator_url);
  m.kestrova_request_id = a.kestrova_id;
  m.cache_key = CacheKey(a, method, url);
  return browserside::ManifestJSON(m);
}

}  // namespace kestrova::chromium
