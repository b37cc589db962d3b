#include "cli/bridge/script_host.h"

#include <jsapi.h>
#include <js/Object.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/js/engine.h"
#include "base/json/json.h"
#include "cli/logging/log.h"
#include "cli/logging/text.h"

namespace kestrova::bridge {

namespace {

class KernelRunner : public Runner {
 public:
  explicit KernelRunner(kernel::Context ctx) : ctx_(std::move(ctx)) {}
  Result<kernel::Reply> Run(std::string_view data, kernel::Callback extra) override {
    return ctx_.RunJSON(data, std::move(extra));
  }
  std::optional<Result<kernel::Reply>> TryRun(std::string_view data, kernel::Callback& extra) override {
    return ctx_.TryRunJSON(data, extra);
  }

 private:
  kernel::Context ctx_;
};

}  // namespace

std::unique_ptr<Runner> NewKernelRunner(kernel::Context ctx) {
  return std::make_unique<KernelRunner>(std::move(ctx));
}

struct ScriptHost::Impl {
  js::Poster loop;
  Runner& runner;
  HostOptions opts;
  std::chrono::steady_clock::time_point start;  // loop thread only
  std::atomic<bool> installed{false};           // set on the loop thread by Install

  sync::TaskGroup workers;  // instructions that run off the loop
  // Used on the loop thread only; shared with the answer jobs.
  std::shared_ptr<js::LazyArrays> lazy = std::make_shared<js::LazyArrays>();

  // Instructions started and answered (their outcome handed to the script
  // and the reactions to it run). Shared with the answer jobs, which may
  // outlive a host whose loop would not stop.
  struct Ops {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t started = 0, answered = 0;  // guarded by mu
  };
  std::shared_ptr<Ops> ops = std::make_shared<Ops>();

  Impl(js::Poster l, Runner& r, HostOptions o) : loop(std::move(l)), runner(r), opts(std::move(o)) {}
};

namespace {

using Impl = ScriptHost::Impl;

Impl& implOf(const JS::CallArgs& args) { return *static_cast<Impl*>(js::FunctionData(args)); }

bool returnText(JSContext* cx, const JS::CallArgs& args, std::string_view text) {
  JSString* s = js::NewStringLossy(cx, text);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// Turns a conversion failure back into the exception it came from.
bool throwError(JSContext* cx, const Error& err) {
  JS_ReportErrorUTF8(cx, "%s", err.message().c_str());
  return false;
}

bool btoaNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Result<std::string> s = js::ToUTF8(cx, args.get(0));
  if (!s.ok()) return throwError(cx, s.error());
  return returnText(cx, args, json::Base64Encode(*s));
}

bool atobNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Result<std::string> s = js::ToUTF8(cx, args.get(0));
  if (!s.ok()) return throwError(cx, s.error());
  Result<std::string> bytes = json::Base64Decode(*s);
  if (!bytes.ok()) {
    args.rval().setUndefined();
    return true;
  }
  return returnText(cx, args, *bytes);
}

bool consoleLogNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Impl& h = implOf(args);
  Result<std::string> s = js::ToUTF8(cx, args.get(0));
  if (!s.ok()) return throwError(cx, s.error());
  // One call, one line with its prefix: the script's text can neither start
  // a line of its own (an event line on standard output, say) nor send the
  // terminal escape sequences.
  std::string line = h.opts.console_prefix + logging::EscapeControls(*s) + "\n";
  if (h.opts.write) {
    h.opts.write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  args.rval().setUndefined();
  return true;
}

bool performanceNowNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Impl& h = implOf(args);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - h.start)
                .count();
  args.rval().setNumber(static_cast<double>(us));
  return true;
}

bool isFunction(JS::HandleValue v) { return v.isObject() && JS::IsCallable(&v.toObject()); }

// Calls a kept function with one string argument, ignoring what it throws.
void callKept(JSContext* cx, uint64_t fn, uint64_t thisv, JSString* s) {
  JS::RootedValue f(cx, js::Kept(cx, fn));
  JS::RootedValue t(cx, thisv ? js::Kept(cx, thisv) : JS::UndefinedValue());
  if (!s) {
    JS_ClearPendingException(cx);
    return;
  }
  JS::RootedValue arg(cx, JS::StringValue(s));
  (void)js::Call(cx, t, f, JS::HandleValueArray(arg));
}

