#include "chromium/session.h"

#include <openssl/base64.h>

#include <fcntl.h>

#include <limits>

#include "base/io/fd.h"
#include "base/timefmt/time.h"
#include "browserside/control.h"
#include "browserside/url.h"
#include "chromium/devtools.h"
#include "chromium/requests.h"

namespace kestrova::chromium {
namespace {

constexpr std::string_view kBinding = "__kestrovaOp";
constexpr auto kTargetReady = std::chrono::seconds(30);

std::string str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

bool webURL(std::string_view url) {
  for (std::string_view s : {"http://", "https://", "ws://", "wss://"}) {
    if (url.substr(0, s.size()) == s) return true;
  }
  return false;
}

// The width and height in a PNG's header, given as Base64.
std::pair<int64_t, int64_t> pngSize(std::string_view b64) {
  uint8_t head[24];
  size_t n = 0;
  if (b64.size() < 32 ||
      !EVP_DecodeBase64(head, &n, sizeof head, reinterpret_cast<const uint8_t*>(b64.data()), 32) ||
      n < 24) {
    return {0, 0};
  }
  auto be32 = [&](int at) {
    return (int64_t{head[at]} << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
  };
  return {be32(16), be32(20)};
}

// One cookie as DevTools reports it, in the form of cookie.* events.
std::string cookieData(const json::Value& c) {
  std::string domain = str(c, "domain");
  bool host_only = domain.empty() || domain[0] != '.';
  if (!host_only) domain.erase(0, 1);
  std::string same_site = str(c, "sameSite");
  for (char& ch : same_site) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool secure = c.value("secure", false);
  json::Writer w;
  w.BeginObject()
      .Key("domain").String(domain)
      .Key("expires").Double(c.value("expires", -1.0))
      .Key("host_only").Bool(host_only)
      .Key("http_only").Bool(c.value("httpOnly", false))
      .Key("name").String(str(c, "name"))
      .Key("path").String(str(c, "path"))
      .Key("same_site").String(same_site)
      .Key("secure").Bool(secure)
      .Key("url").String(std::string(secure ? "https://" : "http://") + domain + str(c, "path"))
      .Key("value").String(str(c, "value"))
      .EndObject();
  return w.Take();
}

// A cookie.set event's data as a DevTools cookie to set.
json::Value cookieParam(const json::Value& d) {
  json::Value c = {{"name", str(d, "name")}, {"value", str(d, "value")}, {"path", str(d, "path")},
                   {"secure", d.value("secure", false)}, {"httpOnly", d.value("http_only", false)}};
  std::string domain = str(d, "domain");
  if (d.value("host_only", true)) {
    c["url"] = std::string(d.value("secure", false) ? "https://" : "http://") + domain + str(d, "path");
  } else {
    c["domain"] = "." + domain;
  }
  std::string same_site = str(d, "same_site");
  if (!same_site.empty()) {
    same_site[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(same_site[0])));
    c["sameSite"] = same_site;
  }
  if (double expires = d.value("expires", -1.0); expires > 0) c["expires"] = expires;
  return c;
}

}  // namespace

std::string PageScriptSource(std::string_view binding, std::string_view script) {
  // Replies come back through a function that only the adapter knows the
  // name of (a symbol), so that a page cannot answer its own instructions.
  std::string prelude = R"JS((() => {
  if (globalThis.kestrova) return;
  const binding = BINDING;
  const pending = new Map();
  let next = 0;
  Object.defineProperty(globalThis, Symbol.for('kestrova.reply'), {
    value: (id, ok, text) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      try { (ok ? p.resolve : p.reject)(text); } catch (err) {}
    },
  });
  globalThis.kestrova = {
    env: 'browser',
    __op(resolve, reject, data, extra) {
      if (typeof resolve !== 'function') return 'bad op: resolve argument is not a function';
      if (typeof reject !== 'function') return 'bad op: reject argument is not a function';
      const send = globalThis[binding];
      if (typeof send !== 'function') return 'bad op: no connection to the tool';
      const id = ++next;
      pending.set(id, { resolve, reject });
      send(JSON.stringify({ id, data: String(data) }));
      return undefined;
    },
  };
})();
)JS";
  prelude.replace(prelude.find("BINDING"), 7, json::Quote(binding));
  return prelude + std::string(script);
}

