#include "shell/page.h"

#include <thread>

#include "base/js/engine.h"
#include "base/js/loop.h"
#include "base/sync/sync.h"
#include "cli/bridge/script_host.h"
#include "shell/request.h"

namespace kestrova::shell {
namespace {

// Content Shell's default window, on a common laptop screen.
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
constexpr int kScreenWidth = 1440;
constexpr int kScreenHeight = 900;
constexpr int kMenuBarHeight = 25;  // macOS keeps it out of availHeight
constexpr int kBodyMargin = 8;      // the UA style sheet's body margin

// Builds the page's globals from the facts that pagePrelude hands it. Runs
// after the host's globals (console, performance, kestrova) and before the
// page's script; the window is the global object itself, as in a browser.
constexpr std::string_view kPrelude = R"JS(
  'use strict';
  const g = globalThis;

  // A minimal EventTarget: listeners in the order added, each once,
  // {once: true} honoured, then the on<type> property.
  function makeTarget(obj) {
    const byType = new Map();
    obj.addEventListener = (type, fn, options) => {
      if (typeof fn !== 'function' && !(fn && typeof fn.handleEvent === 'function')) return;
      const list = byType.get(String(type)) || [];
      if (list.some((l) => l.fn === fn)) return;
      list.push({ fn, once: Boolean(options && options.once) });
      byType.set(String(type), list);
    };
    obj.removeEventListener = (type, fn) => {
      const list = byType.get(String(type)) || [];
      const i = list.findIndex((l) => l.fn === fn);
      if (i >= 0) list.splice(i, 1);
    };
    obj.dispatchEvent = (event) => {
      const list = (byType.get(event.type) || []).slice();
      const calls = list.map((l) => l.fn);
      for (const l of list) if (l.once) obj.removeEventListener(event.type, l.fn);
      const handler = obj[`on${event.type}`];
      if (typeof handler === 'function') calls.push(handler);
      for (const fn of calls) {
        // A listener's exception is reported and the next one still runs.
        try {
          if (typeof fn === 'function') {
            fn.call(obj, event);
          } else {
            fn.handleEvent(event);
          }
        } catch (err) {
          console.log(`Uncaught ${err}`);
        }
      }
      return true;
    };
    return obj.dispatchEvent;
  }

  const items = (n) => Array.from({ length: n }, () => ({}));
  const location = Object.assign({}, page.location, {
    toString() { return this.href; },
  });
  const document = Object.assign({}, page.document, {
    URL: page.location.href,
    location,
    defaultView: g,
    hidden: false,
    documentElement: Object.assign({ tagName: 'HTML' }, page.documentElement),
    body: page.body ? Object.assign({ tagName: 'BODY' }, page.body) : null,
    forms: items(page.counts.forms),
    links: items(page.counts.links),
    images: items(page.counts.images),
    scripts: items(page.counts.scripts),
    styleSheets: items(page.counts.styleSheets),
  });
  makeTarget(document);

  Object.assign(g, page.window, {
    window: g, self: g, top: g, parent: g, frames: g,
    origin: page.location.origin,
    location,
    document,
    screen: Object.assign({}, page.screen),
    navigator: Object.assign({}, page.navigator),
  });
  const dispatch = makeTarget(g);

  // Added to the host's performance object, whose now() stays.
  const timing = Object.assign({}, page.timing);
  performance.timing = timing;
  performance.navigation = Object.assign({}, page.navigation);

