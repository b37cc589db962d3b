#include "base/js/loop.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Array.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/SourceText.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/js/engine.h"
#include "base/js/loop_internal.h"

namespace kestrova::js {

namespace internal {

// Shared by the EventLoop, every Poster and the loop thread.
struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;  // guarded by mu
  bool stopped = false;  // guarded by mu; no job runs once set
  // Set once stopped: a script still running is ended at its next check.
  std::atomic<bool> interrupt{false};
  JSContext* cx = nullptr;  // guarded by mu; while the context lives
  sync::Signal done;     // the engine has been released
  Limits limits;         // set before the thread starts
  // The bound of one job now: limits.job_time, grown by SetJobTimeLimit.
  std::atomic<int64_t> job_time_ns{0};
  Error fault;           // guarded by mu; the first fault
  sync::Signal faulted;  // fired once `fault` is set
  std::thread thread;    // joined by ~EventLoop
};

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;

// The engine must be initialised once per process, and shut down before the
// library's static destructors run: they fail on locks that its helper
// threads still hold. Shutting down is only allowed once every context is
// gone, so loops still running at exit are stopped and waited for first.
std::mutex gLoopsMu;
int gLiveContexts = 0;  // guarded by gLoopsMu
std::condition_variable gLoopsCv;
std::vector<std::weak_ptr<internal::LoopState>> gLoops;  // guarded by gLoopsMu

void shutdownEngine() {
  std::vector<std::shared_ptr<internal::LoopState>> live;
  {
    std::lock_guard lk(gLoopsMu);
    for (auto& w : gLoops)
      if (auto s = w.lock()) live.push_back(s);
  }
  for (auto& s : live) {
    std::lock_guard lk(s->mu);
    s->stopped = true;
    s->cv.notify_all();
  }
  std::unique_lock lk(gLoopsMu);
  // A loop stuck in a script never releases its context; leave the engine
  // up then rather than pull it from under that thread.
  if (gLoopsCv.wait_for(lk, std::chrono::seconds(2), [] { return gLiveContexts == 0; })) {
    JS_ShutDown();
  }
}

Error initEngine() {
  static Error err = [] {
    if (!JS_Init()) return Error::New("initialise javascript engine");
    std::atexit(shutdownEngine);
    return Error();
  }();
  return err;
}

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// setTimeout/setInterval timers; touched only on the loop thread.
struct Timer {
  Clock::time_point due;
  Clock::duration interval{};  // zero for a one-shot timer
  bool repeat = false;
  uint64_t fn = 0;    // kept function
  uint64_t args = 0;  // kept array of extra arguments
};

}  // namespace

// The loop thread's engine-side state, reachable from the context.
struct internal::ThreadData {
  JSContext* cx = nullptr;
  internal::LoopState* state = nullptr;
  const std::atomic<bool>* interrupt = nullptr;
  // The running job: its number (counting up) and since when it runs (0:
  // none), for the watchdog; the job the watchdog found over its time.
  std::atomic<uint64_t> job{0};
  std::atomic<int64_t> job_since_ns{0};
  std::atomic<uint64_t> overran{0};
  std::map<uint64_t, std::unique_ptr<JS::PersistentRootedValue>> kept;
  uint64_t next_kept = 1;
  std::map<uint32_t, Timer> timers;
  uint32_t next_timer = 1;
};

internal::ThreadData* internal::Data(JSContext* cx) {
  return static_cast<internal::ThreadData*>(JS_GetContextPrivate(cx));
}

uint64_t Keep(JSContext* cx, JS::HandleValue v) {
  auto* d = internal::Data(cx);
  uint64_t id = d->next_kept++;
  d->kept.emplace(id, std::make_unique<JS::PersistentRootedValue>(cx, v));
  return id;
}

JS::Value Kept(JSContext* cx, uint64_t id) {
  auto* d = internal::Data(cx);
  auto it = d->kept.find(id);
  return it == d->kept.end() ? JS::UndefinedValue() : it->second->get();
}

void Release(JSContext* cx, uint64_t id) { internal::Data(cx)->kept.erase(id); }

