#include "shell/browser.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/timefmt/time.h"
#include "shell/decode.h"
#include "shell/html.h"
#include "shell/page.h"

namespace kestrova::shell {
namespace {

constexpr int kMaxRedirects = 10;
// Iframes inside iframes are loaded to this depth and no further.
constexpr int kMaxFrameDepth = 3;

// A 1x1 PNG: the screenshot the stand-in takes of every page.
constexpr std::string_view kScreenshotPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t epochMillis() { return timefmt::Now().UnixNanos() / 1000000; }

// document.contentType: the MIME type without its parameters.
std::string mimeType(const Load& l) {
  std::string ct = l.response ? l.response->Get("Content-Type") : "";
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.pop_back();
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.erase(0, 1);
  std::transform(ct.begin(), ct.end(), ct.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ct.empty() ? "text/html" : ct;
}

bool isHTML(const Load& l) {
  if (!l.response) return false;
  std::string ct = l.response->Get("Content-Type");
  if (ct.empty()) return l.body.find("<html") != std::string::npos;
  return ct.find("text/html") != std::string::npos ||
         ct.find("application/xhtml") != std::string::npos;
}

// Work queue for one page's subresources. Items may add items (an iframe
// adds its own links); Run returns when the queue is empty and every
// worker is idle.
class LoadQueue {
 public:
  using Item = std::function<void(LoadQueue&)>;
  void Add(Item it) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(it));
    cv_.notify_one();
  }
  void Run(int workers) {
    std::vector<std::thread> ts;
    for (int i = 0; i < workers; ++i) ts.emplace_back([this] { work(); });
    for (auto& t : ts) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !items_.empty() || busy_ == 0; });
      if (items_.empty()) {
        cv_.notify_all();
        return;
      }
      Item it = std::move(items_.front());
      items_.pop_front();
      ++busy_;
      lk.unlock();
      it(*this);
      lk.lock();
      --busy_;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  int busy_ = 0;            // guarded by mu_
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Browser::Browser(BrowserOptions opts)
    : opts_(std::move(opts)), control_(opts_.control_socket, opts_.timeout) {
  if (!opts_.user_data_dir.empty()) {
    if (Error e = jar_.Load(opts_.user_data_dir + "/cookies.json")) logf("%s", e.message().c_str());
  }
  if (!opts_.results_path.empty()) {
    int fd = ::open(opts_.results_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      logf("open results %s: %s", opts_.results_path.c_str(), strerror(errno));
    }
    results_ = io::Fd(fd);
  }
}

Browser::~Browser() = default;

void Browser::logf(const char* fmt, ...) const {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // One write per line so that lines of concurrent loads do not interleave.
  std::string line = std::string("[standin] ") + buf + "\n";
  (void)io::WriteAllFd(2, line);
}

Error Browser::Init() {
  Result<std::optional<json::Value>> r = control_.Call("init_browser", "{}");
  if (!r.ok()) return Wrap(r.error(), "init_browser");
  if (!r->has_value() || !(*r)->is_object()) return Error::New("init_browser: no result");
  const json::Value& res = **r;
  if (auto it = res.find("script"); it != res.end() && it->is_string()) script_ = *it;
  // Cookies that a cut recording carries over from before its window.
  if (auto it = res.find("seed"); it != res.end() && it->is_array()) {
    for (const json::Value& ev : *it) {
      if (!ev.is_object() || ev.value("type", "") != "cookie.set") continue;
      auto d = ev.find("data");
      if (d == ev.end() || !d->is_object()) continue;
      Cookie c;
      c.name = d->value("name", "");
      c.value = d->value("value", "");
      c.domain = d->value("domain", "");
      c.path = d->value("path", "/");
      c.host_only = d->value("host_only", true);
      c.secure = d->value("secure", false);
      c.http_only = d->value("http_only", false);
      c.same_site = d->value("same_site", "");
      if (!c.name.empty() && !c.domain.empty()) jar_.Put(c);
    }
  }
  if (opts_.verbose) logf("initialised: script %zu bytes", script_.size());
  return {};
}

bool Browser::Sleep(std::chrono::milliseconds d) const { return !stop_.WaitFor(d); }

void Browser::Abort() {
  if (!stop_.Fire()) return;
  std::lock_guard lk(mu_);
  for (net::Conn* c : open_) (void)c->Close();
}

void Browser::Visit(const std::string& url) {
  Result<browserside::Url> u = browserside::ParseUrl(url);
  if (!u.ok()) {
    Load l;
    l.spec.url.path = url;
    l.err = u.error();
    logf("visit: %s", u.error().message().c_str());
    writeResult(l);
    return;
  }
  RequestSpec nav;
  nav.url = *u;
  nav.user_activated = true;
  navigate(std::move(nav));
}

void Browser::Post(const std::string& url, const std::string& body, const std::string& content_type) {
  Result<browserside::Url> u = current_ ? browserside::ResolveUrl(*current_, url) : browserside::ParseUrl(url);
  if (!u.ok()) {
    Load l;
    l.spec.method = "POST";
    l.spec.url.path = url;
    l.err = u.error();
    writeResult(l);
    return;
  }
  RequestSpec nav;
  nav.method = "POST";
  nav.url = *u;
  nav.initiator = current_;
  nav.user_activated = true;
  nav.body = body;
  nav.content_type = content_type;
  navigate(std::move(nav));
}

void Browser::navigate(RequestSpec nav) {
  if (aborted()) return;
  PageTiming timing;
  timing.navigation_start = epochMillis();
  std::vector<Load> hops = fetch(std::move(nav));
  timing.dom_loading = epochMillis();
  const Load& last = hops.back();
  if (!last.response) return;
  current_ = last.spec.url;
  // The navigation commits with its final response: the page transition
  // names the request that carried it.
  json::Writer w;
  w.BeginObject()
      .Key("is_same_document").Bool(false)
      .Key("kestrova_request_id").String(last.request_id)
      .Key("method").String(last.spec.method)
      .Key("url").String(last.spec.url.String())
      .EndObject();
  if (Error e = sendEvent("page.transition", w.str())) logf("page.transition: %s", e.message().c_str());
  for (const Load& l : hops) afterLoad(l);
  std::unique_ptr<PageScript> page = startScript(hops, timing);
  if (isHTML(last)) loadSubresources(last.spec.url, last);
  if (!page || aborted()) return;
  timing.dom_complete = epochMillis();
  // The listeners read performance.timing while the event runs; Chrome
  // would still show loadEventEnd as 0 then, the stand-in gives the whole
  // load at once.
  timing.load_event_start = timing.load_event_end = epochMillis();
  // Waiting for the listeners' reports keeps them ahead of whatever the
  // scenario does next, the browser's exit included.
  if (Error e = page->FireLoad(timing, opts_.timeout); e && opts_.verbose) {
    logf("page script %s: %s", last.spec.url.String().c_str(), e.message().c_str());
  }
}

std::unique_ptr<PageScript> Browser::startScript(const std::vector<Load>& hops, PageTiming& timing) {
  if (script_.empty()) return nullptr;
  const Load& doc = hops.back();
  PageFacts f;
  f.url = doc.spec.url;
  f.referrer = Referrer(doc.spec);
  f.content_type = mimeType(doc);
  if (isHTML(doc)) f.doc = ScanDocument(doc.body);
  f.redirects = static_cast<int>(hops.size()) - 1;
  timing.dom_interactive = epochMillis();
  f.timing = timing;
  std::function<void(std::string_view)> console;
  if (opts_.verbose) console = [](std::string_view line) { (void)io::WriteAllFd(2, line); };
  Result<std::unique_ptr<PageScript>> page = PageScript::Start(
      script_, f, [this](std::string_view ins) { return control_.Call("kernel", ins); },
      std::move(console));
  if (!page.ok()) {
    if (opts_.verbose) logf("page script %s: %s", f.url.String().c_str(), page.error().message().c_str());
    return nullptr;
  }
  // The script ran as the document finished parsing; DOMContentLoaded
  // follows it.
  timing.dom_content_loaded_start = timing.dom_content_loaded_end = epochMillis();
  return std::move(*page);
}

void Browser::loadSubresources(const browserside::Url& top, const Load& doc) {
  LoadQueue q;
  std::function<void(LoadQueue&, const Load&, int)> addLinks;
  addLinks = [&, this](LoadQueue& queue, const Load& page, int depth) {
    std::set<std::string> seen;
    for (const Subresource& s : FindSubresources(page.body)) {
      Result<browserside::Url> u = browserside::ResolveUrl(page.spec.url, s.ref);
      if (!u.ok()) continue;
      if (!seen.insert(std::string(DestinationName(s.dest)) + " " + u->String()).second) continue;
      if (s.dest == Destination::kIframe && depth >= kMaxFrameDepth) continue;
      RequestSpec spec;
      spec.url = *u;
      spec.dest = s.dest;
      spec.initiator = page.spec.url;
      spec.top = top;
      queue.Add([this, spec, depth, &addLinks](LoadQueue& qq) {
        if (aborted()) return;
        std::vector<Load> hops = fetch(spec);
        for (const Load& l : hops) afterLoad(l);
        if (spec.dest == Destination::kIframe && isHTML(hops.back())) {
          addLinks(qq, hops.back(), depth + 1);
        }
      });
    }
  };
  addLinks(q, doc, 0);
  q.Run(std::max(1, opts_.parallel));
}

std::vector<Load> Browser::fetch(RequestSpec spec) {
  std::vector<Load> hops;
  for (int i = 0;; ++i) {
    hops.push_back(loadOnce(spec));
    const Load& l = hops.back();
    if (!l.response || !isRedirect(l.response->status) || i == kMaxRedirects || aborted()) break;
    std::string loc = l.response->Get("Location");
    if (loc.empty()) break;
    Result<browserside::Url> next = browserside::ResolveUrl(spec.url, loc);
    if (!next.ok()) break;
    int st = l.response->status;
    if (st == 303 || ((st == 301 || st == 302) && spec.method == "POST")) {
      spec.method = "GET";
      spec.body.clear();
      spec.content_type.clear();
    }
    spec.url = *next;
  }
  return hops;
}

Load Browser::loadOnce(const RequestSpec& spec) {
  Load l;
  l.spec = spec;
  l.request_id = browserside::NewID("req");
  if (aborted()) {
    l.err = Error::New("aborted");
    writeResult(l);
    return l;
  }
  std::string manifest = ManifestJSON(spec, l.request_id);
  Result<std::optional<json::Value>> r =
      control_.Call("stream", "{\"manifest\":" + manifest + "}");
  if (!r.ok()) {
    l.err = Wrap(r.error(), "stream");
  } else if (!r->has_value()) {
    l.err = Error::New("stream: declined");
  } else {
    const json::Value& res = **r;
    std::string path;
    if (res.is_object()) {
      path = res.value("socket_path", "");
      if (auto ex = res.find("exchange"); ex != res.end() && ex->is_object()) {
        l.exchange_id = ex->value("exchange_id", "");
      }
    }
    l.err = path.empty() ? Error::New("stream: reply without socket_path") : exchange(l, path);
  }
  if (l.err && opts_.verbose) logf("%s %s: %s", spec.method.c_str(), spec.url.String().c_str(),
                                  l.err.message().c_str());
  writeResult(l);
  return l;
}

Error Browser::exchange(Load& l, const std::string& socket_path) {
  Result<std::unique_ptr<net::Conn>> dialed = net::DialUnix(socket_path);
  if (!dialed.ok()) return Wrap(dialed.error(), "data socket");
  std::unique_ptr<net::Conn> conn = std::move(*dialed);
  browserside::SetTimeouts(*conn, opts_.timeout);
  {
    std::lock_guard lk(mu_);
    if (aborted()) return Error::New("aborted");
    open_.insert(conn.get());
  }
  struct Unregister {
    Browser* b;
    net::Conn* c;
    ~Unregister() {
      std::lock_guard lk(b->mu_);
      b->open_.erase(c);
    }
  } unregister{this, conn.get()};

  const RequestSpec& s = l.spec;
  std::string cookie = jar_.HeaderFor(s.url, SendsSameSiteCookies(s));
  std::string req = FormatRequest(s.method, s.url.path, RequestHeaders(s, cookie), s.body);
  // The request goes out whole and our sending side stays open: its end
  // would close the upstream side before the response is through.
  if (Error e = conn->Write(req)) return Wrap(e, "write request");
  Result<Response> res = ReadResponse(*conn, s.method);
  (void)conn->Close();
  if (!res.ok()) return Wrap(res.error(), "read response");
  l.response = std::move(*res);

  for (const std::string& sc : l.response->GetAll("Set-Cookie")) {
    std::optional<Cookie> c = ParseSetCookie(s.url, sc);
    if (!c) continue;
    jar_.Put(*c);
    json::Writer w;
    w.BeginObject()
        .Key("domain").String(c->domain)
        .Key("host_only").Bool(c->host_only)
        .Key("http_only").Bool(c->http_only)
        .Key("name").String(c->name)
        .Key("path").String(c->path)
        .Key("same_site").String(c->same_site)
        .Key("secure").Bool(c->secure)
        .Key("url").String(s.url.String())
        .Key("value").String(c->value)
        .EndObject();
    if (Error e = sendEvent(c->expired ? "cookie.delete" : "cookie.set", w.str())) {
      logf("cookie event: %s", e.message().c_str());
    }
  }
  if (!opts_.user_data_dir.empty() && !l.response->GetAll("Set-Cookie").empty()) {
    std::lock_guard lk(file_mu_);
    if (Error e = jar_.Save(opts_.user_data_dir + "/cookies.json")) logf("%s", e.message().c_str());
  }

  Decoded d = DecodeContent(l.response->Get("Content-Encoding"), l.response->body);
  l.body = std::move(d.body);
  if (l.response->body_err) return Wrap(l.response->body_err, "read body");
  if (d.err) return Wrap(d.err, "decode body");
  return {};
}

void Browser::afterLoad(const Load& l) {
  if (!l.response) return;
  json::Writer w;
  w.BeginObject()
      .Key("cache_key").String(CacheKey(l.spec))
      .Key("kestrova_request_id").String(l.request_id)
      .Key("method").String(l.spec.method)
      .Key("url").String(l.spec.url.String())
      .Key("was_cached").Bool(false)
      .EndObject();
  if (Error e = sendEvent("url.load", w.str())) logf("url.load: %s", e.message().c_str());
}

Error Browser::sendEvent(std::string_view type, std::string_view data_json,
                         std::string_view attachment_b64) {
  return control_.SendEvent(type, data_json, attachment_b64);
}

Error Browser::SendEvent(json::Value event) {
  if (!event.is_object()) return Error::New("event: not an object");
  if (!event.contains("event_id")) event["event_id"] = browserside::NewID("ev");
  if (!event.contains("time")) event["time"] = timefmt::FormatRFC3339Nano(timefmt::Now());
  if (!event.contains("data")) event["data"] = nullptr;
  Result<std::optional<json::Value>> r = control_.Call("event", json::Encode(event));
  return r.ok() ? Error() : Wrap(r.error(), "event");
}

Error Browser::Screenshot() {
  json::Writer w;
  w.BeginObject()
      .Key("format").String("png")
      .Key("height").Int(1)
      .Key("url").String(current_ ? current_->String() : "about:blank")
      .Key("width").Int(1)
      .EndObject();
  return sendEvent("screenshot.create", w.str(), kScreenshotPNG);
}

Error Browser::Finalize() { return sendEvent("finalize", "null"); }

Result<std::optional<json::Value>> Browser::Kernel(const json::Value& instruction) {
  Result<std::optional<json::Value>> r = control_.Call("kernel", json::Encode(instruction));
  if (!r.ok()) return Wrap(r.error(), "kernel");
  return r;
}

void Browser::writeResult(const Load& l) {
  if (!results_.valid()) return;
  json::Writer w;
  w.BeginObject();
  w.Key("url").String(l.spec.url.host.empty() ? l.spec.url.path : l.spec.url.String());
  w.Key("method").String(l.spec.method);
  w.Key("destination").String(DestinationName(l.spec.dest));
  w.Key("kestrova_request_id").String(l.request_id);
  w.Key("exchange_id").String(l.exchange_id);
  w.Key("status").Int(l.response ? l.response->status : 0);
  w.Key("headers").BeginArray();
  if (l.response) {
    for (const Header& h : l.response->headers) w.String(h.name);
  }
  w.EndArray();
  w.Key("content_encoding").String(l.response ? l.response->Get("Content-Encoding") : "");
  w.Key("body_size").Int(static_cast<int64_t>(l.body.size()));
  w.Key("body_sha256").String(l.response ? Sha256Hex(l.body) : "");
  w.Key("error").String(l.err ? l.err.message() : "");
  w.EndObject();
  std::string line = w.Take() + "\n";
  std::lock_guard lk(file_mu_);
  if (Error e = io::WriteAllFd(results_.get(), line)) logf("results: %s", e.message().c_str());
}

}  // namespace kestrova::shell