Session::Session(SessionOptions opts)
    : opts_(std::move(opts)), events_(std::numeric_limits<size_t>::max()) {
  // Without its thread the session reports nothing of the pages; the
  // requests still go through the proxy.
  if (Error e = thread_.Start([this] { loop(); })) log("page events: " + e.message());
}

Session::~Session() {
  events_.Close();
  thread_.join();
}

void Session::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

void Session::OnEvent(const std::string& method, const json::Value& params, const std::string& session) {
  opts_.requests->OnEvent(method, params, session);
  // Bookkeeping only: the event thread is not waited for here.
  (void)events_.TryPush(Event{method, params, session, nullptr});
}

void Session::loop() {
  while (std::optional<Event> ev = events_.Pop()) {
    if (ev->job) {
      ev->job();
    } else {
      handle(*ev);
    }
  }
}

void Session::handle(const Event& ev) {
  const std::string& m = ev.method;
  const json::Value& p = ev.params;
  if (m == "Target.attachedToTarget") {
    attach(p);
  } else if (m == "Page.frameNavigated") {
    frameNavigated(p, ev.session);
  } else if (m == "Page.navigatedWithinDocument") {
    sameDocument(p, ev.session);
  } else if (m == "Page.loadEventFired") {
    loaded(ev.session);
  } else if (m == "Network.loadingFinished") {
    finished(p);
  } else if (m == "Network.loadingFailed" || m == "Network.webSocketClosed") {
    (void)opts_.requests->Finish(str(p, "requestId"));
  } else if (m == "Network.responseReceivedExtraInfo") {
    const json::Value headers = p.value("headers", json::Value::object());
    for (const auto& [name, value] : headers.items()) {
      if (name.size() == 10 && strncasecmp(name.c_str(), "set-cookie", 10) == 0) cookies_dirty_ = true;
    }
  } else if (m.rfind("DOMStorage.", 0) == 0) {
    storage(m, p);
  } else if (m == "Runtime.bindingCalled") {
    bindingCalled(p, ev.session);
  }
}

void Session::attach(const json::Value& p) {
  const json::Value& info = p.value("targetInfo", json::Value::object());
  std::string session = str(p, "sessionId");
  auto target = std::make_shared<Target>();
  target->id = str(info, "targetId");
  target->type = str(info, "type");
  {
    std::lock_guard lk(targets_mu_);
    targets_[session] = target;
    target_sessions_[target->id] = session;
  }
  DevTools& dt = *opts_.devtools;
  auto call = [&](std::string_view method, json::Value params = json::Value::object()) {
    Result<json::Value> r = dt.Call(method, params, session);
    if (!r.ok()) log(target->type + " " + target->id + ": " + r.error().message());
  };
  const bool frame = target->type == "page" || target->type == "iframe";
  const bool worker = target->type.find("worker") != std::string::npos;
  if (frame) {
    call("Page.enable");
    call("Page.setLifecycleEventsEnabled", {{"enabled", false}});
  }
  if (frame || worker) call("Network.enable");
  if (frame) {
    call("DOMStorage.enable");
    if (!opts_.script.empty()) {
      // Bindings reach the page only with the Runtime domain on.
      call("Runtime.enable");
      call("Runtime.addBinding", {{"name", kBinding}});
      call("Page.addScriptToEvaluateOnNewDocument",
           {{"source", PageScriptSource(kBinding, opts_.script)}, {"runImmediately", true}});
    }
  }
  if (frame || worker) {
    // Frames in renderers of their own and workers attach as they come, and
    // wait for the set-up above before they run.
    call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    call("Runtime.runIfWaitingForDebugger");
  } else {
    // Other targets (the browser's own user interface, say) may not answer
    // while the browser is busy: they are only let run.
    dt.Post("Runtime.runIfWaitingForDebugger", json::Value::object(), session);
  }
  {
    std::lock_guard lk(targets_mu_);
    target->ready = true;
  }
  targets_cv_.notify_all();
}

bool Session::isTopFrame(const std::string& session, const std::string& frame_id) {
  std::lock_guard lk(targets_mu_);
  auto it = targets_.find(session);
  // A page target's identifier is its top-level frame's.
  return it != targets_.end() && it->second->type == "page" && it->second->id == frame_id;
}