namespace {

bool addTimer(JSContext* cx, unsigned argc, JS::Value* vp, bool repeat) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* d = internal::Data(cx);
  if (!args.get(0).isObject() || !JS::IsCallable(&args.get(0).toObject())) {
    JS_ReportErrorASCII(cx, "%s: callback is not a function", repeat ? "setInterval" : "setTimeout");
    return false;
  }
  double ms = 0;
  if (args.length() > 1 && !JS::ToNumber(cx, args[1], &ms)) return false;
  if (!(ms >= 0)) ms = 0;  // NaN and negatives
  if (ms > 2147483647) ms = 2147483647;
  JS::RootedValueVector extra(cx);
  for (unsigned i = 2; i < args.length(); ++i)
    if (!extra.append(args[i])) return false;
  JS::RootedObject arr(cx, JS::NewArrayObject(cx, extra));
  if (!arr) return false;
  JS::RootedValue arrv(cx, JS::ObjectValue(*arr));
  auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  // A zero interval would never let the loop look at its queue.
  if (repeat && delay < std::chrono::milliseconds(1)) delay = std::chrono::milliseconds(1);
  Timer t;
  t.due = Clock::now() + delay;
  t.interval = delay;
  t.repeat = repeat;
  t.fn = Keep(cx, args[0]);
  t.args = Keep(cx, arrv);
  uint32_t id = d->next_timer++;
  if (d->next_timer == 0) d->next_timer = 1;
  d->timers.emplace(id, t);
  args.rval().setNumber(id);
  return true;
}

bool setTimeoutNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  return addTimer(cx, argc, vp, false);
}
bool setIntervalNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  return addTimer(cx, argc, vp, true);
}

bool clearTimerNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  double id = 0;
  if (!args.get(0).isNumber()) return true;
  id = args.get(0).toNumber();
  auto* d = internal::Data(cx);
  auto it = d->timers.find(static_cast<uint32_t>(id));
  if (it == d->timers.end() || it->first != id) return true;
  Release(cx, it->second.fn);
  Release(cx, it->second.args);
  d->timers.erase(it);
  return true;
}

// Runs the earliest due timer, if any; true when one ran.
bool runDueTimer(JSContext* cx) {
  auto* d = internal::Data(cx);
  auto now = Clock::now();
  auto best = d->timers.end();
  for (auto it = d->timers.begin(); it != d->timers.end(); ++it)
    if (it->second.due <= now && (best == d->timers.end() || it->second.due < best->second.due))
      best = it;
  if (best == d->timers.end()) return false;
  uint32_t id = best->first;
  Timer t = best->second;
  if (t.repeat) {
    best->second.due = now + t.interval;
  } else {
    d->timers.erase(best);
  }
  JS::RootedValue fn(cx, Kept(cx, t.fn));
  JS::RootedValue arrv(cx, Kept(cx, t.args));
  if (!t.repeat) {
    Release(cx, t.fn);
    Release(cx, t.args);
  }
  JS::RootedValueVector argv(cx);
  if (arrv.isObject()) {
    JS::RootedObject arr(cx, &arrv.toObject());
    uint32_t n = 0;
    if (JS::GetArrayLength(cx, arr, &n)) {
      for (uint32_t i = 0; i < n; ++i) {
        JS::RootedValue v(cx);
        if (!JS_GetElement(cx, arr, i, &v) || !argv.append(v)) break;
      }
    }
  }
  JS::RootedValue thisv(cx, JS::UndefinedValue());
  (void)Call(cx, thisv, fn, argv);
  (void)id;
  return true;
}

std::optional<Clock::time_point> nextDue(JSContext* cx) {
  std::optional<Clock::time_point> due;
  for (const auto& [id, t] : internal::Data(cx)->timers)
    if (!due || t.due < *due) due = t.due;
  return due;
}

// Records the loop's first fault.
void setFault(internal::LoopState& s, Error err) {
  {
    std::lock_guard lk(s.mu);
    if (s.fault) return;
    s.fault = std::move(err);
  }
  s.faulted.Fire();
}

int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