void callKept(JSContext* cx, uint64_t fn, uint64_t thisv, std::string_view text) {
  callKept(cx, fn, thisv, js::NewStringLossy(cx, text));
}

// Hands an instruction's outcome to the script: resolve or reject, then the
// reactions, then the answer counts.
void postAnswer(Impl& h, Result<kernel::Reply> reply, uint64_t resolve, uint64_t reject) {
  h.loop.Post([reply = std::move(reply), resolve, reject, ops = h.ops, handed = h.opts.handed,
               lazy = h.lazy](JSContext* cx) {
    if (reply.ok() && handed && reply->Shares(handed->text)) {
      callKept(cx, resolve, 0, lazy->NewString(cx, handed));
    } else if (reply.ok()) {
      callKept(cx, resolve, 0, reply->view());
    } else {
      callKept(cx, reject, 0, "run op: " + reply.error().message());
    }
    js::Release(cx, resolve);
    js::Release(cx, reject);
    // The reactions run before the answer counts: an instruction they
    // start is counted before this one is.
    js::RunPromiseJobs(cx);
    {
      std::lock_guard lk(ops->mu);
      ++ops->answered;
    }
    ops->cv.notify_all();
  });
}

bool opNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Impl& h = implOf(args);
  if (!isFunction(args.get(0)))
    return returnText(cx, args, "bad op: resolve argument is not a function");
  if (!isFunction(args.get(1)))
    return returnText(cx, args, "bad op: reject argument is not a function");
  std::string data;
  if (args.get(2).isString()) {
    Result<std::string> s = js::ToUTF8(cx, args.get(2));
    if (!s.ok()) return returnText(cx, args, "bad op: cannot export data argument: " + s.error().message());
    data = std::move(*s);
  } else if (!args.get(2).isNullOrUndefined()) {
    const char* type = args.get(2).isNumber()    ? "number"
                       : args.get(2).isBoolean() ? "boolean"
                       : args.get(2).isObject()  ? "object"
                                                 : "value";
    return returnText(cx, args,
                      std::string("bad op: cannot export data argument: cannot convert ") + type +
                          " to bytes");
  }

  uint64_t resolve = js::Keep(cx, args.get(0));
  uint64_t reject = js::Keep(cx, args.get(1));
  kernel::Callback extra;
  if (isFunction(args.get(3))) {
    // The subscription may outlive every job: keep its function and `this`
    // for as long as the loop runs.
    uint64_t fn = js::Keep(cx, args.get(3));
    uint64_t thisv = js::Keep(cx, args.thisv());
    js::Poster loop = h.loop;
    extra = [loop, fn, thisv](std::string_view msg) {
      // Queued inside the delivering step, so that the script sees the
      // messages in the order of their steps (publishers may deliver them on
      // threads of their own); the loop is woken once the step is over, so
      // that it finds the kernel's lock free for what the message makes it do.
      loop.Post([fn, thisv, m = std::string(msg)](JSContext* cx) { callKept(cx, fn, thisv, m); },
                false);
      if (!kernel::AfterStep([loop] { loop.Wake(); })) loop.Wake();
    };
  }

  {
    std::lock_guard lk(h.ops->mu);
    ++h.ops->started;
  }
  // An instruction that cannot block runs here; any other on a worker. Either
  // way its outcome reaches the script in a job of its own.
  if (std::optional<Result<kernel::Reply>> now = h.runner.TryRun(data, extra)) {
    postAnswer(h, std::move(*now), resolve, reject);
  } else {
    Impl* hp = &h;
    Error e = h.workers.Go([hp, data = std::move(data), extra = std::move(extra), resolve, reject]() mutable {
      postAnswer(*hp, hp->runner.Run(data, std::move(extra)), resolve, reject);
    });
    if (e) postAnswer(h, e, resolve, reject);
  }
  args.rval().setUndefined();
  return true;
}