void Session::frameNavigated(const json::Value& p, const std::string& session) {
  const json::Value& frame = p.value("frame", json::Value::object());
  std::string frame_id = str(frame, "id");
  if (!isTopFrame(session, frame_id)) return;
  std::string url = str(frame, "url");
  Document doc;
  if (std::optional<Announced> nav = opts_.requests->Navigation(str(frame, "loaderId"))) {
    doc = Document{nav->kestrova_id, nav->method};
  } else {
    doc.method = "GET";  // a document that no request carried (about:blank)
  }
  documents_[frame_id] = doc;
  seedRan(url);
  // A load that failed commits Chromium's error page; the transition names
  // the URL the user asked for, so that a replay starts there too.
  std::string unreachable = str(frame, "unreachableUrl");
  json::Writer w;
  w.BeginObject();
  if (!unreachable.empty()) w.Key("is_error_page").Bool(true);
  w.Key("is_same_document").Bool(false)
      .Key("kestrova_request_id").String(doc.kestrova_id)
      .Key("method").String(doc.method)
      .Key("url").String(unreachable.empty() ? url : unreachable)
      .EndObject();
  send("page.transition", w.str());
  if (cookies_dirty_) reportCookies();
}

void Session::sameDocument(const json::Value& p, const std::string& session) {
  std::string frame_id = str(p, "frameId");
  if (!isTopFrame(session, frame_id)) return;
  // A same-document navigation has no request of its own: it names the
  // one that carried the document.
  const Document& doc = documents_[frame_id];
  json::Writer w;
  w.BeginObject()
      .Key("is_same_document").Bool(true)
      .Key("kestrova_request_id").String(doc.kestrova_id)
      .Key("method").String(doc.method.empty() ? "GET" : doc.method)
      .Key("url").String(str(p, "url"))
      .EndObject();
  send("page.transition", w.str());
}

void Session::loaded(const std::string& session) {
  std::string target_id;
  {
    std::lock_guard lk(targets_mu_);
    auto it = targets_.find(session);
    if (it == targets_.end() || it->second->type != "page") return;
    target_id = it->second->id;
  }
  reportCookies();
  Result<json::Value> shot = opts_.devtools->Call("Page.captureScreenshot", {{"format", "png"}}, session);
  if (!shot.ok()) {
    log("screenshot: " + shot.error().message());
    return;
  }
  std::string png = str(*shot, "data");
  auto [width, height] = pngSize(png);
  std::optional<Requests::FrameInfo> frame = opts_.requests->Frame(target_id);
  // When the load began and when its event came (epoch milliseconds), as
  // the page's performance.timing says: what a reader of the recording
  // wants to know of a load, and what benchmarks compare.
  Result<json::Value> timing = opts_.devtools->Call(
      "Runtime.evaluate",
      {{"expression", "[performance.timing.navigationStart, performance.timing.loadEventStart]"},
       {"returnByValue", true}},
      session);
  json::Value times = timing.ok() ? timing->value("result", json::Value::object()).value("value", json::Value())
                                  : json::Value();
  json::Writer w;
  w.BeginObject().Key("format").String("png").Key("height").Int(height);
  if (times.is_array() && times.size() == 2 && times[0].is_number() && times[1].is_number()) {
    w.Key("load_event_start").Int(times[1].get<int64_t>());
    w.Key("navigation_start").Int(times[0].get<int64_t>());
  }
  w.Key("url").String(frame ? frame->url : "").Key("width").Int(width).EndObject();
  send("screenshot.create", w.str(), png);
  if (!opts_.screenshot_dir.empty()) keepScreenshot(png);
}

void Session::keepScreenshot(std::string_view png_b64) {
  std::string png(png_b64.size(), '\0');
  size_t n = 0;
  if (!EVP_DecodeBase64(reinterpret_cast<uint8_t*>(png.data()), &n, png.size(),
                        reinterpret_cast<const uint8_t*>(png_b64.data()), png_b64.size())) {
    return;
  }
  png.resize(n);
  std::string path = opts_.screenshot_dir + "/" + std::to_string(++screenshots_) + ".png";
  Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok() || (*f)->Write(png) || (*f)->Close()) log("screenshot: cannot write " + path);
}

void Session::finished(const json::Value& p) {
  std::optional<Finished> f = opts_.requests->Finish(str(p, "requestId"));
  if (!f || !webURL(f->last.url)) return;
  json::Writer w;
  w.BeginObject()
      .Key("cache_key").String(CacheKey(f->last, f->last.method, f->last.url))
      .Key("kestrova_request_id").String(f->last.kestrova_id)
      .Key("method").String(f->last.method)
      .Key("url").String(f->last.url)
      .Key("was_cached").Bool(f->from_cache)
      .EndObject();
  send("url.load", w.str());
  if (cookies_dirty_) reportCookies();
}