// Returning false ends the running script as an uncatchable exception.
bool onInterrupt(JSContext* cx) {
  auto* d = internal::Data(cx);
  if (d->interrupt->load()) return false;
  // A request for a job that has since ended is stale: the next job runs.
  if (d->overran.load() != d->job.load()) return true;
  // Known before the script unwinds, so whoever the job reports to can
  // tell why it ended.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sync::Duration(d->state->job_time_ns.load()));
  setFault(*d->state, Error::New("javascript: a job ran longer than " + std::to_string(ms.count()) + " ms"));
  return false;
}

// Asks the engine to end a job that runs longer than its bound. It looks
// a few times per first bound, so a job ends within about 1.25 times it
// (a bound grown since is looked at as often).
void watchJobs(internal::ThreadData& d, sync::Signal over) {
  const sync::Duration tick = std::max<sync::Duration>(d.state->limits.job_time / 4, std::chrono::milliseconds(1));
  while (!over.WaitFor(tick)) {
    uint64_t job = d.job.load();
    int64_t since = d.job_since_ns.load();
    if (since == 0 || nowNs() - since < d.state->job_time_ns.load() || d.overran.load() == job) continue;
    d.overran.store(job);
    JS_RequestInterruptCallback(d.cx);
  }
}

// Runs one unit of the loop's work (a job or a timer, then the promise jobs
// it queued) under the time bound.
template <class Fn>
void runTimed(JSContext* cx, internal::ThreadData& d, Fn&& fn) {
  d.job.store(d.job.load() + 1);
  d.job_since_ns.store(nowNs());
  fn();
  if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
  RunPromiseJobs(cx);
  d.job_since_ns.store(0);
}

// The loop thread. `ready` receives the start-up outcome.
void runLoop(std::shared_ptr<internal::LoopState> s, std::shared_ptr<sync::Queue<Error>> ready) {
  JSContext* cx = JS_NewContext(s->limits.heap_bytes ? s->limits.heap_bytes : JS::DefaultHeapMaxBytes);
  if (cx == nullptr) {
    ready->TryPush(Error::New("create javascript context"));
    s->done.Fire();
    return;
  }
  {
    std::lock_guard lk(gLoopsMu);
    ++gLiveContexts;
  }
  internal::ThreadData data;
  data.cx = cx;
  data.state = s.get();
  data.interrupt = &s->interrupt;
  JS_SetContextPrivate(cx, &data);
  // Stop, and the watchdog, end a script that never returns (a loop without
  // end) instead of waiting for it: returning false from the interrupt
  // callback terminates the running script.
  JS_AddInterruptCallback(cx, onInterrupt);
  // Called where the allocation fails, whether or not the script then
  // catches the error.
  JS::SetOutOfMemoryCallback(
      cx, [](JSContext*, void* st) {
        setFault(*static_cast<internal::LoopState*>(st), Error::New("javascript: out of memory"));
      },
      s.get());
  sync::Signal watch_over;
  sync::Task watchdog;
  Error watching;
  if (s->limits.job_time > sync::Duration::zero())
    watching = watchdog.Start([&data, watch_over] { watchJobs(data, watch_over); });
  {
    std::lock_guard lk(s->mu);
    s->cx = cx;
  }
  // Deep recursion in a script becomes a catchable error, not a crash of
  // the thread's stack.
  JS_SetNativeStackQuota(cx, 1024 * 1024);
  // Nobody reads the creation stacks of promises (they serve debuggers),
  // and recording one for every promise is a large share of an await.
  JS::ContextOptionsRef(cx).setAsyncStack(false);
  // Scripts here match requests; WebAssembly would only let one reserve
  // memory beyond the heap's bound.
  JS::ContextOptionsRef(cx).setWasm(false);
  ::js::UseInternalJobQueues(cx);
  bool ok = JS::InitSelfHostedCode(cx);
  {
    JS::RealmOptions options;
    JS::RootedObject global(
        cx, ok ? JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options)
               : nullptr);
    if (!global) {
      ready->TryPush(Error::New("create javascript global"));
    } else if (watching) {
      ready->TryPush(Wrap(watching, "start script watchdog"));
    } else {
      JSAutoRealm realm(cx, global);
      if (!JS_DefineFunction(cx, global, "setTimeout", setTimeoutNative, 2, 0) ||
          !JS_DefineFunction(cx, global, "setInterval", setIntervalNative, 2, 0) ||
          !JS_DefineFunction(cx, global, "clearTimeout", clearTimerNative, 1, 0) ||
          !JS_DefineFunction(cx, global, "clearInterval", clearTimerNative, 1, 0)) {
        ready->TryPush(Error::New("define timer functions"));
      } else {
        ready->TryPush(Error());
        for (;;) {
          Job job;
          {
            std::unique_lock lk(s->mu);
            for (;;) {
              if (s->stopped) break;
              if (!s->jobs.empty()) break;
              std::optional<Clock::time_point> due = nextDue(cx);
              if (due && *due <= Clock::now()) break;
              if (due) {
                s->cv.wait_until(lk, *due);
              } else {
                s->cv.wait(lk);
              }
            }
            if (s->stopped) break;
            if (!s->jobs.empty() && !(nextDue(cx) && *nextDue(cx) <= Clock::now())) {
              job = std::move(s->jobs.front());
              s->jobs.pop_front();
            }
          }
          runTimed(cx, data, [&] {
            if (job) {
              job(cx);
              job = nullptr;  // its captures go before the next job runs
            } else {
              runDueTimer(cx);
            }
          });
        }
        // Jobs left queued hold no engine values (kept values go by number),
        // so they may be dropped once the engine is gone; drop them here.
        std::deque<Job> left;
        {
          std::lock_guard lk(s->mu);
          left.swap(s->jobs);
        }
        left.clear();
        data.timers.clear();
        data.kept.clear();
      }
    }
  }
  data.kept.clear();
  {
    std::lock_guard lk(s->mu);
    s->cx = nullptr;
  }
  watch_over.Fire();
  watchdog.join();  // it may still ask the context for an interrupt
  JS_DestroyContext(cx);
  {
    std::lock_guard lk(gLoopsMu);
    --gLiveContexts;
    gLoopsCv.notify_all();
  }
  {
    std::lock_guard lk(s->mu);
    s->stopped = true;
  }
  s->done.Fire();
}

}  // namespace