JSObject* newObjectOn(JSContext* cx, JS::HandleObject on, const char* name) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  JS::RootedValue v(cx, JS::ObjectValue(*obj));
  if (!JS_DefineProperty(cx, on, name, v, JSPROP_ENUMERATE)) return nullptr;
  return obj;
}

}  // namespace

ScriptHost::ScriptHost(js::Poster loop, Runner& runner, HostOptions opts)
    : impl_(std::make_unique<Impl>(std::move(loop), runner, std::move(opts))) {}

ScriptHost::~ScriptHost() {
  // The host functions point at impl_: let the loop finish first. Its owner
  // stops it before letting the host go; the bound only guards against a
  // script that never returns.
  if (impl_->installed && !impl_->loop.Done().WaitFor(std::chrono::seconds(10)))
    logging::Error("script host released while its event loop still runs");
  impl_->workers.Wait();
}

Error ScriptHost::Install(JSContext* cx) {
  Impl* h = impl_.get();
  h->start = std::chrono::steady_clock::now();
  h->installed = true;
  JS::RootedObject global(cx, js::Global(cx));
  auto fail = [&](const char* what) {
    Error err = js::TakeException(cx);
    return Wrap(err, std::string("install ") + what);
  };
  if (h->opts.handed) {
    if (Error e = h->lazy->Install(cx)) return Wrap(e, "install JSON.parse");
  }
  if (!js::DefineFunction(cx, global, "btoa", btoaNative, 1, h)) return fail("btoa");
  if (!js::DefineFunction(cx, global, "atob", atobNative, 1, h)) return fail("atob");
  JS::RootedObject console(cx, newObjectOn(cx, global, "console"));
  if (!console || !js::DefineFunction(cx, console, "log", consoleLogNative, 1, h))
    return fail("console");
  JS::RootedObject performance(cx, newObjectOn(cx, global, "performance"));
  if (!performance || !js::DefineFunction(cx, performance, "now", performanceNowNative, 0, h))
    return fail("performance");
  JS::RootedObject kestrova(cx, newObjectOn(cx, global, "kestrova"));
  if (!kestrova || !js::DefineFunction(cx, kestrova, "__op", opNative, 4, h)) return fail("kestrova");
  JSString* env = js::NewStringLossy(cx, h->opts.env);
  if (!env) return fail("kestrova.env");
  JS::RootedValue envv(cx, JS::StringValue(env));
  if (!JS_DefineProperty(cx, kestrova, "env", envv, JSPROP_ENUMERATE)) return fail("kestrova.env");
  return {};
}

bool ScriptHost::WaitForOps(std::chrono::milliseconds timeout) {
  Impl::Ops& ops = *impl_->ops;
  std::unique_lock lk(ops.mu);
  return ops.cv.wait_for(lk, timeout, [&] { return ops.answered == ops.started; });
}

Error SetUpScript(js::EventLoop& loop, ScriptHost& host, std::string script, std::string prelude,
                  sync::Signal interrupt) {
  auto result = std::make_shared<sync::Queue<Error>>(1);
  auto reported = std::make_shared<sync::Signal>();
  bool posted = loop.Post([&host, script = std::move(script), prelude = std::move(prelude), result,
                           reported](JSContext* cx) {
    Error err = host.Install(cx);
    if (!err && !prelude.empty()) err = Wrap(js::RunScript(cx, prelude, "prelude"), "run prelude");
    if (!err) err = Wrap(js::RunScript(cx, script, ""), "run kernel script");
    result->TryPush(err);
    reported->Fire();
  });
  if (!posted) return Error::New("event loop terminated unexpectedly");
  if (sync::Signal::WaitAny({*reported, loop.Done(), interrupt}) == 2) {
    loop.Stop();
    sync::Signal::WaitAny({*reported, loop.Done()});
  }
  // The loop may end before it reaches the job.
  Error err = reported->Fired() ? result->Pop().value_or(Error())
                                : Error::New("event loop terminated unexpectedly");
  if (err && interrupt.Fired()) return Error::New("run kernel script: interrupted");
  // A script ended for its time or memory says why, not "uncatchable exception".
  if (err && loop.Faulted().Fired()) err = Wrap(loop.Fault(), "run kernel script");
  return err;
}

}  // namespace kestrova::bridge