void Session::storage(const std::string& method, const json::Value& p) {
  const json::Value& id = p.value("storageId", json::Value::object());
  if (!id.value("isLocalStorage", false)) return;
  json::Writer w;
  w.BeginObject();
  std::string_view type;
  if (method == "DOMStorage.domStorageItemAdded" || method == "DOMStorage.domStorageItemUpdated") {
    type = "localstorage.set";
    w.Key("key").String(str(p, "key"));
    w.Key("storage_key").String(str(id, "storageKey"));
    w.Key("value").String(str(p, "newValue"));
  } else if (method == "DOMStorage.domStorageItemRemoved") {
    type = "localstorage.remove";
    w.Key("key").String(str(p, "key"));
    w.Key("storage_key").String(str(id, "storageKey"));
  } else if (method == "DOMStorage.domStorageItemsCleared") {
    type = "localstorage.clear";
    w.Key("storage_key").String(str(id, "storageKey"));
  } else {
    return;
  }
  w.EndObject();
  send(type, w.str());
}

void Session::bindingCalled(const json::Value& p, const std::string& session) {
  if (str(p, "name") != kBinding) return;
  log("kernel call from the page: " + str(p, "payload").substr(0, 200));
  Result<json::Value> call = json::Parse(str(p, "payload"));
  if (!call.ok() || !call->is_object() || !(*call)["id"].is_number_integer()) return;
  int64_t id = (*call)["id"].get<int64_t>();
  std::string data = str(*call, "data");
  int64_t context = p.value("executionContextId", int64_t{0});
  auto reply = [this, id, context, session](bool ok, const std::string& text) {
    std::string expr = "globalThis[Symbol.for('kestrova.reply')](" + std::to_string(id) + ", " +
                       (ok ? "true" : "false") + ", " + json::Quote(text) + ")";
    // The page may have gone meanwhile; then nobody waits for the answer.
    opts_.devtools->Post("Runtime.evaluate", {{"expression", expr}, {"contextId", context}}, session);
  };
  // The tool may take its time: the event thread does not wait for it.
  Error started = sync::Go([this, data, reply] {
    Result<std::optional<json::Value>> r = opts_.control->Call("kernel", data);
    bool ok = r.ok();
    reply(ok, !ok ? r.error().message() : r->has_value() ? json::Encode(**r) : "");
  });
  if (started) reply(false, started.message());
}

void Session::reportCookies(bool report) {
  cookies_dirty_ = false;
  Result<json::Value> got = opts_.devtools->Call("Storage.getCookies");
  if (!got.ok()) return;
  std::map<std::string, std::string> now;
  for (const json::Value& c : got->value("cookies", json::Value::array())) {
    now[str(c, "name") + '\x1f' + str(c, "domain") + '\x1f' + str(c, "path")] = cookieData(c);
  }
  for (const auto& [key, data] : now) {
    auto it = cookies_.find(key);
    if (report && (it == cookies_.end() || it->second != data)) send("cookie.set", data);
  }
  for (const auto& [key, data] : cookies_) {
    if (report && !now.count(key)) send("cookie.delete", data);
  }
  cookies_ = std::move(now);
}

void Session::send(std::string_view type, std::string_view data_json, std::string_view attachment_b64) {
  if (Error e = opts_.control->SendEvent(type, data_json, attachment_b64)) log(e.message());
}

std::string Session::pageSession(const std::string& target_id, std::chrono::milliseconds limit) {
  std::unique_lock lk(targets_mu_);
  std::string session;
  targets_cv_.wait_for(lk, limit, [&] {
    auto it = target_sessions_.find(target_id);
    if (it == target_sessions_.end() || !targets_[it->second]->ready) return false;
    session = it->second;
    return true;
  });
  return session;
}