bool Poster::Post(Job job, bool wake) const {
  if (!s_) return false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopped) return false;
    s_->jobs.push_back(std::move(job));
  }
  // Woken after the unlock, the loop does not wait for the lock first.
  if (wake) s_->cv.notify_all();
  return true;
}

void Poster::Wake() const {
  if (s_) s_->cv.notify_all();
}

sync::Signal Poster::Done() const {
  if (!s_) {
    sync::Signal fired;
    fired.Fire();
    return fired;
  }
  return s_->done;
}

Result<std::unique_ptr<EventLoop>> EventLoop::Start(Limits limits) {
  if (Error err = initEngine()) return err;
  auto s = std::make_shared<internal::LoopState>();
  s->limits = limits;
  s->job_time_ns = limits.job_time.count();
  auto ready = std::make_shared<sync::Queue<Error>>(1);
  {
    std::lock_guard lk(gLoopsMu);
    std::erase_if(gLoops, [](const auto& w) { return w.expired(); });
    gLoops.push_back(s);
  }
  s->thread = std::thread(runLoop, s, ready);
  std::unique_ptr<EventLoop> loop(new EventLoop(s));
  Error err = ready->Pop().value_or(Error::New("javascript loop ended before start"));
  if (err) return err;  // ~EventLoop joins the thread
  return loop;
}

EventLoop::~EventLoop() {
  Stop();
  if (s_->thread.joinable()) s_->thread.join();
}

void EventLoop::Stop() {
  std::lock_guard lk(s_->mu);
  s_->stopped = true;
  s_->interrupt = true;
  if (s_->cx) JS_RequestInterruptCallback(s_->cx);
  s_->cv.notify_all();
}

sync::Signal EventLoop::Done() const { return s_->done; }

void EventLoop::SetHeapLimit(size_t bytes) {
  Post([bytes](JSContext* cx) { JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX))); });
}

void EventLoop::SetJobTimeLimit(sync::Duration d) {
  if (s_->limits.job_time > sync::Duration::zero() && d > sync::Duration::zero()) s_->job_time_ns = d.count();
}

sync::Signal EventLoop::Faulted() const { return s_->faulted; }

Error EventLoop::Fault() const {
  std::lock_guard lk(s_->mu);
  return s_->fault;
}

}  // namespace kestrova::js