  // What the loader calls once the page and everything it links are in.
  // Kept under a symbol, out of the page's way.
  Object.defineProperty(g, Symbol.for('kestrova.page'), {
    value: Object.freeze({
      load(now) {
        Object.assign(timing, now);
        document.readyState = 'complete';
        dispatch({
          type: 'load', target: document, currentTarget: g, timeStamp: performance.now(),
          bubbles: false, cancelable: false, isTrusted: true,
          preventDefault() {}, stopPropagation() {}, stopImmediatePropagation() {},
        });
      },
    }),
  });
)JS";

json::Value timingJSON(const PageTiming& t) {
  return {
      {"navigationStart", t.navigation_start},
      {"domLoading", t.dom_loading},
      {"domInteractive", t.dom_interactive},
      {"domContentLoadedEventStart", t.dom_content_loaded_start},
      {"domContentLoadedEventEnd", t.dom_content_loaded_end},
      {"domComplete", t.dom_complete},
      {"loadEventStart", t.load_event_start},
      {"loadEventEnd", t.load_event_end},
  };
}

json::Value locationJSON(const browserside::Url& u) {
  std::string hostname = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  std::string host = u.HostPort();
  std::string port = host.size() > hostname.size() ? host.substr(hostname.size() + 1) : "";
  size_t q = u.path.find('?');
  // Like a browser, an empty query shows as no search at all.
  std::string search = q == std::string::npos || q + 1 == u.path.size() ? "" : u.path.substr(q);
  return {
      {"href", u.String()},        {"protocol", u.scheme + ":"}, {"host", host},
      {"hostname", hostname},      {"port", port},               {"pathname", u.PathOnly()},
      {"search", search},          {"hash", ""},                 {"origin", u.Origin()},
  };
}

// The globals' source: a script that sets them up from `f` and keeps, out
// of the page's sight, the function that FireLoad calls.
std::string pagePrelude(const PageFacts& f) {
  const int body_width = kWindowWidth - 2 * kBodyMargin;
  const int body_height = kWindowHeight - 2 * kBodyMargin;
  unsigned cores = std::thread::hardware_concurrency();
  json::Value page = {
      {"location", locationJSON(f.url)},
      {"document",
       {
           {"title", f.doc.title},
           {"readyState", "interactive"},
           {"characterSet", "UTF-8"},
           {"contentType", f.content_type},
           {"referrer", f.referrer},
           {"documentURI", f.url.String()},
           {"compatMode", "CSS1Compat"},
           {"designMode", "off"},
           {"visibilityState", "visible"},
           {"dir", ""},
       }},
      {"documentElement",
       {{"lang", f.doc.lang},
        {"clientWidth", kWindowWidth},
        {"clientHeight", kWindowHeight},
        {"scrollWidth", kWindowWidth},
        {"scrollHeight", kWindowHeight}}},
      {"body",
       {{"clientWidth", body_width},
        {"clientHeight", body_height},
        {"scrollWidth", body_width},
        {"scrollHeight", body_height}}},
      {"window",
       {{"innerWidth", kWindowWidth},
        {"innerHeight", kWindowHeight},
        {"outerWidth", kWindowWidth},
        {"outerHeight", kWindowHeight},
        {"screenX", 0},
        {"screenY", 0},
        {"devicePixelRatio", 1}}},
      {"screen",
       {{"width", kScreenWidth},
        {"height", kScreenHeight},
        {"availWidth", kScreenWidth},
        {"availHeight", kScreenHeight - kMenuBarHeight},
        {"colorDepth", 24},
        {"pixelDepth", 24}}},
      {"navigator",
       {{"userAgent", kUserAgent},
        {"language", "en-US"},
        {"languages", {"en-US", "en"}},
        {"platform", "MacIntel"},
        {"cookieEnabled", true},
        {"onLine", true},
        {"hardwareConcurrency", cores ? cores : 1},
        {"maxTouchPoints", 0}}},
      {"timing", timingJSON(f.timing)},
      {"navigation", {{"type", 0}, {"redirectCount", f.redirects}}},
      {"counts",
       {{"forms", f.doc.forms},
        {"links", f.doc.links},
        {"images", f.doc.images},
        {"scripts", f.doc.scripts},
        {"styleSheets", f.doc.style_sheets}}},
  };
  // JSON text is a JavaScript expression (U+2028 and U+2029 come escaped).
  return "(function (page) {" + std::string(kPrelude) + "})(" + json::Encode(page) + ");\n";
}

}  // namespace

// The script's kernel instructions, sent to the tool one control message
// each. The tool gives browsers no subscriptions, so `extra` goes unused.
struct PageScript::Kernel : bridge::Runner {
  explicit Kernel(KernelCall c) : call(std::move(c)) {}
  Result<kernel::Reply> Run(std::string_view data, kernel::Callback) override {
    // The instruction travels as the message's data, so it must be JSON.
    if (!json::Valid(data)) return Error::New("decode instruction: not JSON");
    Result<std::optional<json::Value>> r = call(data);
    if (!r.ok()) return r.error();
    if (!r->has_value()) return Error::New("kernel: no reply");
    return kernel::Reply(json::Encode(**r));
  }
  const KernelCall call;
};

PageScript::PageScript() = default;

PageScript::~PageScript() {
  if (loop_) loop_->Stop();
  host_.reset();  // waits for the loop thread to let go, then for the workers
  loop_.reset();
}

Result<std::unique_ptr<PageScript>> PageScript::Start(std::string script, const PageFacts& facts,
                                                      KernelCall kernel,
                                                      std::function<void(std::string_view)> log) {
  std::unique_ptr<PageScript> p(new PageScript);
  p->kernel_ = std::make_unique<Kernel>(std::move(kernel));
  Result<std::unique_ptr<js::EventLoop>> loop = js::EventLoop::Start();
  if (!loop.ok()) return Wrap(loop.error(), "start event loop");
  p->loop_ = std::move(*loop);
  bridge::HostOptions opts;
  opts.env = "browser";
  opts.console_prefix = "[browser] ";
  // The host writes to standard output when given no writer, and a
  // browser's console does not belong there.
  opts.write = log ? std::move(log) : [](std::string_view) {};
  p->host_ = std::make_unique<bridge::ScriptHost>(p->loop_->poster(), *p->kernel_, std::move(opts));
  if (Error e = bridge::SetUpScript(*p->loop_, *p->host_, std::move(script), pagePrelude(facts))) {
    return e;
  }
  return p;
}

Error PageScript::FireLoad(const PageTiming& timing, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  // Runs `call` on the loop; the error of the script, or of a loop that
  // ended or is still busy when the time is up.
  auto run = [&](std::string call) -> Error {
    auto result = std::make_shared<sync::Queue<Error>>(1);
    sync::Signal ran;
    bool posted = loop_->Post([call = std::move(call), result, ran](JSContext* cx) {
      result->TryPush(js::RunScript(cx, call, "load"));
      js::RunPromiseJobs(cx);  // instructions the listeners start a tick later count too
      ran.Fire();
    });
    if (!posted) return Error::New("event loop ended");
    if (sync::Signal::WaitAny({ran, loop_->Done()}, left()) != 0 && !ran.Fired()) {
      return Error::New(loop_->Done().Fired() ? "event loop ended" : "listeners still running");
    }
    return result->Pop().value_or(Error());
  };

  Error err = run("globalThis[Symbol.for('kestrova.page')].load(" +
                  json::Encode(timingJSON(timing)) + ");");
  // An answer may start another instruction (a report sent once an earlier
  // one is through); an instruction counts as answered only once the
  // reactions to its answer have run, so this waits for those too.
  if (err) return Wrap(err, "load event");
  if (!host_->WaitForOps(left())) return Error::New("load event: kernel instructions unanswered");
  return {};
}

}  // namespace kestrova::shell