Error Session::applySeed(const std::string& session) {
  DevTools& dt = *opts_.devtools;
  // Local storage exists only for a document of its origin, so the seed's
  // final state per origin is written by a script that runs before the
  // first such document's own scripts (and is removed once it has run).
  std::map<std::string, std::map<std::string, std::string>> storage;  // storage key -> items
  for (const json::Value& ev : opts_.seed) {
    if (!ev.is_object() || !ev.contains("data") || !ev["data"].is_object()) continue;
    std::string type = str(ev, "type");
    const json::Value& d = ev["data"];
    if (type == "cookie.set" || type == "cookie.delete") {
      Result<json::Value> r =
          type == "cookie.set"
              ? dt.Call("Network.setCookie", cookieParam(d), session)
              : dt.Call("Network.deleteCookies",
                        {{"name", str(d, "name")}, {"domain", str(d, "domain")}, {"path", str(d, "path")}},
                        session);
      if (!r.ok()) return Wrap(r.error(), "seed " + type);
    } else if (type == "localstorage.set") {
      storage[str(d, "storage_key")][str(d, "key")] = str(d, "value");
    } else if (type == "localstorage.remove") {
      storage[str(d, "storage_key")].erase(str(d, "key"));
    } else if (type == "localstorage.clear") {
      storage[str(d, "storage_key")].clear();
    }
  }
  for (const auto& [key, items] : storage) {
    json::Value pairs = json::Value::object();
    for (const auto& [k, v] : items) pairs[k] = v;
    std::string source = "(() => { if (location.origin + '/' !== " + json::Quote(key) +
                         ") return; try { localStorage.clear(); for (const [k, v] of Object.entries(" +
                         json::Encode(pairs) + ")) localStorage.setItem(k, v); } catch (err) {} })();";
    Result<json::Value> r =
        dt.Call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, session);
    if (!r.ok()) return Wrap(r.error(), "seed local storage");
    std::lock_guard lk(seed_mu_);
    seed_scripts_[key] = {session, str(*r, "identifier")};
  }
  return {};
}

void Session::seedRan(const std::string& url) {
  std::pair<std::string, std::string> script;
  {
    std::lock_guard lk(seed_mu_);
    if (seed_scripts_.empty()) return;
    Result<browserside::Url> u = browserside::ParseUrl(url);
    if (!u.ok()) return;
    auto it = seed_scripts_.find(u->Origin() + "/");
    if (it == seed_scripts_.end()) return;
    script = it->second;
    seed_scripts_.erase(it);
  }
  opts_.devtools->Post("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", script.second}}, script.first);
}

Error Session::Start(const std::vector<std::string>& urls) {
  DevTools& dt = *opts_.devtools;
  Result<json::Value> r = dt.Call(
      "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (!r.ok()) return Wrap(r.error(), "attach");
  if (!opts_.download_dir.empty()) {
    (void)dt.Call("Browser.setDownloadBehavior",
                  {{"behavior", "allow"}, {"downloadPath", opts_.download_dir}});
  }
  r = dt.Call("Target.getTargets");
  if (!r.ok()) return Wrap(r.error(), "targets");
  std::string first;
  for (const json::Value& t : r->value("targetInfos", json::Value::array())) {
    if (str(t, "type") == "page") {
      first = str(t, "targetId");
      break;
    }
  }
  if (first.empty()) return Error::New("targets: the browser opened no page");
  std::string session = pageSession(first, kTargetReady);
  if (session.empty()) return Error::New("targets: the first page did not attach");
  if (Error e = applySeed(session)) return e;
  // What the seed set is the starting point, not a change.
  std::shared_ptr<sync::Signal> baseline = std::make_shared<sync::Signal>();
  (void)events_.TryPush(Event{"", {}, "", [this, baseline] {
    reportCookies(false);
    baseline->Fire();
  }});
  baseline->Wait();

  for (size_t i = 0; i < urls.size(); ++i) {
    std::string s = session;
    if (i > 0) {
      Result<json::Value> t = dt.Call("Target.createTarget", {{"url", "about:blank"}});
      if (!t.ok()) return Wrap(t.error(), "new tab");
      s = pageSession(str(*t, "targetId"), kTargetReady);
      if (s.empty()) return Error::New("new tab did not attach");
    }
    Result<json::Value> nav = dt.Call("Page.navigate", {{"url", urls[i]}}, s);
    if (!nav.ok()) return Wrap(nav.error(), "navigate " + urls[i]);
    if (std::string err = str(*nav, "errorText"); !err.empty()) log("navigate " + urls[i] + ": " + err);
  }
  return {};
}

void Session::Finish(bool told) {
  sync::Signal done;
  bool queued = events_.TryPush(Event{"", {}, "", [this, told, done] {
    reportCookies();
    if (told) send("finalize", "null");
    done.Fire();
  }});
  if (queued) done.Wait();
}

}  // namespace kestrova::chromium
